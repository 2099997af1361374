// The one naming policy: which module names, read from stored data or files, may be imported.
//
// Compiled into every extension module of the package, so `orna_models.model` and
// `orna_models._naming` (the tools' view of it) decide alike.
#pragma once

#include <span>
#include <string_view>

#include "support/pyref.hpp"

namespace orna::naming {

// A standard-library class that field parameters hold as a plain value.
struct ValueType {
  std::string_view module;  // views of literals: their data() is terminated
  std::string_view name;
};

// The value types, by the module and name their pickled form gives them. Their modules are the
// only ones of the standard library the policy lets through.
std::span<const ValueType> value_types();

bool is_value_type(PyObject* module_name, PyObject* name);

// Empty when `module_name` may be imported; otherwise a new text saying why not. Decided from the
// name alone: nothing is imported or looked up in `sys.modules`. `module_name` may be any object.
Ref refusal(PyObject* module_name);

// Raises the ImportError of a module name the policy refuses: "`who` refuses to import module
// 'm' for `purpose`: `reason`", its `name` the module's.
[[noreturn]] void refuse_import(const char* who, PyObject* module_name, PyObject* purpose,
                                PyObject* reason);

// Ends an import that raised `cause`, an exception which is no `Exception` (the `SystemExit` of
// a command-line module, a `KeyboardInterrupt` its code raises): it becomes
// an ImportError naming the module and `purpose` (a text such as "field 'f' of model d/M"), with
// the original as its cause, so it ends the rebuilding and never the process.
[[noreturn]] void import_interrupted(PyObject* module_name, PyObject* purpose, Ref cause);

// The exception that is set, taken out of the error indicator with its traceback.
Ref take_exception();

// The module an import gave (`module`, NULL when it failed), an interrupted import turned into
// an ImportError as above. `purpose()` gives the text, made only on that path.
template <class Purpose>
Ref imported(PyObject* module, PyObject* module_name, Purpose&& purpose) {
  if (module != nullptr) return Ref::steal(module);
  if (PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
  Ref cause = take_exception();
  import_interrupted(module_name, purpose(), cause);
}

// `import_module(module_name)`, for a name the policy has let through.
template <class Purpose>
Ref import_module(PyObject* import_module, PyObject* module_name, Purpose&& purpose) {
  return imported(PyObject_CallOneArg(import_module, module_name), module_name, purpose);
}

// The same through the interpreter's own import (`import module_name`).
template <class Purpose>
Ref import_module(PyObject* module_name, Purpose&& purpose) {
  return imported(PyImport_Import(module_name), module_name, purpose);
}

}  // namespace orna::naming
