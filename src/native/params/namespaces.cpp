// The walk of a qualified name through a module's and its classes' namespaces.
#include "params/namespaces.hpp"

namespace orna::params {

// Cuts the name at its dots and looks up each part in the object found before it, stopping early
// at the first miss.
Ref resolve(PyObject* module, PyObject* qualname) {
  if (!PyModule_Check(module) || !PyUnicode_Check(qualname)) return Ref();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(qualname);
  PyObject* found = PyModule_GetDict(module);
  for (Py_ssize_t start = 0; found != nullptr && start <= length;) {
    Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', start, length, 1);
    if (dot == -2) throw PyError{};
    // With no further dot the part runs to the end, and `start` then passes `length`:
    // "Order.Status" gives 0 to 5, 6 to 12, then 13 ends the loop.
    if (dot == -1) dot = length;
    Ref part = Ref::steal(PyUnicode_Substring(qualname, start, dot));
    if (start == 0) {
      found = dict_get(found, part);
    } else if (PyType_Check(found)) {
      found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(found), part);
    } else {
      return Ref();
    }
    start = dot + 1;
  }
  // `_PyType_Lookup` returns a borrowed reference, so the result needs its own.
  return Ref::borrow(found);
}

}  // namespace orna::params
