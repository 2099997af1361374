// The object a qualified name stands for in a module, read as the rebuild reads it.
#pragma once

#include "support/pyref.hpp"

namespace orna::params {

// What `qualname` ("Order.Status") names in `module`: the first part from the module's
// dictionary, each further part from the class before it and its bases (`_PyType_Lookup`), so
// that no attribute hook runs. Empty when there is none, when `module` is no module, or when a
// part before the last is no class.
Ref resolve(PyObject* module, PyObject* qualname);

}  // namespace orna::params
