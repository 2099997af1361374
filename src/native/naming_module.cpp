// PyInit__naming: the naming policy of the extension, for the package's Python tools.
#include "naming_policy.hpp"

namespace orna {
namespace {

// Gives Python callers the policy's verdict on a module name and its list of value types, both
// taken from the shared C++ policy. PyInit__naming returns only the definition; the import system
// then runs exec_module through the slots table to fill the new module. An empty Ref from the
// policy means the name is allowed, and the caller sees it as None.
PyObject* refusal(PyObject*, PyObject* module_name) noexcept {
  return entry([&] {
    Ref reason = naming::refusal(module_name);
    return reason ? reason : Ref::borrow(Py_None);
  });
}

Ref value_types() {
  const auto types = naming::value_types();
  Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(types.size())));
  for (size_t i = 0; i < types.size(); ++i) {
    Ref pair = Ref::steal(Py_BuildValue("(ss)", types[i].module.data(), types[i].name.data()));
    // The tuple slot takes over the reference, so pair must release it or the object would lose it
    // twice.
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return result;
}

int exec_module(PyObject* module) noexcept {
  const bool done =
      guarded([&] { check(PyModule_AddObjectRef(module, "VALUE_TYPES", value_types())); });
  // An exec slot reports failure as -1 with the Python exception still set.
  return done ? 0 : -1;
}

PyMethodDef methods[] = {
    {"refusal", refusal, METH_O,
     "refusal(module_name, /)\n--\n\n"
     "Why a module named in stored data or an imported file may not be imported, or None when\n"
     "it may be."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orna_models._naming",
    "The naming policy for module names read from stored records and imported files.\n\n"
    "VALUE_TYPES holds the (module, name) of each standard-library value type that stored\n"
    "field parameters may hold.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orna

PyMODINIT_FUNC PyInit__naming() {
  return PyModuleDef_Init(&orna::module_def);
}
