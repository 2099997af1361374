// References, the error convention, the recursion guard and the small call helpers of the module.
//
// Rules of use:
// - An owned reference is a `Ref`; it releases itself. Nothing is ever decref'd by hand.
// - A borrowed reference is a plain `PyObject*`: valid while its owner lives, never released.
// - A C API call that reports failure (NULL, or -1) goes through `check`, which throws `PyError`.
//   The Python exception stays set; the C entry point catches `PyError` and returns NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace orna {

// Thrown when a Python exception is set and the current operation must end.
struct PyError {};

inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw PyError{};
  return result;
}

inline int check(int result) {
  if (result < 0) throw PyError{};
  return result;
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyError{};
}

template <class... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw PyError{};
}

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(Py_XNewRef(other.p_)) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference returned by the C API; throws on NULL.
  static Ref steal(PyObject* p) { return Ref(check(p)); }
  // Takes a new reference to a borrowed object (NULL stays an empty Ref).
  static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  operator PyObject*() const { return p_; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Every recursive routine holds one of these for its whole body, so deep or cyclic input ends in
// the host's RecursionError instead of an exhausted C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw PyError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The boundary of every C entry point: no C++ exception crosses into the interpreter. Runs
// `body` and tells whether it completed; otherwise a Python exception is set.
template <class Body>
bool guarded(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const PyError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "orna_models: unexpected internal error");
  }
  return false;
}

// An entry point that returns an object: the owned result of `body`, or NULL on error.
template <class Body>
PyObject* entry(Body&& body) noexcept {
  PyObject* result = nullptr;
  guarded([&] { result = body().release(); });
  return result;
}

// ---- small helpers over the C API; each returns an owned reference or throws ----

inline Ref py_none() {
  return Ref::borrow(Py_None);
}
inline Ref new_text(const char* s) {
  return Ref::steal(PyUnicode_FromString(s));
}
inline Ref interned(const char* s) {
  return Ref::steal(PyUnicode_InternFromString(s));
}
inline Ref new_dict() {
  return Ref::steal(PyDict_New());
}
inline Ref new_list(Py_ssize_t n = 0) {
  return Ref::steal(PyList_New(n));
}

inline Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
  return t;
}

inline Ref getattr(PyObject* obj, PyObject* name) {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// getattr(obj, name, default): the default applies only when the read fails with AttributeError.
inline Ref getattr(PyObject* obj, PyObject* name, PyObject* fallback) {
  PyObject* value = nullptr;
  if (check(_PyObject_LookupAttr(obj, name, &value)) == 0) return Ref::borrow(fallback);
  return Ref::steal(value);
}

// When `obj` is a class whose attribute lookup is the host's own and whose metaclass does not
// define `name`, gives what the class's MRO holds under that name (borrowed; NULL when nothing)
// and returns true: reading the attribute then yields that object through its descriptor, or
// fails with AttributeError, and runs no other code.
inline bool plain_class_lookup(PyObject* obj, PyObject* name, PyObject** found) {
  if (!PyType_Check(obj) || !PyUnicode_Check(name) ||
      Py_TYPE(obj)->tp_getattro != PyType_Type.tp_getattro) {
    return false;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(obj);
  if (type->tp_dict == nullptr || _PyType_Lookup(Py_TYPE(obj), name) != nullptr) return false;
  *found = _PyType_Lookup(type, name);
  return true;
}

// hasattr(obj, name): only AttributeError means absent; any other error propagates. A miss on a
// plain class is answered without having the host format an error message only to discard it.
inline bool hasattr(PyObject* obj, PyObject* name) {
  PyObject* found = nullptr;
  if (plain_class_lookup(obj, name, &found) && found == nullptr) return false;
  PyObject* value = nullptr;
  const int present = check(_PyObject_LookupAttr(obj, name, &value));
  const Ref held = present ? Ref::steal(value) : Ref();
  return present == 1;
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(obj, name, value));
}

inline bool truth(PyObject* obj) {
  return check(PyObject_IsTrue(obj)) == 1;
}

inline Ref getitem(PyObject* mapping, PyObject* key) {
  return Ref::steal(PyObject_GetItem(mapping, key));
}

inline void setitem(PyObject* mapping, PyObject* key, PyObject* value) {
  check(PyObject_SetItem(mapping, key, value));
}

inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
  check(PyDict_SetItem(dict, key, value));
}

// d.get(key): a borrowed reference or NULL when absent; errors of hashing or comparing propagate.
inline PyObject* dict_get(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw PyError{};
  return value;
}

// A mapping read as LOAD_NAME reads it: a plain dict directly, any other mapping through
// __getitem__, where only KeyError means "not here". `holder` keeps a value __getitem__ gave.
inline PyObject* mapping_get(PyObject* mapping, PyObject* key, Ref& holder) {
  if (PyDict_CheckExact(mapping)) return dict_get(mapping, key);
  PyObject* value = PyObject_GetItem(mapping, key);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError{};
    PyErr_Clear();
    return nullptr;
  }
  holder = Ref::steal(value);
  return value;
}

// The next item of an iterator, or an empty Ref once it is exhausted.
inline Ref next_item(PyObject* iterator) {
  PyObject* item = PyIter_Next(iterator);
  if (item == nullptr && PyErr_Occurred()) throw PyError{};
  return item ? Ref::steal(item) : Ref();
}

inline bool isinstance(PyObject* obj, PyObject* cls) {
  return check(PyObject_IsInstance(obj, cls)) == 1;
}

inline bool issubclass(PyObject* derived, PyObject* cls) {
  return check(PyObject_IsSubclass(derived, cls)) == 1;
}

// callable(args...): positional arguments only.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return Ref::steal(PyObject_Vectorcall(callable, argv + 1,
                                        sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...): looked up on obj like any attribute, then called.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return Ref::steal(PyObject_VectorcallMethod(
      name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A keyword argument of `call_kw`: the name must be an interned text of the module state.
struct Keyword {
  PyObject* name;
  PyObject* value;
};

// callable(*positional, **keywords), keywords passed in the given order.
inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> positional,
                   std::initializer_list<Keyword> keywords) {
  std::vector<PyObject*> argv(1 + positional.size() + keywords.size());
  Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  size_t i = 1;
  for (PyObject* arg : positional) argv[i++] = arg;
  Py_ssize_t k = 0;
  for (const Keyword& kw : keywords) {
    argv[i++] = kw.value;
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(kw.name));
  }
  return Ref::steal(PyObject_Vectorcall(callable, argv.data() + 1,
                                        positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        keywords.size() ? kwnames.get() : nullptr));
}

// obj.name(**keywords): looked up on obj like any attribute, then called with keywords only.
inline Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<Keyword> keywords) {
  Ref bound = getattr(obj, name);
  return call_kw(bound, {}, keywords);
}

// The interpreter's NameError for a name that no namespace it reads holds.
[[noreturn]] inline void name_error(PyObject* name) {
  Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
  Ref error = call_kw(PyExc_NameError, {message.get()}, {{interned("name"), name}});
  PyErr_SetObject(PyExc_NameError, error);
  throw PyError{};
}

}  // namespace orna
