// The public names an object's own `__dir__()` lists.
#include "support/public_names.hpp"

namespace orna {

namespace {

// name.startswith("_"), so a listed name that is no text fails as it would there.
bool starts_with_underscore(const Context& c, PyObject* name) {
  if (PyUnicode_CheckExact(name)) {
    check(PyUnicode_READY(name));
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
  }
  return truth(call_method(name, c.names.startswith, c.names.underscore.get()));
}

}  // namespace

Ref public_names(const Context& c, PyObject* obj) {
  Ref listed = call_method(obj, c.names.dunder_dir);
  Ref iterator = Ref::steal(PyObject_GetIter(listed));
  Ref names = new_list();
  while (Ref name = next_item(iterator)) {
    if (!starts_with_underscore(c, name)) check(PyList_Append(names, name));
  }
  return names;
}

}  // namespace orna
