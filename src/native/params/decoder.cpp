// The entry of the decoder of stored field parameters, and its refusal of a global.
#include "params/decoder.hpp"

#include "params/dispatch.hpp"
#include "params/reading.hpp"

namespace orna::params {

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

}  // namespace orna::params
