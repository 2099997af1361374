// The module's function type: methods that bind as Python functions and parse arguments alike.
//
// Named, documented and annotated; arguments are parsed with the interpreter's own rules and
// messages.
#include "support/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>

namespace orna {
namespace {

// Builds and runs the callable objects that serve as methods without being Python functions. A
// call enters through the vectorcall slot, where its arguments are bound to one borrowed slot per
// parameter; the module state is then taken from the held module, and the implementation in the
// spec runs with both. The stored parameter names and defaults serve binding, error messages and
// introspection alike. The type has to be made ready before the first function is created. The
// collector may empty some fields to break a cycle, and a later call then raises SystemError.
constexpr size_t max_params = 8;

struct Fields {
  // Not owned: the method table entry must outlive the function, since calls and signature reads
  // go back to it.
  const MethodSpec* spec;
  Ref module;  // keeps the module state and the globals alive
  Ref name;
  Ref qualname;
  Ref module_name;
  Ref doc;
  Ref defaults;  // tuple, or empty for none
  Ref annotations;
  Ref param_names;  // tuple of interned texts
  Ref dict;         // created on first use
};

// The object header must come first, and the interpreter finds the vectorcall pointer through its
// offset in the type. `f` is raw zeroed memory until `new_function` constructs it in place.
struct Function {
  PyObject_HEAD vectorcallfunc vectorcall;
  Fields f;
};

extern PyTypeObject function_type;

Function* as_function(PyObject* self) {
  return reinterpret_cast<Function*>(self);
}

// Defaults belong to the last parameters, so count minus this number gives how many are required.
Py_ssize_t default_count(const Fields& f) {
  return f.defaults ? PyTuple_GET_SIZE(f.defaults.get()) : 0;
}

// ---- argument errors, worded as the interpreter words them for Python functions ----

[[noreturn]] void too_many_positional(const Fields& f, Py_ssize_t given) {
  const auto count = static_cast<Py_ssize_t>(f.spec->params.size());
  const Py_ssize_t defaults = default_count(f);
  Ref expected =
      Ref::steal(defaults ? PyUnicode_FromFormat("from %zd to %zd", count - defaults, count)
                          : PyUnicode_FromFormat("%zd", count));
  // A range always takes the plural. With 3 parameters, 1 default and 4 arguments the text reads
  // "takes from 2 to 3 positional arguments but 4 were given".
  const bool plural = defaults || count != 1;
  raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
               f.qualname.get(), expected.get(), plural ? "s" : "", given,
               given == 1 ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
Ref join_names(std::vector<Ref>& names) {
  // The list must not be empty; `missing_positional` is reached only when at least one slot is
  // unfilled.
  const size_t n = names.size();
  if (n == 1) return names[0];
  if (n == 2) return Ref::steal(PyUnicode_FromFormat("%U and %U", names[0].get(), names[1].get()));
  Ref head = new_text("");
  // Stops before the last two names, which the final format joins: of four names, the loop adds
  // the first two.
  for (size_t i = 0; i + 2 < n; ++i) {
    head = Ref::steal(PyUnicode_FromFormat("%U%U, ", head.get(), names[i].get()));
  }
  return Ref::steal(
      PyUnicode_FromFormat("%U%U, and %U", head.get(), names[n - 2].get(), names[n - 1].get()));
}

[[noreturn]] void missing_positional(const Fields& f, PyObject* const* slots, Py_ssize_t required) {
  std::vector<Ref> names;
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (slots[i] == nullptr) {
      // The repr supplies the quotes around the name that the message shows.
      names.push_back(Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f.param_names.get(), i))));
    }
  }
  Ref listed = join_names(names);
  raise_format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U",
               f.qualname.get(), static_cast<int>(names.size()), names.size() == 1 ? "" : "s",
               listed.get());
}

// Tries identity first, which settles the usual interned keyword without a comparison. The second
// pass catches an equal text that is a different object, such as one built at run time.
Py_ssize_t keyword_index(const Fields& f, PyObject* keyword) {
  const Py_ssize_t count = PyTuple_GET_SIZE(f.param_names.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyTuple_GET_ITEM(f.param_names.get(), i) == keyword) return i;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (check(PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f.param_names.get(), i), Py_EQ))) {
      return i;
    }
  }
  raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f.qualname.get(),
               keyword);
}

// Fills one slot per parameter from the call, in the interpreter's order of checks: positional
// arguments, keywords, too many positional, missing positional, then the defaults.
void bind_arguments(const Fields& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
  const auto count = static_cast<Py_ssize_t>(f.spec->params.size());
  std::fill(slots, slots + count, nullptr);
  // Surplus positional arguments are not copied, as `slots` has room for `count` only; they are
  // reported after the keywords have been checked.
  std::copy(args, args + std::min(nargs, count), slots);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(keyword)) {
      raise_format(PyExc_TypeError, "%U() keywords must be strings", f.qualname.get());
    }
    const Py_ssize_t i = keyword_index(f, keyword);
    // The slot is already filled either by a positional argument or by an earlier keyword of the
    // same name.
    if (slots[i] != nullptr) {
      raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f.qualname.get(),
                   keyword);
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    slots[i] = args[nargs + k];
  }
  if (nargs > count) too_many_positional(f, nargs);
  const Py_ssize_t defaults = default_count(f);
  const Py_ssize_t required = count - defaults;
  // Slots below `nargs` are known to be filled, so the scan starts after them. With 2 required and
  // 1 given it looks at slot 1 alone; with 2 or more given the range is empty.
  if (std::any_of(slots + std::min(nargs, required), slots + required,
                  [](PyObject* slot) { return slot == nullptr; })) {
    missing_positional(f, slots, required);
  }
  for (Py_ssize_t i = required; i < count; ++i) {
    // With 3 parameters and 1 default, `required` is 2, so slot 2 takes default 0. The slot
    // borrows from the tuple that the function holds.
    if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(f.defaults.get(), i - required);
  }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  return entry([&] {
    const Fields& f = as_function(self)->f;
    // A fixed array avoids an allocation per call; `new_function` refuses specs with more
    // parameters than fit.
    PyObject* slots[max_params];
    bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
    PyObject* module = f.module.get();
    // The module reference is empty once `function_clear` has run, and the state and globals could
    // not be reached without it.
    if (module == nullptr) {
      raise_format(PyExc_SystemError, "%U() called after its module was cleared", f.qualname.get());
    }
    const Context context{state_of(module), module, PyModule_GetDict(module)};
    return f.spec->impl(context, slots);
  });
}

// A method binds to the instance; wrapped by classmethod it is handed the class as `obj`.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  // Reading the method from its class passes no instance, so the function itself comes back
  // unbound.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->f.qualname.get(), self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Fields& f = as_function(self)->f;
  // Walks pointers to the fields, so no reference count changes here; `Py_VISIT` skips the empty
  // ones.
  for (const Ref* ref : {&f.module, &f.doc, &f.defaults, &f.annotations, &f.dict}) {
    Py_VISIT(ref->get());
  }
  return 0;
}

// Only what can hold a cycle is cleared (the doc and the defaults are the module's own texts
// and constants); a function called after this fails instead of reaching a cleared module.
int function_clear(PyObject* self) noexcept {
  Fields& f = as_function(self)->f;
  // The assignment swaps the empty reference in before the old object is released, so code run by
  // that release already sees the field empty.
  for (Ref* ref : {&f.module, &f.annotations, &f.dict}) *ref = Ref();
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  // Untracking comes first, so that the collector cannot traverse fields that are being destroyed.
  // The destructor is called by hand because the fields were built by placement new.
  PyObject_GC_UnTrack(self);
  as_function(self)->f.~Fields();
  Py_TYPE(self)->tp_free(self);
}

PyObject* or_none(const Ref& ref) {
  return Py_NewRef(ref ? ref.get() : Py_None);
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.name);
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.qualname);
}
PyObject* get_module(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.module_name);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.doc);
}
PyObject* get_defaults(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.defaults);
}
// There are no keyword-only parameters: binding accepts each one by position or by name.
PyObject* get_kwdefaults(PyObject*, void*) noexcept {
  Py_RETURN_NONE;
}
PyObject* get_annotations(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->f.annotations);
}

// inspect.signature reads this: built on each read from the parameters, the defaults and the
// current annotations, as inspect does for Python functions.
PyObject* get_signature(PyObject* self, void*) noexcept {
  return entry([&] {
    const Fields& f = as_function(self)->f;
    // The annotations are empty after `function_clear`; the signature is then built without them.
    Ref annotations = f.annotations ? f.annotations : new_dict();
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    Ref parameter = getattr(inspect, interned("Parameter"));
    Ref kind = getattr(parameter, interned("POSITIONAL_OR_KEYWORD"));
    Ref empty = getattr(parameter, interned("empty"));
    Ref default_kw = interned("default"), annotation_kw = interned("annotation");
    const auto count = static_cast<Py_ssize_t>(f.spec->params.size());
    const Py_ssize_t required = count - default_count(f);
    Ref params = new_list();
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyTuple_GET_ITEM(f.param_names.get(), i);
      // `Parameter.empty` marks a parameter as having no default, which differs from a default of
      // None.
      PyObject* fallback =
          i < required ? empty.get() : PyTuple_GET_ITEM(f.defaults.get(), i - required);
      PyObject* annotation = dict_get(annotations, name);
      Ref param =
          call_kw(parameter, {name, kind},
                  {{default_kw, fallback}, {annotation_kw, annotation ? annotation : empty.get()}});
      check(PyList_Append(params, param));
    }
    PyObject* returns = dict_get(annotations, interned("return"));
    return call_kw(getattr(inspect, interned("Signature")), {params.get()},
                   {{interned("return_annotation"), returns ? returns : empty.get()}});
  });
}

// Only `__dict__` has a setter. `__annotations__` returns the stored dict itself, so changes made
// in it show in the next `__signature__`.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type = [] {
  PyTypeObject type{};
  type.ob_base.ob_base.ob_refcnt = 1;
  type.tp_name = "orna_models.model.function";
  type.tp_basicsize = sizeof(Function);
  // The method descriptor flag lets the interpreter call with the instance put first instead of
  // creating a bound method, so `function_descr_get` has to keep the same meaning.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                  Py_TPFLAGS_HAVE_VECTORCALL;
  type.tp_vectorcall_offset = offsetof(Function, vectorcall);
  type.tp_call = PyVectorcall_Call;
  type.tp_descr_get = function_descr_get;
  type.tp_repr = function_repr;
  type.tp_traverse = function_traverse;
  type.tp_clear = function_clear;
  type.tp_dealloc = function_dealloc;
  type.tp_getset = function_getset;
  // The interpreter reads and writes this field as a plain object pointer, which works because a
  // `Ref` holds exactly one pointer.
  type.tp_dictoffset = offsetof(Function, f) + offsetof(Fields, dict);
  return type;
}();

}  // namespace

// Also fills in inherited slots, among them the `tp_free` that deallocation uses.
void ready_function_type() {
  check(PyType_Ready(&function_type));
}

// `defaults` must not be longer than the parameter list, because binding subtracts its size from
// the count.
Ref new_function(const MethodSpec& spec, PyObject* module, PyObject* qualname, Ref defaults,
                 Ref annotations) {
  if (spec.params.empty() || spec.params.size() > max_params) {
    raise(PyExc_SystemError, "orna_models: method table entry with an unsupported parameter count");
  }
  Ref param_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
  for (size_t i = 0; i < spec.params.size(); ++i) {
    // The tuple takes over the reference, hence the `release`.
    PyTuple_SET_ITEM(param_names.get(), i, interned(spec.params[i].name).release());
  }
  Ref module_name = getattr(module, state_of(module).dunder_name);
  Ref name = interned(spec.name);
  Ref doc = spec.doc ? new_text(spec.doc) : Ref();
  // The steps that can fail come before this allocation. Nothing between it and the construction
  // of the fields can throw, so a half-built function is never released.
  Ref self = Ref::steal(PyType_GenericAlloc(&function_type, 0));
  Function* fn = as_function(self);
  fn->vectorcall = function_vectorcall;
  new (&fn->f) Fields{&spec,
                      Ref::borrow(module),
                      std::move(name),
                      Ref::borrow(qualname),
                      std::move(module_name),
                      std::move(doc),
                      std::move(defaults),
                      std::move(annotations),
                      std::move(param_names),
                      Ref()};
  return self;
}

}  // namespace orna
