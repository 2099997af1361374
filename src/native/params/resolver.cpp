// The rebuild's resolver of the globals in stored field parameters: live classes.
//
// The decoder (decoder.hpp) has admitted the module of a global by the naming policy; here
// the module is imported and the name resolved through module and class dictionaries, and what
// is found must be a class of a kind the parameters may hold, each in its one use: a field or
// document class held as a value, an enum class called for a member, a field class whose new
// object takes its state.
#include "params/resolver.hpp"

#include "params/decoder.hpp"
#include "params/naming_policy.hpp"

namespace orna {
namespace {

using params::GlobalName;

// The module that may hold an admitted class, once the naming policy has let its name through: a
// loaded one as it is, any other imported.
Ref module_to_check(PyObject* module_name, PyObject* name) {
  if (PyObject* loaded = PyImport_GetModule(module_name)) return Ref::steal(loaded);
  if (PyErr_Occurred()) throw PyError{};
  return naming::import_module(module_name, [&] {
    return Ref::steal(
        PyUnicode_FromFormat("the global '%U.%U' of stored field parameters", module_name, name));
  });
}

// The object a qualified name stands for, read from the namespaces of the module and of the
// classes on the way, so that no attribute hook runs. Empty when there is none.
Ref resolve(const Context& c, PyObject* module, PyObject* qualname) {
  if (!PyModule_Check(module)) return Ref();
  Ref parts = Ref::steal(PyUnicode_Split(qualname, c.names.dot, -1));
  PyObject* found = dict_get(PyModule_GetDict(module), PyList_GET_ITEM(parts.get(), 0));
  for (Py_ssize_t i = 1; found != nullptr && i < PyList_GET_SIZE(parts.get()); ++i) {
    if (!PyType_Check(found)) return Ref();
    found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(found), PyList_GET_ITEM(parts.get(), i));
  }
  return Ref::borrow(found);
}

Ref enum_class(const Context& c) {
  Ref& slot = c.names.enum_class;
  if (!slot) slot = getattr(Ref::steal(PyImport_Import(c.names.enum_module)), c.names.Enum);
  return slot;
}

class LiveClasses final : public params::Resolver {
 public:
  LiveClasses(const Context& c, PyObject* error) : c_(c), error_(error) {}

  Ref find_class(GlobalName name) override {
    Ref found = resolve(c_, module_to_check(name.module, name.qualname), name.qualname);
    if (!found || !PyType_Check(found)) params::refuse_global(error_, name);
    Ref kinds = tuple({base_field(), base(), enum_class(c_).get()});
    if (!issubclass(found, kinds)) params::refuse_global(error_, name);
    return found;
  }

  Ref member(PyObject* cls, GlobalName name, PyObject* value) override {
    if (!issubclass(cls, enum_class(c_))) refuse(name, "is called, and only an enum class is");
    Ref made = call(cls, value);
    if (!PyObject_TypeCheck(made.get(), reinterpret_cast<PyTypeObject*>(cls))) {
      refuse(name, "gives no member of its own");
    }
    return made;
  }

  Ref new_object(PyObject* cls, GlobalName name) override {
    if (!issubclass(cls, base_field()))
      refuse(name, "makes an object, and only a field class does");
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref made = Ref::steal(type->tp_new(type, empty, nullptr));
    if (!PyObject_TypeCheck(made.get(), type)) refuse(name, "makes no object of its own");
    return made;
  }

  // As the host's unpickler gives an object its state: its class's `__setstate__`, else the
  // entries set into the object's dictionary.
  void set_state(PyObject* object, GlobalName, PyObject* state) override {
    Ref setstate =
        getattr(reinterpret_cast<PyObject*>(Py_TYPE(object)), c_.names.dunder_setstate, Py_None);
    if (setstate.get() != Py_None) {
      call_method(object, c_.names.dunder_setstate, state);
      return;
    }
    Ref dict = getattr(object, c_.names.dunder_dict);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(state, &pos, &key, &value);) {
      PyObject* name = Py_NewRef(key);
      PyUnicode_InternInPlace(&name);
      setitem(dict, Ref::steal(name), value);
    }
  }

  void held_as_value(PyObject* cls, GlobalName name) override {
    Ref kinds = tuple({base_field(), base()});
    if (!issubclass(cls, kinds))
      refuse(name, "is held as a value, and only a field or document class is");
  }

 private:
  PyObject* base_field() {
    if (!base_field_) base_field_ = c_.global(c_.names.BaseField);
    return base_field_;
  }
  PyObject* base() {
    if (!base_) base_ = c_.global(c_.names.Base);
    return base_;
  }

  [[noreturn]] void refuse(GlobalName name, const char* why) {
    PyErr_Format(error_, "the class '%U.%U' %s", name.module, name.qualname, why);
    throw PyError{};
  }

  const Context& c_;
  PyObject* error_;
  Ref base_field_;
  Ref base_;
};

}  // namespace

Ref safe_loads(const Context& c, PyObject* data) {
  Ref error = getattr(c.global(c.names.pickle), c.names.UnpicklingError);
  LiveClasses classes(c, error);
  return params::decode(data, classes, error);
}

}  // namespace orna
