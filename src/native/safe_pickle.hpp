// Decoding of the parameter bytes kept in field records.
#pragma once

#include "state.hpp"

namespace orna {

// The object that `pickle.loads(data)` would give for the byte form the field dump writes, but
// resolving only the globals that field parameters legitimately hold; any other global raises
// `pickle.UnpicklingError`. `data` must be bytes-like, as for `pickle.loads`.
Ref safe_loads(const Context& c, PyObject* data);

}  // namespace orna
