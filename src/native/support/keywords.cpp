// Calls with keyword arguments unpacked from dictionaries, under the interpreter's rules.
#include "support/keywords.hpp"

namespace orna {

namespace {

// Merges `**` mappings into a call's keywords and rewrites the dictionary API's failures as the
// TypeErrors a Python call would raise. `call_with_keywords` collects the named arguments, merges
// the extra ones over them and then calls; the error helper takes ownership of the pending
// exception to inspect its key.
Ref adopt(PyObject* reference) {
  return reference ? Ref::steal(reference) : Ref();
}

// _PyDict_MergeEx reports a key given twice as KeyError((key,)); the interpreter turns that
// into a TypeError naming the callable.
[[noreturn]] void repeated_keyword_error(PyObject* callable) {
  PyObject *raw_type, *raw_value, *raw_traceback;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  Ref type = adopt(raw_type), value = adopt(raw_value), traceback = adopt(raw_traceback);
  if (value && PyTuple_Check(value.get()) && PyTuple_GET_SIZE(value.get()) == 1) {
    Ref shown = Ref::steal(_PyObject_FunctionStr(callable));
    raise_format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", shown.get(),
                 PyTuple_GET_ITEM(value.get(), 0));
  }
  // A KeyError of another form is put back unchanged.
  PyErr_Restore(type.release(), value.release(), traceback.release());
  throw PyError{};
}

}  // namespace

void merge_keywords(PyObject* callable, PyObject* keywords, PyObject* update) {
  // Mode 2 makes a repeated key an error instead of overwriting the value.
  if (_PyDict_MergeEx(keywords, update, 2) == 0) return;
  // A non-mapping shows up as a failed attribute lookup.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Ref shown = Ref::steal(_PyObject_FunctionStr(callable));
    raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", shown.get(),
                 Py_TYPE(update)->tp_name);
  }
  if (PyErr_ExceptionMatches(PyExc_KeyError)) repeated_keyword_error(callable);
  throw PyError{};
}

Ref call_with_keywords(PyObject* callable, std::initializer_list<Keyword> named, PyObject* extra) {
  Ref keywords = new_dict();
  for (const Keyword& keyword : named) dict_set(keywords, keyword.name, keyword.value);
  // Merged after the named ones, so an `extra` that repeats `name` raises TypeError.
  merge_keywords(callable, keywords, extra);
  Ref no_arguments = tuple({});
  return Ref::steal(PyObject_Call(callable, no_arguments, keywords));
}

}  // namespace orna
