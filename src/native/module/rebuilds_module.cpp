// PyInit__rebuilds: the observer of classes rebuilt from stored records, set and read.
#include "module/rebuild_observer.hpp"
#include "support/pyref.hpp"

namespace orna {
namespace {

// Keeps one observer per interpreter in the interpreter's own dictionary instead of in module
// state. Setting and reading both go through shared_dict and current, using the same interned key.
// None is never stored: removing the observer deletes the entry, so a missing entry and None mean
// the same to callers. The null check raises an error of its own because the interpreter call
// returns null without setting one.
PyObject* shared_dict() {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr) raise(PyExc_RuntimeError, "the interpreter keeps no dictionary");
  return shared;
}

// The observer in place, or None.
Ref current(PyObject* shared, PyObject* key) {
  PyObject* found = dict_get(shared, key);
  return Ref::borrow(found ? found : Py_None);
}

PyObject* observe(PyObject*, PyObject* observer) noexcept {
  return entry([&] {
    if (observer != Py_None && !PyCallable_Check(observer)) {
      raise_format(PyExc_TypeError, "observe() takes a callable or None, not %.100s",
                   Py_TYPE(observer)->tp_name);
    }
    PyObject* shared = shared_dict();
    Ref key = interned(rebuild_observer_key);
    // Taken as an owned reference before the dictionary changes, since the entry may hold the last
    // reference to the old observer.
    Ref previous = current(shared, key);
    if (observer == Py_None) {
      // Deleting a missing key would raise KeyError, so removing an observer that was never set
      // does nothing and returns None.
      if (previous.get() != Py_None) check(PyDict_DelItem(shared, key));
    } else {
      dict_set(shared, key, observer);
    }
    return previous;
  });
}

PyObject* observer(PyObject*, PyObject*) noexcept {
  return entry([&] { return current(shared_dict(), interned(rebuild_observer_key)); });
}

PyMethodDef methods[] = {
    {"observe", observe, METH_O,
     "observe(observer, /)\n--\n\n"
     "Sets the one observer of rebuilds for this interpreter (None removes it) and returns the\n"
     "one it replaces, or None. After a stored record has built its class in a stored-record\n"
     "step of `get_class` or of a field's rebuilding, `observer(record)` is called; what it\n"
     "raises is dropped, so it never fails the lookup. A library or runtime hit calls nothing."},
    {"observer", observer, METH_NOARGS,
     "observer()\n--\n\n"
     "The observer of rebuilds set for this interpreter, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// The size is 0 because this module keeps no state of its own; the observer therefore outlives the
// module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orna_models._rebuilds",
    "The observer of classes that `orna_models.model` rebuilds from stored records.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orna

PyMODINIT_FUNC PyInit__rebuilds() {
  return PyModuleDef_Init(&orna::module_def);
}
