// The module's function type: what the class bodies store as methods.
#pragma once

#include "classes/class_body.hpp"

namespace orna {

// A new function object for `spec`, as a `def` statement in a class body makes it.
// `defaults` may be empty (no defaults); `annotations` is a dict.
Ref new_function(const MethodSpec& spec, PyObject* module, PyObject* qualname, Ref defaults,
                 Ref annotations);

// Makes the function type ready; once per process.
void ready_function_type();

}  // namespace orna
