// PyInit__naming: the naming policy and the decoder of stored parameters, for the Python tools.
#include "params/budget.hpp"
#include "params/decoder.hpp"
#include "params/namespaces.hpp"
#include "params/naming_policy.hpp"

namespace orna {
namespace {

// Exposes the naming policy, the class lookup and the parameter decoder to Python. The entry
// points run their work inside entry, which turns the resulting Ref into the object handed back,
// and an empty result of refusal or resolve becomes None. For decode, the caller's five functions
// are wrapped in a Placeholders resolver, so the decoder asks them for each class, member and
// object. The only module state is the UnpicklingError class, which exec_module stores and decode
// passes on, so exec must have succeeded first.
PyObject* refusal(PyObject*, PyObject* module_name) noexcept {
  return entry([&] {
    Ref reason = naming::refusal(module_name);
    return reason ? reason : Ref::borrow(Py_None);
  });
}

// The module's state: the host's UnpicklingError, which the decoder raises.
struct NamingState {
  // An owned reference kept as a raw pointer, so the zeroed memory the interpreter provides is
  // already a valid empty state and needs no constructor.
  PyObject* unpickling_error;
};

NamingState& state_of(PyObject* module) {
  return *static_cast<NamingState*>(PyModule_GetState(module));
}

PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return entry([&] {
    // The fast calling convention passes the raw count unchecked, so this test must come before
    // args[0] and args[1] are read.
    if (nargs != 2) {
      raise_format(PyExc_TypeError, "resolve() takes exactly 2 arguments (%zd given)", nargs);
    }
    Ref found = params::resolve(args[0], args[1]);
    return found ? found : Ref::borrow(Py_None);
  });
}

// The kinds by the names the tools' `kind_of` gives them.
constexpr struct {
  const char* name;
  params::ClassKind kind;
} kind_names[] = {
    {"field", params::ClassKind::field},      {"document", params::ClassKind::document},
    {"enum", params::ClassKind::enumeration}, {"other", params::ClassKind::other},
    {"unknown", params::ClassKind::unknown},
};

// Turns the answer of the caller's kind_of into a ClassKind. A value that is not a string, or is
// not in the table, ends in the ValueError, so a misspelt kind is never taken for 'other' or
// 'unknown'.
params::ClassKind kind_named(PyObject* name) {
  if (PyUnicode_Check(name)) {
    for (const auto& entry : kind_names) {
      if (PyUnicode_CompareWithASCIIString(name, entry.name) == 0) return entry.kind;
    }
  }
  raise_format(PyExc_ValueError,
               "kind_of() gives 'field', 'document', 'enum', 'other' or 'unknown', not %R", name);
}

// The tools' resolver: placeholders made by the caller's functions, by name, so that nothing of
// the application is imported or called, each of the kind the caller's `kind_of` says.
class Placeholders final : public params::Resolver {
 public:
  // Borrows the argument array, so the object must not outlive the decode call. The five slots
  // are, from 0: named, member, new_object, set_state and kind_of.
  explicit Placeholders(PyObject* const* makers) : makers_(makers) {}

  params::Found find_class(params::GlobalName name) override {
    const params::ClassKind kind = kind_named(call(makers_[4], name.module, name.qualname));
    // For 'other' no placeholder is made and named is not called; the decoder gets an empty class
    // with its kind. An 'unknown' class still gets a placeholder.
    if (kind == params::ClassKind::other) return {Ref(), kind};
    return {call(makers_[0], name.module, name.qualname), kind};
  }
  Ref member(PyObject* cls, params::GlobalName, PyObject* value) override {
    return call(makers_[1], cls, value);
  }
  Ref new_object(PyObject* cls, params::GlobalName) override { return call(makers_[2], cls); }
  void set_state(PyObject* object, params::GlobalName, PyObject* state) override {
    // Called for its effect on the object; the returned value is dropped.
    call(makers_[3], object, state);
  }

 private:
  PyObject* const* makers_;
};

PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return entry([&] {
    if (nargs != 6) {
      raise_format(PyExc_TypeError, "decode() takes exactly 6 arguments (%zd given)", nargs);
    }
    // args[0] is the data, so the resolver starts at args[1]. Its highest index, 4, is args[5],
    // which the count of six guarantees.
    Placeholders placeholders(args + 1);
    return params::decode(args[0], placeholders, state_of(module).unpickling_error);
  });
}

Ref value_types() {
  const auto types = naming::value_types();
  Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(types.size())));
  for (size_t i = 0; i < types.size(); ++i) {
    // The "s" format reads up to a terminating zero byte, so each module and name in the policy's
    // table must end with one.
    Ref pair = Ref::steal(Py_BuildValue("(ss)", types[i].module.data(), types[i].name.data()));
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return result;
}

Ref limits() {
  using Count = unsigned long long;
  return Ref::steal(Py_BuildValue("{sKsKsIsn}", "values", static_cast<Count>(params::max_values),
                                  "bytes", static_cast<Count>(params::max_bytes), "depth",
                                  params::max_depth, "integer_bytes",
                                  static_cast<Py_ssize_t>(params::max_integer_bytes)));
}

int exec_module(PyObject* module) noexcept {
  const bool done = guarded([&] {
    // This call takes its own reference and does not steal one, so the temporary Ref can release
    // its own as usual.
    check(PyModule_AddObjectRef(module, "VALUE_TYPES", value_types()));
    check(PyModule_AddObjectRef(module, "LIMITS", limits()));
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    // release() moves ownership into the module state, where clear_module later gives it up.
    state_of(module).unpickling_error = getattr(pickle, Ref(new_text("UnpicklingError"))).release();
  });
  return done ? 0 : -1;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
  // Null is skipped, which covers a module whose exec step failed before the class was stored.
  Py_VISIT(state_of(module).unpickling_error);
  return 0;
}

// Py_CLEAR sets the pointer to null before dropping the reference, so the second call made by
// free_module finds nothing left to drop.
int clear_module(PyObject* module) noexcept {
  Py_CLEAR(state_of(module).unpickling_error);
  return 0;
}

void free_module(void* module) noexcept {
  clear_module(static_cast<PyObject*>(module));
}

// The METH_FASTCALL functions take an argument array and a count, unlike a PyCFunction. They are
// cast through a plain function pointer, and the flag tells the interpreter which signature to
// use.
PyMethodDef methods[] = {
    {"refusal", refusal, METH_O,
     "refusal(module_name, /)\n--\n\n"
     "Why a module named in stored data or an imported file may not be imported, or None when\n"
     "it may be."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)), METH_FASTCALL,
     "decode(data, named, member, new_object, set_state, kind_of, /)\n--\n\n"
     "The value stored parameter bytes hold, read as the rebuild reads them. Each global other\n"
     "than a value type, once the naming policy admits its module, has the kind\n"
     "`kind_of(module, qualname)` gives ('field', 'document', 'enum', 'other' or 'unknown'),\n"
     "by which each use of it is admitted as the rebuild admits it, and is\n"
     "`named(module, qualname)`; an enum member `member(cls, value)`; a field object\n"
     "`new_object(cls)`, then `set_state(object, state)`. Raises pickle.UnpicklingError for\n"
     "what the rebuild refuses, 'unknown' standing for an enum class of an application."},
    {"resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve)), METH_FASTCALL,
     "resolve(module, qualname, /)\n--\n\n"
     "What the qualified name names in the module object as the rebuild finds it: through the\n"
     "module's dictionary, then each class's own and its bases', with no attribute hook run.\n"
     "None when there is nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// A non-negative size together with slots selects multi-phase initialization, so each module
// object gets its own NamingState.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orna_models._naming",
    "The naming policy for module names read from stored records and imported files, and the\n"
    "decoder of stored field parameters.\n\n"
    "VALUE_TYPES holds the (module, name) of each standard-library value type that stored\n"
    "field parameters may hold; LIMITS the decoded size one parameter set may have.",
    sizeof(NamingState),
    methods,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace orna

PyMODINIT_FUNC PyInit__naming() {
  return PyModuleDef_Init(&orna::module_def);
}
