// The table of standard values the decoder builds, and the argument shapes their pickles take.
#include "params/value_types.hpp"

#include "params/decoder.hpp"
#include "params/naming_policy.hpp"

namespace orna::params {
namespace {

// One row ties a ValueType to the module and name its class is imported by. Both are plain C
// strings because they go straight to PyImport_ImportModule, PyObject_GetAttrString and the ASCII
// comparison in value_type_of.
struct ValueClass {
  const char* module;
  const char* name;
  ValueType type;
  const char* what;  // a value of it, in a refusal
};

// Each enumerator of ValueType has one row here; a new one without a row makes entry_of raise
// SystemError. The sets are described by a member, since an unhashable member is what makes
// building them fail.
constexpr ValueClass value_classes[] = {
    {"builtins", "set", ValueType::set, "member of a set"},
    {"builtins", "frozenset", ValueType::frozenset, "member of a frozenset"},
    {"builtins", "bytearray", ValueType::bytearray, "byte array"},
    {"builtins", "complex", ValueType::complex, "complex number"},
    {"datetime", "date", ValueType::date, "date"},
    {"datetime", "time", ValueType::time, "time"},
    {"datetime", "datetime", ValueType::datetime, "datetime"},
    {"datetime", "timedelta", ValueType::timedelta, "timedelta"},
    {"datetime", "timezone", ValueType::timezone, "timezone"},
    {"decimal", "Decimal", ValueType::decimal, "Decimal"},
    {"uuid", "UUID", ValueType::uuid, "UUID"},
    {"collections", "OrderedDict", ValueType::ordered_dict, "ordered dictionary"},
};

// An index past the end gives false, so reduce_shape may test an argument before it has checked
// the count.
bool is(const std::vector<Argument>& args, std::size_t i, Kind expected) {
  return i < args.size() && args[i].kind == expected;
}

// Subclasses do not pass: True is a bool, so it is refused where an int is expected. The unchecked
// macros that later read the object rely on this test.
bool exact(const std::vector<Argument>& args, std::size_t i, PyTypeObject* type) {
  return i < args.size() && args[i].kind == Kind::scalar && Py_IS_TYPE(args[i].object.get(), type);
}

bool exact_bytes(const std::vector<Argument>& args, std::size_t i, Py_ssize_t size) {
  return exact(args, i, &PyBytes_Type) && PyBytes_GET_SIZE(args[i].object.get()) == size;
}

// The scan reports a missing row as SystemError, not as the decoder's `error`, because the table
// is at fault and not the data.
const ValueClass& entry_of(ValueType type) {
  for (const ValueClass& entry : value_classes) {
    if (entry.type == type) return entry;
  }
  raise(PyExc_SystemError, "orna_models: a value type without its class");
}

// The class called with the arguments, as the host's unpickler calls it.
Ref call_class(ValueType type, const std::vector<Argument>& args, PyObject* error) {
  Ref cls = value_class(type);
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  for (std::size_t i = 0; i < args.size(); ++i) {
    // PyTuple_SET_ITEM steals a reference, and `args` keeps its own, so a new one is taken for the
    // tuple.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[i].object.get()));
  }
  return built(PyObject_Call(cls, tuple, nullptr), error, entry_of(type).what);
}

}  // namespace

Ref value_class(ValueType type) {
  const ValueClass& entry = entry_of(type);
  Ref module = Ref::steal(PyImport_ImportModule(entry.module));
  return Ref::steal(PyObject_GetAttrString(module, entry.name));
}

// A name must pass the naming policy and also have a row in the table; one the policy admits but
// the table lacks gives nullopt, not an error.
std::optional<ValueType> value_type_of(PyObject* module, PyObject* name) {
  if (!naming::is_value_type(module, name)) return std::nullopt;
  for (const ValueClass& entry : value_classes) {
    if (PyUnicode_CompareWithASCIIString(module, entry.module) == 0 &&
        PyUnicode_CompareWithASCIIString(name, entry.name) == 0) {
      return entry.type;
    }
  }
  return std::nullopt;
}

// This goes through the policy's list, not the table above. The comparison reads `data()` up to a
// null byte, so the module names there must be null-terminated.
bool is_value_type_module(PyObject* module) {
  for (const naming::ValueType& type : naming::value_types()) {
    if (PyUnicode_CompareWithASCIIString(module, type.module.data()) == 0) return true;
  }
  return false;
}

// A case that breaks falls through to the nullopt at the end; one that returns has checked both
// the count and the kinds of the arguments, on which reduce_value then depends.
std::optional<Shape> reduce_shape(ValueType type, const std::vector<Argument>& args) {
  const std::size_t n = args.size();
  const bool timezone_last = n == 2 && is(args, 1, Kind::timezone);
  switch (type) {
    case ValueType::set:
    case ValueType::frozenset: {
      if (n > 1 || (n == 1 && !is(args, 0, Kind::list))) break;
      const bool frozen = type == ValueType::frozenset;
      // An argument-less frozenset is admitted, but an argument-less set is not. So frozenset()
      // gives a shape that holds nothing, and a set made of a list gives one with holds_argument
      // true.
      if (n == 0 && !frozen) break;
      return Shape{frozen ? Kind::frozenset : Kind::set, 0, n == 1};
    }
    case ValueType::bytearray: {
      if (n > 1 || (n == 1 && !exact(args, 0, &PyBytes_Type))) break;
      // The contents count as the value's own bytes: an argument of b"abc" gives 3, no argument
      // gives 0.
      const Py_ssize_t size = n == 1 ? PyBytes_GET_SIZE(args[0].object.get()) : 0;
      return Shape{Kind::scalar, static_cast<std::uint64_t>(size)};
    }
    case ValueType::complex:
      if (n != 2 || !exact(args, 0, &PyFloat_Type) || !exact(args, 1, &PyFloat_Type)) break;
      return Shape{Kind::scalar};
    case ValueType::date:
      // Only type and length are tested here. Four bytes that make no valid date pass, and fail
      // later when call_class calls the class.
      if (n != 1 || !exact_bytes(args, 0, 4)) break;
      return Shape{Kind::scalar};
    case ValueType::time:
      if (!exact_bytes(args, 0, 6) || !(n == 1 || timezone_last)) break;
      return Shape{Kind::scalar};
    case ValueType::datetime:
      if (!exact_bytes(args, 0, 10) || !(n == 1 || timezone_last)) break;
      return Shape{Kind::scalar};
    case ValueType::timedelta:
      if (n != 3 || !exact(args, 0, &PyLong_Type) || !exact(args, 1, &PyLong_Type) ||
          !exact(args, 2, &PyLong_Type)) {
        break;
      }
      // The timedelta has a kind of its own, not scalar, so that the timezone case can recognise
      // it as an offset; timezone has one for the same use in time and datetime.
      return Shape{Kind::timedelta};
    case ValueType::timezone:
      if (!is(args, 0, Kind::timedelta) ||
          !(n == 1 || (n == 2 && exact(args, 1, &PyUnicode_Type)))) {
        break;
      }
      return Shape{Kind::timezone};
    case ValueType::decimal:
      if (n != 1 || !exact(args, 0, &PyUnicode_Type)) break;
      return Shape{Kind::scalar};
    case ValueType::ordered_dict:
      if (n != 0) break;
      return Shape{Kind::ordered_dict};
    // REDUCE makes no UUID; one is made by new_uuid and then filled by set_uuid_state.
    case ValueType::uuid:
      break;
  }
  return std::nullopt;
}

// The PyBytes and PyFloat macros below check nothing, so the same `type` and `args` must have
// passed reduce_shape first.
Ref reduce_value(ValueType type, const std::vector<Argument>& args, PyObject* error) {
  const std::size_t n = args.size();
  switch (type) {
    case ValueType::set:
    case ValueType::frozenset: {
      PyObject* from = n == 1 ? args[0].object.get() : nullptr;
      return built(type == ValueType::frozenset ? PyFrozenSet_New(from) : PySet_New(from), error,
                   entry_of(type).what);
    }
    case ValueType::bytearray: {
      const Py_ssize_t size = n == 1 ? PyBytes_GET_SIZE(args[0].object.get()) : 0;
      const char* data = n == 1 ? PyBytes_AS_STRING(args[0].object.get()) : "";
      return Ref::steal(PyByteArray_FromStringAndSize(data, size));
    }
    case ValueType::complex:
      return Ref::steal(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(args[0].object.get()),
                                              PyFloat_AS_DOUBLE(args[1].object.get())));
    default:
      return call_class(type, args, error);
  }
}

// Calling tp_new directly skips `__init__`, which would demand a value. The object has no integer
// until set_uuid_state runs.
Ref new_uuid(PyObject* uuid_class) {
  auto* type = reinterpret_cast<PyTypeObject*>(uuid_class);
  Ref empty = Ref::steal(PyTuple_New(0));
  return Ref::steal(type->tp_new(type, empty, nullptr));
}

// Its 128-bit integer, and how safely it was made.
void set_uuid_state(PyObject* uuid, PyObject* state, PyObject* error) {
  PyObject* number = PyDict_GetItemString(state, "int");
  PyObject* safe = PyDict_GetItemString(state, "is_safe");
  // Comparing the size with the keys found rules out foreign ones: {"int": 5} has 1 of 1, while
  // {"int": 5, "x": 0} has 2 where 1 is expected and is refused.
  const Py_ssize_t expected = safe == nullptr ? 1 : 2;
  bool valid = PyDict_GET_SIZE(state) == expected && number != nullptr &&
               PyLong_CheckExact(number) && _PyLong_Sign(number) >= 0 &&
               _PyLong_NumBits(number) <= 128;
  if (valid && safe != nullptr) {
    int overflow = 0;
    // A flag that is not an int becomes 1, which the next line refuses. On overflow the call
    // returns -1, itself an accepted flag, so `overflow` has to be tested too.
    const long flag = PyLong_CheckExact(safe) ? PyLong_AsLongAndOverflow(safe, &overflow) : 1;
    valid = overflow == 0 && (flag == 0 || flag == -1);
  }
  if (!valid) raise_format(error, "the state of a UUID is not the one UUID.__getstate__ gives");
  Ref done = Ref::steal(PyObject_CallMethod(uuid, "__setstate__", "O", state));
}

}  // namespace orna::params
