// The host's class-statement procedure, over the tables of class_body.hpp.
#pragma once

#include "classes/class_body.hpp"

namespace orna {

// The host's class-statement procedure without keywords: resolves the bases, picks the
// metaclass, prepares the namespace, runs the body and calls the metaclass.
Ref build_class(PyObject* module, const ClassSpec& spec, PyObject* written_bases);

}  // namespace orna
