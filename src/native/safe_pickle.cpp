// The decoder of field parameter bytes.
//
// The bytes come back from stored records, and whoever can write to the store controls them.
// The host's `pickle.loads` resolves and calls whatever global the bytes name (`os.system`,
// `builtins.eval`, ...), so reading a record could run any code. The host's unpickler is used
// here with a `find_class` that admits only what field parameters hold: field and document
// classes (the field objects built from them included), enum classes and a fixed list of plain
// standard-library value types. Any other global is refused before it is called, and before its
// module is imported wherever the refusal can be decided without the import.
#include "safe_pickle.hpp"

#include "function.hpp"
#include "naming_policy.hpp"

namespace orna {
namespace {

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

// `module.name` of the standard library, as it was when the decoder first needed it.
Ref stdlib_object(Ref& slot, PyObject* module_name, PyObject* name) {
  if (!slot) slot = getattr(Ref::steal(PyImport_Import(module_name)), name);
  return slot;
}

bool is_admitted_class(const Context& c, PyObject* found) {
  if (!PyType_Check(found)) return false;
  Ref base_field = c.global(c.names.BaseField);
  Ref base = c.global(c.names.Base);
  Ref enum_class = stdlib_object(c.names.enum_class, c.names.enum_module, c.names.Enum);
  return issubclass(found, tuple({base_field.get(), base.get(), enum_class.get()}));
}

[[noreturn]] void refuse(const Context& c, PyObject* module_name, PyObject* name,
                         PyObject* reason = nullptr) {
  Ref error = getattr(c.global(c.names.pickle), c.names.UnpicklingError);
  Ref message =
      reason ? Ref::steal(PyUnicode_FromFormat("global '%S.%S' is forbidden: %U", module_name, name,
                                               reason))
             : Ref::steal(PyUnicode_FromFormat("global '%S.%S' is forbidden", module_name, name));
  PyErr_SetObject(error, message);
  throw PyError{};
}

Ref find_class(const Context& c, PyObject* const* args) {
  PyObject* module_name = args[1];
  PyObject* name = args[2];
  if (PyUnicode_Check(module_name) && PyUnicode_Check(name)) {
    if (naming::is_value_type(module_name, name)) {
      if (Ref found = resolve(c, Ref::steal(PyImport_Import(module_name)), name)) return found;
    } else if (Ref reason = naming::refusal(module_name)) {
      refuse(c, module_name, name, reason);
    } else {
      Ref found = resolve(c, module_to_check(module_name, name), name);
      if (found && is_admitted_class(c, found)) return found;
    }
  }
  refuse(c, module_name, name);
}

const MethodSpec find_class_spec{
    "find_class",
    false,
    {{"self"}, {"module"}, {"name"}},
    {},
    "Return the class that field parameters name; refuse every other global.",
    find_class};

// A subclass of the host's unpickler (as the module global `pickle` currently supplies it) whose
// `find_class` is the one above.
Ref unpickler_class(const Context& c, PyObject* base) {
  Ref qualname = new_text("SafeUnpickler.find_class");
  Ref method = new_function(find_class_spec, c.module, qualname, Ref(), new_dict());
  Ref namespace_ = new_dict();
  dict_set(namespace_, c.names.dunder_module, getitem(c.globals, c.names.dunder_name));
  dict_set(namespace_, c.names.find_class, method);
  Ref name = new_text("SafeUnpickler");
  Ref bases = tuple({base});
  return call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), namespace_.get());
}

// The class for `base`, reused for as long as `pickle.Unpickler` stays that object.
Ref cached_unpickler_class(const Context& c, PyObject* base) {
  // The cached class names its own base, so the pair can never be seen half replaced.
  State& state = c.names;
  auto* cached = reinterpret_cast<PyTypeObject*>(state.unpickler_class.get());
  if (cached == nullptr || reinterpret_cast<PyObject*>(cached->tp_base) != base) {
    state.unpickler_class = unpickler_class(c, base);
  }
  return state.unpickler_class;
}

// `pickle.loads` takes any bytes-like object and refuses everything else with this TypeError.
void require_bytes_like(PyObject* data) {
  Py_buffer view;
  check(PyObject_GetBuffer(data, &view, PyBUF_SIMPLE));
  PyBuffer_Release(&view);
}

}  // namespace

Ref safe_loads(const Context& c, PyObject* data) {
  Ref base = getattr(c.global(c.names.pickle), c.names.Unpickler);
  require_bytes_like(data);
  Ref cls = cached_unpickler_class(c, base);
  Ref stream = call(stdlib_object(c.names.bytes_io, c.names.io, c.names.BytesIO), data);
  Ref unpickler = call(cls, stream.get());
  return call_method(unpickler, c.names.load);
}

}  // namespace orna
