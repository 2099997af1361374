// The rebuild's resolver of globals: stored field parameters decoded with the live classes.
#pragma once

#include "module/state.hpp"

namespace orna {

// The object that `pickle.loads(data)` would give for the byte form the field dump writes, read
// by the one decoder of stored parameters with the live classes the naming policy admits; what
// it refuses raises `pickle.UnpicklingError` (as the module global `pickle` supplies it). `data`
// must be bytes-like, as for `pickle.loads`.
Ref safe_loads(const Context& c, PyObject* data);

}  // namespace orna
