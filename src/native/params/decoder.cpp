// The entry of the decoder of stored field parameters, and its refusals.
#include "params/decoder.hpp"

#include "params/dispatch.hpp"
#include "params/naming_policy.hpp"
#include "params/reading.hpp"

namespace orna::params {
namespace {

// Raises `error_type` for the exception that is set, unless it must pass through as it is: one
// that is not an Exception, a lack of memory or stack, or a refusal already (an enum's own
// `_missing_` may refuse), which keeps its own message and cause.
[[noreturn]] void refuse_value(PyObject* error_type, const char* what) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
      PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(error_type)) {
    throw PyError{};
  }
  Ref cause = naming::take_exception();
  PyErr_Format(error_type, "stored field parameters hold an invalid %s (%s: %S)", what,
               _PyType_Name(Py_TYPE(cause.get())), cause.get());
  Ref error = naming::take_exception();
  PyException_SetCause(error, cause.release());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error);
  throw PyError{};
}

}  // namespace

Ref decode(PyObject* data, Resolver& resolver, PyObject* error_type) {
  Buffer bytes(data);
  if (bytes.size() == 0) raise(PyExc_EOFError, "Ran out of input");
  Reader reader(bytes.data(), bytes.size(), error_type);
  return dispatch(reader, resolver, error_type);
}

void refuse_global(PyObject* error_type, GlobalName name, PyObject* reason) {
  if (reason != nullptr) {
    PyErr_Format(error_type, "global '%S.%S' is forbidden: %U", name.module, name.qualname, reason);
  } else {
    PyErr_Format(error_type, "global '%S.%S' is forbidden", name.module, name.qualname);
  }
  throw PyError{};
}

void refuse_class(PyObject* error_type, GlobalName name, const char* why) {
  PyErr_Format(error_type, "the class '%U.%U' %s", name.module, name.qualname, why);
  throw PyError{};
}

Ref built(PyObject* made, PyObject* error_type, const char* what) {
  if (made == nullptr) refuse_value(error_type, what);
  return Ref::steal(made);
}

void built(int status, PyObject* error_type, const char* what) {
  if (status < 0) refuse_value(error_type, what);
}

}  // namespace orna::params
