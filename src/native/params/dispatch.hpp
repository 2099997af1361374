// The decoder's machine: the stack, the memo, the opcode switch and the globals.
#pragma once

#include "params/decoder.hpp"
#include "params/reading.hpp"

namespace orna::params {

// The value the opcodes in `reader` build, up to STOP; see `decode`.
Ref dispatch(Reader& reader, Resolver& resolver, PyObject* error);

}  // namespace orna::params
