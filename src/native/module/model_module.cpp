// PyInit_model: the import sequence, the record classes bound as globals, the state's lifetime.
#include <array>
#include <vector>

#include "classes/class_builder.hpp"
#include "module/state.hpp"
#include "records/base_model.hpp"
#include "records/data_field.hpp"
#include "records/data_model.hpp"
#include "support/function.hpp"

namespace orna {

namespace {

// `import module` when `names` is empty, else `from module import names...`.
struct ImportStep {
  // The absolute name to import; it is also the global that gets bound when names is empty.
  const char* module;
  std::vector<const char*> names;
};

// Steps run in this order. They bring in the bases and field classes that the record bodies look
// up as globals, so a name used in a body table has to be bound here, by an earlier class or by
// the builtins. Repeating a package costs little, since later steps find it already loaded.
const std::vector<ImportStep>& import_steps() {
  static const std::vector<ImportStep> steps{
      {"pickle", {}},
      {"typing", {"Type", "Union"}},
      {"importlib", {"import_module"}},
      {"orna_fields", {"BaseField", "StringField", "BooleanField", "DictField", "ByteField"}},
      {"orna_engine", {"MetaDocument", "RamEngine"}},
      {"orna_engine", {"Base", "BaseDocument", "Document", "EmbeddedDocument"}},
      {"orna_engine", {"EmbeddedDocumentField", "ListField", "ExternalField", "ListRuntime"}},
  };
  return steps;
}

// The attribute `name` of an imported package, failing as the interpreter's IMPORT_FROM does.
Ref import_from(PyObject* package, PyObject* name, const State& names) {
  Ref value = getattr(package, name, nullptr);
  if (value) return value;
  Ref package_name = getattr(package, names.dunder_name, nullptr);
  // During a circular import a submodule can be loaded before it is set as an attribute of its
  // package. The name is therefore also tried in the table of loaded modules, for example
  // "orna_engine.Base".
  if (package_name && PyUnicode_Check(package_name.get())) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
    PyObject* submodule = PyImport_GetModule(full_name);
    if (submodule) return Ref::steal(submodule);
    // A null result alone means that the module is not loaded; only a pending exception is a real
    // failure.
    if (PyErr_Occurred()) throw PyError{};
  }
  Ref shown = package_name ? package_name : new_text("<unknown module name>");
  Ref path = getattr(package, names.dunder_file, nullptr);
  Ref message = path && PyUnicode_Check(path.get())
                    ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                      shown.get(), path.get()))
                    : Ref::steal(PyUnicode_FromFormat(
                          "cannot import name %R from %R (unknown location)", name, shown.get()));
  // This sets the exception, with its name and path attributes, but does not throw, so the throw
  // below is needed to unwind.
  PyErr_SetImportError(message, package_name ? package_name.get() : nullptr,
                       path && PyUnicode_Check(path.get()) ? path.get() : nullptr);
  throw PyError{};
}

void run_import(PyObject* module, const ImportStep& step, const State& names) {
  PyObject* globals = PyModule_GetDict(module);
  Ref module_name = interned(step.module);
  if (step.names.empty()) {
    // Without a from-list the import returns the top-level package, so a dotted name in a step
    // would bind the wrong module under the full name.
    Ref imported =
        Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, nullptr, 0));
    dict_set(globals, module_name, imported);
    return;
  }
  Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(step.names.size())));
  for (size_t i = 0; i < step.names.size(); ++i) {
    PyTuple_SET_ITEM(fromlist.get(), i, interned(step.names[i]).release());
  }
  // A non-empty from-list makes the import return the named module itself and lets a package load
  // submodules of those names.
  Ref package =
      Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
    dict_set(globals, name, import_from(package, name, names));
  }
}

// Builds one record class from its body and binds it as the module global of its name.
Ref bind_class(PyObject* module, const ClassSpec& spec, const char* base) {
  PyObject* globals = PyModule_GetDict(module);
  Ref base_class = getitem(globals, interned(base));
  // build_class needs a tuple of bases; this one holds the single base read from the module
  // globals, so the base must be bound before the call.
  Ref cls = build_class(module, spec, tuple({base_class.get()}));
  dict_set(globals, interned(spec.name), cls);
  return cls;
}

void init_names(State& state) {
#define ORNA_INTERN_NAME(member, string) state.member = interned(string);
  ORNA_NAMES(ORNA_INTERN_NAME)
#undef ORNA_INTERN_NAME
}

// The order is strict: the state is constructed, then names are interned, then imports run, since
// import_from uses those names, and the classes come last because their bases and fields are
// globals. A failure anywhere yields -1.
int exec_module(PyObject* module) noexcept {
  const bool done = guarded([&] {
    ready_function_type();
    // The interpreter supplies zeroed raw memory, so State is constructed in place. Until then
    // ready reads as false.
    State& state = *new (PyModule_GetState(module)) State();
    state.ready = true;  // constructed: from here on the module's free step destroys it
    init_names(state);
    for (const ImportStep& step : import_steps()) run_import(module, step, state);
    Ref base_model = bind_class(module, base_model_class(), "Document");
    // A metaclass may return something that is not a class; library_lookup then stays empty. The
    // lookup runs no descriptor, so it gives the stored object and not a bound method.
    if (PyType_Check(base_model.get())) {
      state.library_lookup = Ref::borrow(_PyType_Lookup(
          reinterpret_cast<PyTypeObject*>(base_model.get()), state.load_class_from_library));
    }
    // DataField has to precede DataModel, whose field_list entry reads it as a global while the
    // body runs.
    bind_class(module, data_field_class(), "EmbeddedDocument");
    bind_class(module, data_model_class(), "BaseModel");
  });
  return done ? 0 : -1;
}

// Gives null both when no state memory is allocated yet and when exec has not constructed it, so
// the collector's steps can run at any point of the import.
State* constructed_state(PyObject* module) {
  auto* state = static_cast<State*>(PyModule_GetState(module));
  return state && state->ready ? state : nullptr;
}

// The objects the state holds besides the interned names, which refer to nothing.
std::array<Ref*, 2> held_objects(State& state) {
  // Traverse and clear both walk this list. A new Ref in State that can take part in a cycle must
  // be added here, and the array size raised with it.
  return {&state.library_lookup, &state.enum_class};
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
  if (State* state = constructed_state(module)) {
    for (Ref* ref : held_objects(*state)) Py_VISIT(ref->get());
  }
  return 0;
}

// Breaks cycles by dropping only the listed objects. The interned names stay until the destructor
// runs.
int clear_module(PyObject* module) noexcept {
  if (State* state = constructed_state(module)) {
    for (Ref* ref : held_objects(*state)) *ref = Ref();
  }
  return 0;
}

// Matches the construction in place: only the destructor is called, as the interpreter owns the
// memory and frees it.
void free_module(void* module) noexcept {
  if (State* state = constructed_state(static_cast<PyObject*>(module))) state->~State();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orna_models.model",
    nullptr,  // no docstring: __doc__ is None
    sizeof(State),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace orna

// Returns the definition, not a module: the interpreter then creates the module and runs
// exec_module through its slot.
PyMODINIT_FUNC PyInit_model() {
  return PyModuleDef_Init(&orna::module_def);
}
