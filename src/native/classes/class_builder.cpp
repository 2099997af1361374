// The host's class-statement procedure, run over a declarative class body.
#include "classes/class_builder.hpp"

#include <string>

#include "support/function.hpp"

namespace orna {

namespace {

// A base that is not a class may stand for others through __mro_entries__.
Ref resolve_bases(PyObject* written, const State& names) {
  Ref resolved;  // stays empty while no base is replaced
  const Py_ssize_t count = PyTuple_GET_SIZE(written);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* base = PyTuple_GET_ITEM(written, i);
    Ref entries;
    // Classes are left alone even if they define __mro_entries__; the hook is looked up only on
    // bases that are not types.
    if (!PyType_Check(base)) entries = getattr(base, names.dunder_mro_entries, nullptr);
    if (!entries) {
      // Once the list exists, untouched bases have to be copied as well. Before that, the slice
      // taken at the first replacement covers them.
      if (resolved) check(PyList_Append(resolved, base));
      continue;
    }
    Ref replacement = call(entries, written);
    if (!PyTuple_Check(replacement.get())) {
      raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
    }
    if (!resolved) {
      // The first replacement copies the bases before it. For (A, g, B) where g yields (X, Y), the
      // list starts as [A] at i = 1, becomes [A, X, Y], and B is appended on the next turn.
      Ref before = Ref::steal(PyTuple_GetSlice(written, 0, i));
      resolved = Ref::steal(PySequence_List(before));
    }
    // Both bounds are clipped to the list's length, so this extends it at the end. An empty tuple
    // simply removes the base.
    check(PyList_SetSlice(resolved, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, replacement));
  }
  // Returning the very same tuple matters: build_class compares identities to decide whether to
  // record __orig_bases__.
  if (!resolved) return Ref::borrow(written);
  return Ref::steal(PyList_AsTuple(resolved));
}

// Starts from type when there are no bases, else from the type of the first one, and lets the
// interpreter pick the most derived metaclass among all bases. Conflicting metaclasses make that
// call return null with a TypeError set.
Ref calculate_metaclass(PyObject* bases) {
  PyObject* meta = PyTuple_GET_SIZE(bases) == 0
                       ? reinterpret_cast<PyObject*>(&PyType_Type)
                       : reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)));
  if (!PyType_Check(meta)) return Ref::borrow(meta);
  PyTypeObject* winner = _PyType_CalculateMetaclass(reinterpret_cast<PyTypeObject*>(meta), bases);
  return Ref::borrow(reinterpret_cast<PyObject*>(check(reinterpret_cast<PyObject*>(winner))));
}

// A metaclass without __prepare__ gets a plain dict. Otherwise the result may be any mapping,
// which is why the body is stored through setitem and not dict_set.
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
  // Read before the defaults, as a def statement evaluates its decorators first, and through the
  // scope, so a name bound earlier in the body can shadow the builtin.
  Ref decorator = spec.is_classmethod ? scope.lookup("classmethod") : Ref();
  std::vector<Ref> defaults;
  for (const Param& param : spec.params) {
    // Only the values are collected, in parameter order; the tuple does not record which parameter
    // each belongs to.
    if (param.default_value) defaults.push_back(param.default_value(scope));
  }
  Ref annotations = new_dict();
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
      setitem(ns, name, entry.value(scope));
      // The value is already stored by now, so an annotation that reads this same name sees the
      // new value.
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

// written_bases must be a tuple, since its size and items are read with unchecked macros.
Ref build_class(PyObject* module, const ClassSpec& spec, PyObject* written_bases) {
  const State& names = state_of(module);
  PyObject* globals = PyModule_GetDict(module);
  Ref name = interned(spec.name);
  Ref bases = resolve_bases(written_bases, names);
  Ref meta = calculate_metaclass(bases);
  Ref ns = prepare_namespace(meta, name, bases, names);
  setitem(ns, names.dunder_module, getitem(globals, names.dunder_name));
  setitem(ns, names.dunder_qualname, name);
  // Has to be in place before the body runs, because annotated entries find the dict by looking up
  // its name; otherwise the lookup would go on to the globals.
  setitem(ns, names.dunder_annotations, new_dict());
  const Scope scope(ns, globals, PyEval_GetBuiltins());
  for (const Entry& entry : spec.body) run_entry(scope, module, spec, entry);
  if (bases.get() != written_bases) setitem(ns, names.dunder_orig_bases, written_bases);
  return call(meta, name.get(), bases.get(), ns.get());
}

}  // namespace orna
