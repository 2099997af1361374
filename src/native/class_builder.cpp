// The host's class-statement procedure, run over a declarative class body.
#include <string>

#include "class_body.hpp"
#include "function.hpp"

namespace orna {

namespace {

// A mapping read as LOAD_NAME reads it: a plain dict directly, any other mapping through
// __getitem__, where only KeyError means "not here".
PyObject* mapping_get(PyObject* mapping, PyObject* key, Ref& holder) {
  // The pointer returned is borrowed. From a plain dict the dict itself keeps the value alive and
  // holder stays untouched; from any other mapping holder owns it, so the caller has to keep
  // holder until it has taken its own reference.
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

[[noreturn]] void name_error(PyObject* name) {
  Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
  // The name keyword fills the exception's name attribute, as the interpreter does for its own
  // NameError.
  Ref error = call_kw(PyExc_NameError, {message.get()}, {{interned("name"), name}});
  PyErr_SetObject(PyExc_NameError, error);
  throw PyError{};
}

}  // namespace

Ref Scope::lookup(const char* name) const {
  Ref key = interned(name);
  Ref holder;
  // The first mapping that has the name wins: str comes from the builtins unless the class
  // namespace or the module globals define one. The result takes its own reference before holder
  // is dropped.
  for (PyObject* mapping : {namespace_, globals_, builtins_}) {
    if (PyObject* value = mapping_get(mapping, key, holder)) return Ref::borrow(value);
  }
  name_error(key);
}

Ref Context::global(PyObject* name) const {
  // Method bodies resolve names here, after the class body has run, so no class namespace is
  // consulted. The lookup is repeated on each call, and a global that was replaced since the last
  // one takes effect.
  if (PyObject* value = dict_get(globals, name)) return Ref::borrow(value);
  Ref holder;
  if (PyObject* value = mapping_get(PyEval_GetBuiltins(), name, holder)) {
    return Ref::borrow(value);
  }
  name_error(name);
}

namespace expr {

Expr name(const char* name) {
  // The lambda keeps the pointer, not a copy of the characters, so the argument has to outlive the
  // expression, as a string literal does. The same holds for text, text_list and the keys of dict
  // and call.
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
    // These references own the arguments until the call returns; argv below holds bare pointers to
    // the same objects.
    std::vector<Ref> values;
    for (const Expr& arg : positional) values.push_back(arg(scope));
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    for (size_t i = 0; i < keywords.size(); ++i) {
      values.push_back(keywords[i].second(scope));
      // PyTuple_SET_ITEM takes over the reference, hence the release.
      PyTuple_SET_ITEM(kwnames.get(), i, interned(keywords[i].first).release());
    }
    // The empty first slot backs PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee overwrite
    // the slot before the arguments for a while. StringField(description=d) gives argv {null, d},
    // a positional count of 0 and kwnames ("description",): keyword values follow the positional
    // ones and are not counted.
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
    // If an item throws halfway, the slots not yet filled are null, which tuple deallocation
    // accepts.
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) {
      PyTuple_SET_ITEM(result.get(), i, items[i](scope).release());
    }
    return result;
  };
}

}  // namespace expr

namespace {

// A base that is not a class may stand for others through __mro_entries__.
Ref resolve_bases(PyObject* written, const State& names) {
  Ref resolved;  // stays empty while no base is replaced
  const Py_ssize_t count = PyTuple_GET_SIZE(written);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* base = PyTuple_GET_ITEM(written, i);
    Ref entries;
    // Classes are kept as they are, and so is a non-class base without __mro_entries__.
    if (!PyType_Check(base)) entries = getattr(base, names.dunder_mro_entries, nullptr);
    if (!entries) {
      if (resolved) check(PyList_Append(resolved, base));
      continue;
    }
    // The hook receives the whole tuple as written, not the list resolved so far.
    Ref replacement = call(entries, written);
    if (!PyTuple_Check(replacement.get())) {
      raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
    }
    // The first replacement copies the bases already passed. For (A, g, B) where g stands for (X,
    // Y), the list becomes [A], then [A, X, Y], and B is appended on the next turn. An empty tuple
    // from the hook simply removes the base.
    if (!resolved) {
      Ref before = Ref::steal(PyTuple_GetSlice(written, 0, i));
      resolved = Ref::steal(PySequence_List(before));
    }
    // Both bounds are clamped to the length of the list, so the slice assignment appends the whole
    // tuple.
    check(PyList_SetSlice(resolved, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, replacement));
  }
  // The same object has to come back when nothing was replaced: build_class compares identities to
  // decide whether to set __orig_bases__.
  if (!resolved) return Ref::borrow(written);
  return Ref::steal(PyList_AsTuple(resolved));
}

Ref calculate_metaclass(PyObject* bases) {
  PyObject* meta = PyTuple_GET_SIZE(bases) == 0
                       ? reinterpret_cast<PyObject*>(&PyType_Type)
                       : reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)));
  if (!PyType_Check(meta)) return Ref::borrow(meta);
  // The most derived metaclass among the bases wins. When none derives from all the others, the
  // call sets a TypeError and returns null, which check throws.
  PyTypeObject* winner = _PyType_CalculateMetaclass(reinterpret_cast<PyTypeObject*>(meta), bases);
  return Ref::borrow(reinterpret_cast<PyObject*>(check(reinterpret_cast<PyObject*>(winner))));
}

Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases, const State& names) {
  Ref prepare = getattr(meta, names.dunder_prepare, nullptr);
  if (!prepare) return new_dict();
  Ref ns = call(prepare, name, bases);
  if (!PyMapping_Check(ns)) {
    raise_format(
        PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
        PyType_Check(meta) ? reinterpret_cast<PyTypeObject*>(meta)->tp_name : "<metaclass>",
        Py_TYPE(ns.get())->tp_name);
  }
  return ns;
}

// A `def` in the class body: decorator name first, then defaults, then annotations.
Ref make_method(const Scope& scope, PyObject* module, const std::string& class_name,
                const MethodSpec& spec) {
  Ref decorator = spec.is_classmethod ? scope.lookup("classmethod") : Ref();
  std::vector<Ref> defaults;
  for (const Param& param : spec.params) {
    // Python matches a defaults tuple to the last parameters, so no required parameter may follow
    // one with a default. For get_class the tuple ("", False, False) belongs to model_module,
    // no_cache and no_runtime.
    if (param.default_value) defaults.push_back(param.default_value(scope));
  }
  Ref annotations = new_dict();
  // A second pass over the parameters, so that all defaults are evaluated before the first
  // annotation, as in a def statement.
  for (const Param& param : spec.params) {
    if (param.annotation) dict_set(annotations, interned(param.name), param.annotation(scope));
  }
  if (spec.returns) dict_set(annotations, interned("return"), spec.returns(scope));
  Ref default_tuple;
  if (!defaults.empty()) {
    default_tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(defaults.size())));
    for (size_t i = 0; i < defaults.size(); ++i) {
      PyTuple_SET_ITEM(default_tuple.get(), i, defaults[i].release());
    }
  }
  Ref qualname = orna::new_text((class_name + "." + spec.name).c_str());
  Ref function =
      new_function(spec, module, qualname, std::move(default_tuple), std::move(annotations));
  // The function is wrapped before it reaches the namespace, so the metaclass sees a finished
  // classmethod object.
  return decorator ? call(decorator, function.get()) : function;
}

void run_entry(const Scope& scope, PyObject* module, const ClassSpec& spec, const Entry& entry) {
  PyObject* ns = scope.namespace_object();
  Ref name = interned(entry.name);
  switch (entry.kind) {
    case Entry::Kind::attribute:
      setitem(ns, name, entry.value(scope));
      break;
    case Entry::Kind::annotated: {
      // The value is stored before the annotation is evaluated, the order of "x: T = v" in a class
      // body. The annotations dict is then found through the scope, which relies on build_class
      // having put it there.
      setitem(ns, name, entry.value(scope));
      Ref annotation = entry.annotation(scope);
      setitem(scope.lookup("__annotations__"), name, annotation);
      break;
    }
    case Entry::Kind::method:
      setitem(ns, name, make_method(scope, module, spec.name, *entry.method));
      break;
  }
}

}  // namespace

Ref build_class(PyObject* module, const ClassSpec& spec, PyObject* written_bases) {
  const State& names = state_of(module);
  PyObject* globals = PyModule_GetDict(module);
  Ref name = interned(spec.name);
  Ref bases = resolve_bases(written_bases, names);
  Ref meta = calculate_metaclass(bases);
  Ref ns = prepare_namespace(meta, name, bases, names);
  // These three names are set before the body runs; annotated entries would otherwise miss the
  // class's own annotations dict.
  setitem(ns, names.dunder_module, getitem(globals, names.dunder_name));
  setitem(ns, names.dunder_qualname, name);
  setitem(ns, names.dunder_annotations, new_dict());
  // The scope holds bare pointers, so ns has to stay alive through the loop. An entry that throws
  // ends the build before the metaclass is called.
  const Scope scope(ns, globals, PyEval_GetBuiltins());
  for (const Entry& entry : spec.body) run_entry(scope, module, spec, entry);
  if (bases.get() != written_bases) setitem(ns, names.dunder_orig_bases, written_bases);
  return call(meta, name.get(), bases.get(), ns.get());
}

}  // namespace orna
