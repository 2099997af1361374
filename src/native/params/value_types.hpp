// The standard values the decoder builds itself: their classes, and the shapes their pickles take.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "params/budget.hpp"

namespace orna::params {

// The standard-library classes the decoder builds values of, in the shape their pickles take.
enum class ValueType : std::uint8_t {
  set,
  frozenset,
  bytearray,
  complex,
  date,
  time,
  datetime,
  timedelta,
  timezone,
  decimal,
  uuid,
  ordered_dict,
};

// The value type a global names, when it names one the naming policy admits.
std::optional<ValueType> value_type_of(PyObject* module, PyObject* name);

// Whether `module` is the module of a value type (which holds nothing else the parameters name).
bool is_value_type_module(PyObject* module);

// An argument the bytes pass a class: the object, with the node and kind the decoder made it as.
struct Argument {
  Ref object;
  std::uint32_t node;
  Kind kind;
};

// What a value of a value type is to the budget: its kind, its own bytes, and whether it holds
// its one argument (a set made of a list).
struct Shape {
  Kind kind;
  std::uint64_t own_bytes = 0;
  bool holds_argument = false;
};

// The shape of the value REDUCE makes of `type` and `args`; none when no dump writes them so.
std::optional<Shape> reduce_shape(ValueType type, const std::vector<Argument>& args);

// The value REDUCE makes of `type` and `args`, which reduce_shape admitted; arguments of which
// the class makes no value (a date of bad bytes, an unhashable member) raise `error`.
Ref reduce_value(ValueType type, const std::vector<Argument>& args, PyObject* error);

// The class of a value type, from its module.
Ref value_class(ValueType type);

// A UUID without its state, as NEWOBJ makes one of `uuid_class` (the class of ValueType::uuid).
Ref new_uuid(PyObject* uuid_class);

// Gives `uuid` (from new_uuid) the state `UUID.__getstate__` gives; raises `error` for any other.
void set_uuid_state(PyObject* uuid, PyObject* state, PyObject* error);

}  // namespace orna::params
