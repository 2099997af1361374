// The rebuild's resolver of the globals in stored field parameters: live classes.
//
// The decoder (decoder.hpp) has admitted the module of a global by the naming policy; here
// the module is imported, the name resolved through module and class namespaces, and what is
// found given its kind, by which the decoder admits each use.
#include "params/resolver.hpp"

#include "params/decoder.hpp"
#include "params/namespaces.hpp"
#include "params/naming_policy.hpp"

namespace orna {
namespace {

using params::ClassKind;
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

Ref enum_class(const Context& c) {
  Ref& slot = c.names.enum_class;
  if (!slot) slot = getattr(Ref::steal(PyImport_Import(c.names.enum_module)), c.names.Enum);
  return slot;
}

class LiveClasses final : public params::Resolver {
 public:
  LiveClasses(const Context& c, PyObject* error) : c_(c), error_(error) {}

  params::Found find_class(GlobalName name) override {
    Ref found = params::resolve(module_to_check(name.module, name.qualname), name.qualname);
    if (!found || !PyType_Check(found)) return {Ref(), ClassKind::other};
    if (issubclass(found, base_field())) return {found, ClassKind::field};
    if (issubclass(found, base())) return {found, ClassKind::document};
    if (issubclass(found, enum_class(c_))) return {found, ClassKind::enumeration};
    return {Ref(), ClassKind::other};
  }

  Ref member(PyObject* cls, GlobalName name, PyObject* value) override {
    Ref made = params::built(PyObject_CallOneArg(cls, value), error_, "member of an enum class");
    if (!PyObject_TypeCheck(made.get(), reinterpret_cast<PyTypeObject*>(cls))) {
      params::refuse_class(error_, name, "gives no member of its own");
    }
    return made;
  }

  Ref new_object(PyObject* cls, GlobalName name) override {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref made = Ref::steal(type->tp_new(type, empty, nullptr));
    if (!PyObject_TypeCheck(made.get(), type)) {
      params::refuse_class(error_, name, "makes no object of its own");
    }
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

 private:
  PyObject* base_field() {
    if (!base_field_) base_field_ = c_.global(c_.names.BaseField);
    return base_field_;
  }
  PyObject* base() {
    if (!base_) base_ = c_.global(c_.names.Base);
    return base_;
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
