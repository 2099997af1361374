// The one decoder of stored field parameters (rebuild and tools): its entry, what resolvers give.
#pragma once

#include <cstdint>

#include "support/pyref.hpp"

namespace orna::params {

// The one name a global has in the bytes: its module and qualified name, both texts.
struct GlobalName {
  PyObject* module;
  PyObject* qualname;
};

// What a global names, as far as the parameters may use it. The decoder admits each use for
// these kinds alone: a field or document class held as a value, an enum class called for a
// member, a field class whose new object takes its state. Anything else a global names (a
// function, a module, a class of another kind) is no class the parameters may name at all. A
// reader that cannot know (the tools, for a class of an application they do not import) says
// `unknown`: it may stand for an enum class, which no record names, and for nothing else.
enum class ClassKind : std::uint8_t { field, document, enumeration, other, unknown };

// A class a global names, and its kind.
struct Found {
  Ref object;  // empty for `other`
  ClassKind kind;
};

// What the reader makes of the globals that are no value type. The decoder has already judged
// the module by the naming policy, and judges each use by the kind find_class gives; it calls
// each step only in the one shape it admits, each object it passes back being one this reader
// gave it for this pickle.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The class a global names, with its kind.
  virtual Found find_class(GlobalName name) = 0;
  // The member of enum class `cls` (from find_class) whose value is `value`.
  virtual Ref member(PyObject* cls, GlobalName name, PyObject* value) = 0;
  // A new object of field class `cls` (from find_class), without state.
  virtual Ref new_object(PyObject* cls, GlobalName name) = 0;
  // Gives `object` (from new_object, once) its state: a dictionary with text keys.
  virtual void set_state(PyObject* object, GlobalName name, PyObject* state) = 0;
};

// The value `pickle.loads(data)` gives for the bytes a field dump writes, built by the decoder
// itself from a closed set of opcodes and value types, the other globals through `resolver`.
// Whatever falls outside raises `error_type` (the host's UnpicklingError); empty bytes raise
// EOFError, and `data` must be bytes-like as for `pickle.loads`.
Ref decode(PyObject* data, Resolver& resolver, PyObject* error_type);

// Raises `error_type` with "global 'm.n' is forbidden", followed by ": reason" when given.
[[noreturn]] void refuse_global(PyObject* error_type, GlobalName name, PyObject* reason = nullptr);

// Raises `error_type` with "the class 'm.n' WHY".
[[noreturn]] void refuse_class(PyObject* error_type, GlobalName name, const char* why);

// `made` (a new reference, or NULL with an exception set) from a call that builds a value the
// bytes describe. Its failure is the bytes' fault (a text of invalid UTF-8, an unhashable key,
// a date of bad bytes): it raises `error_type` saying so, the original its cause. Lack of memory,
// a recursion too deep and what is no `Exception` (an interrupt) pass through as they are.
Ref built(PyObject* made, PyObject* error_type, const char* what);
void built(int status, PyObject* error_type, const char* what);

}  // namespace orna::params
