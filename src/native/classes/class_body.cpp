// The evaluation of class-body tables: names read as a class statement reads them, and expressions.
#include "classes/class_body.hpp"

namespace orna {

// Builds the values of a class body from deferred expressions. Each builder in expr only captures
// its arguments and returns a closure, so a table can be made before the names it mentions exist.
// Calling the closure with a Scope evaluates it and any expressions nested in it, against that
// same Scope. Name reads end in Scope::lookup, where the first mapping that has the key wins and a
// miss in all three leaves through name_error. The captured character pointers are not copied, so
// they must outlive the closure, as string literals do.
Ref Scope::lookup(const char* name) const {
  Ref key = interned(name);
  Ref holder;
  for (PyObject* mapping : {namespace_, globals_, builtins_}) {
    if (PyObject* value = mapping_get(mapping, key, holder)) return Ref::borrow(value);
  }
  name_error(key);
}

namespace expr {

Expr name(const char* name) {
  return [name](const Scope& scope) { return scope.lookup(name); };
}

Expr text(const char* value) {
  return [value](const Scope&) { return orna::new_text(value); };
}

Expr boolean(bool value) {
  return [value](const Scope&) { return Ref::borrow(value ? Py_True : Py_False); };
}

Expr none() {
  return [](const Scope&) { return Ref::borrow(Py_None); };
}

Expr text_list(std::vector<const char*> items) {
  return [items](const Scope&) {
    Ref list = new_list();
    for (const char* item : items) check(PyList_Append(list, orna::new_text(item)));
    return list;
  };
}

Expr empty_list() {
  return [](const Scope&) { return new_list(); };
}

Expr dict(std::vector<std::pair<const char*, Expr>> items) {
  return [items](const Scope& scope) {
    Ref result = new_dict();
    for (const auto& [key, value] : items) dict_set(result, orna::new_text(key), value(scope));
    return result;
  };
}

// Evaluated as the interpreter does: the callee, the positional arguments, the keyword values.
Expr call(Expr callee, std::vector<Expr> positional,
          std::vector<std::pair<const char*, Expr>> keywords) {
  return [callee, positional, keywords](const Scope& scope) {
    Ref function = callee(scope);
    std::vector<Ref> values;
    for (const Expr& arg : positional) values.push_back(arg(scope));
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    for (size_t i = 0; i < keywords.size(); ++i) {
      values.push_back(keywords[i].second(scope));
      // The macro steals a reference, so release() hands over ownership; without it the name would
      // be dropped twice.
      PyTuple_SET_ITEM(kwnames.get(), i, interned(keywords[i].first).release());
    }
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite argv[0] for a while to prepend self. One positional and two keywords give four
    // slots, a count of 1 and two names in kwnames.
    std::vector<PyObject*> argv{nullptr};
    for (const Ref& value : values) argv.push_back(value.get());
    return Ref::steal(PyObject_Vectorcall(function, argv.data() + 1,
                                          positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          keywords.empty() ? nullptr : kwnames.get()));
  };
}

Expr subscript(Expr container, Expr key) {
  return [container, key](const Scope& scope) {
    Ref object = container(scope);
    return getitem(object, key(scope));
  };
}

Expr tuple(std::vector<Expr> items) {
  return [items](const Scope& scope) {
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) {
      PyTuple_SET_ITEM(result.get(), i, items[i](scope).release());
    }
    return result;
  };
}

}  // namespace expr

}  // namespace orna
