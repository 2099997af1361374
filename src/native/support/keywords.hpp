// Calls with keyword arguments unpacked from dictionaries, under the interpreter's rules.
#pragma once

#include <initializer_list>

#include "support/pyref.hpp"

namespace orna {

// `callable(..., **update)`: merges `update` into the call's `keywords`, failing as the
// interpreter words it for that call (a repeated key, a key that is no text, a non-mapping).
void merge_keywords(PyObject* callable, PyObject* keywords, PyObject* update);

// callable(name=value, ..., **extra): the named keywords first, then the entries of `extra`.
Ref call_with_keywords(PyObject* callable, std::initializer_list<Keyword> named, PyObject* extra);

}  // namespace orna
