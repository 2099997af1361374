// Class bodies as declarative tables: their entries, expressions and the methods they declare.
//
// A class body is a list of entries (an attribute, an annotated field, a method) in the order the
// body defines them. The class procedure (class_builder.hpp) walks the list against the namespace
// that the metaclass prepared, so a namespace's entry order is read off the table alone.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module/state.hpp"

namespace orna {

// Names read while a body runs resolve as in a class statement: namespace, globals, builtins.
class Scope {
 public:
  Scope(PyObject* namespace_, PyObject* globals, PyObject* builtins)
      : namespace_(namespace_), globals_(globals), builtins_(builtins) {}

  Ref lookup(const char* name) const;
  PyObject* namespace_object() const { return namespace_; }

 private:
  PyObject* namespace_;
  PyObject* globals_;
  PyObject* builtins_;
};

// An expression of a class body, evaluated when the body runs.
using Expr = std::function<Ref(const Scope&)>;

namespace expr {
Expr name(const char* name);
Expr text(const char* value);
Expr boolean(bool value);
Expr none();
Expr text_list(std::vector<const char*> items);  // a new list each time
Expr empty_list();
Expr dict(std::vector<std::pair<const char*, Expr>> items);  // a new dict each time
Expr call(Expr callee, std::vector<Expr> positional,
          std::vector<std::pair<const char*, Expr>> keywords = {});
Expr subscript(Expr container, Expr key);  // Type[Document]
Expr tuple(std::vector<Expr> items);       // the key of Union[A, B]
}  // namespace expr

// A method body: the parsed arguments, cls or self first, each a borrowed reference.
using Impl = Ref (*)(const Context&, PyObject* const* args);

struct Param {
  const char* name;
  Expr annotation = {};     // empty: not annotated
  Expr default_value = {};  // empty: required
};

struct MethodSpec {
  const char* name;
  bool is_classmethod;
  std::vector<Param> params;  // cls or self first
  Expr returns = {};          // empty: no return annotation
  const char* doc = nullptr;  // nullptr: no docstring
  Impl impl = nullptr;
};

struct Entry {
  enum class Kind { attribute, annotated, method };
  Kind kind;
  const char* name;
  Expr value;
  Expr annotation;
  const MethodSpec* method;
};

inline Entry attribute(const char* name, Expr value) {
  return {Entry::Kind::attribute, name, std::move(value), {}, nullptr};
}
inline Entry annotated(const char* name, Expr value, Expr annotation) {
  return {Entry::Kind::annotated, name, std::move(value), std::move(annotation), nullptr};
}
inline Entry method(const MethodSpec& spec) {
  return {Entry::Kind::method, spec.name, {}, {}, &spec};
}

struct ClassSpec {
  const char* name;
  std::vector<Entry> body;
};

}  // namespace orna
