// The module state of a module object, and the globals a method body reads.
#include "module/state.hpp"

namespace orna {

State& state_of(PyObject* module) {
  return *static_cast<State*>(PyModule_GetState(module));
}

Ref Context::global(PyObject* name) const {
  if (PyObject* value = dict_get(globals, name)) return Ref::borrow(value);
  Ref holder;
  if (PyObject* value = mapping_get(PyEval_GetBuiltins(), name, holder)) {
    return Ref::borrow(value);
  }
  name_error(name);
}

}  // namespace orna
