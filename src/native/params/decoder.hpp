// The one decoder of stored field parameters (rebuild and tools): its entry, what resolvers give.
#pragma once

#include "support/pyref.hpp"

namespace orna::params {

// The one name a global has in the bytes: its module and qualified name, both texts.
struct GlobalName {
  PyObject* module;
  PyObject* qualname;
};

// What the reader makes of the globals that are no value type. The decoder has already judged
// the module by the naming policy; it calls each step only in the one shape it admits, each
// object it passes back being one this reader gave it for this pickle.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The class a global names.
  virtual Ref find_class(GlobalName name) = 0;
  // The member of enum class `cls` (from find_class) whose value is `value`.
  virtual Ref member(PyObject* cls, GlobalName name, PyObject* value) = 0;
  // A new object of field class `cls` (from find_class), without state.
  virtual Ref new_object(PyObject* cls, GlobalName name) = 0;
  // Gives `object` (from new_object, once) its state: a dictionary with text keys.
  virtual void set_state(PyObject* object, GlobalName name, PyObject* state) = 0;
  // `cls` (from find_class) is held by the parameters as a value.
  virtual void held_as_value(PyObject* cls, GlobalName name) = 0;
};

// The value `pickle.loads(data)` gives for the bytes a field dump writes, built by the decoder
// itself from a closed set of opcodes and value types, the other globals through `resolver`.
// Whatever falls outside raises `error_type` (the host's UnpicklingError); empty bytes raise
// EOFError, and `data` must be bytes-like as for `pickle.loads`.
Ref decode(PyObject* data, Resolver& resolver, PyObject* error_type);

// Raises `error_type` with "global 'm.n' is forbidden", followed by ": reason" when given.
[[noreturn]] void refuse_global(PyObject* error_type, GlobalName name, PyObject* reason = nullptr);

}  // namespace orna::params
