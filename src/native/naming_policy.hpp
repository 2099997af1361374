// The one naming policy: which module names, read from stored records or imported files, may be
// imported. Compiled into every extension module of the package, so `orna_models.model` and
// `orna_models._naming` (the tools' view of it) decide alike.
#pragma once

#include <span>

#include "pyref.hpp"

namespace orna::naming {

// A standard-library class that field parameters hold as a plain value.
struct ValueType {
  const char* module;
  const char* name;
};

// The value types, by the module and name their pickled form gives them. Their modules are the
// only ones of the standard library the policy lets through.
std::span<const ValueType> value_types();

bool is_value_type(PyObject* module_name, PyObject* name);

// Empty when `module_name` may be imported; otherwise a new text saying why not. Decided from the
// name alone: nothing is imported or looked up in `sys.modules`. `module_name` may be any object.
Ref refusal(PyObject* module_name);

// `import_module(module_name)` for a name the policy has let through. An exception that is no
// `Exception` (the `SystemExit` of a command-line module, a `KeyboardInterrupt` it raises) does
// not leave the import: it becomes an ImportError naming the module and `purpose` (a text such
// as "field 'f' of model d/M"), the original as its cause.
Ref import_module(PyObject* import_module, PyObject* module_name, PyObject* purpose);

}  // namespace orna::naming
