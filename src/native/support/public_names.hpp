// The public names an object's own `__dir__()` lists.
#pragma once

#include "module/state.hpp"

namespace orna {

// The names `obj.__dir__()` lists that do not begin with "_", in their order. The whole list is
// built before any attribute is read, so reading cannot change it, and a name beginning with
// "_" is never read.
Ref public_names(const Context& c, PyObject* obj);

}  // namespace orna
