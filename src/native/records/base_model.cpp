// BaseModel: the stored record at the root of the catalogue, the class library and its lookup.
#include "records/base_model.hpp"

#include "params/naming_policy.hpp"
#include "records/rebuild_report.hpp"

namespace orna {

namespace {

// Reads and writes of the library both build their key here, so the order, domain before model,
// cannot differ between them.
Ref library_key(PyObject* domain_name, PyObject* model_name) {
  return tuple({domain_name, model_name});
}

// Gives None on a miss. An exact dict is read directly; a dict subclass or another mapping is
// asked through its own `get`, so that an override of it still counts.
Ref library_entry(const Context& c, PyObject* cls, PyObject* domain_name, PyObject* model_name) {
  Ref library = getattr(cls, c.names.model_library);
  Ref key = library_key(domain_name, model_name);
  if (PyDict_CheckExact(library.get())) {
    PyObject* entry = dict_get(library, key);
    return Ref::borrow(entry ? entry : Py_None);
  }
  return call_method(library, c.names.get, key.get(), Py_None);
}

// A module the naming policy refuses is a miss, as one that does not exist: the lookup goes on
// to the stored record without importing it.
Ref runtime_entry(const Context& c, PyObject* module_name, PyObject* class_name) {
  // An empty module name, the default of get_class, is a miss before the policy is asked.
  if (!truth(module_name)) return py_none();
  if (naming::refusal(module_name)) return py_none();
  Ref import_module = c.global(c.names.import_module);
  Ref module;
  try {
    module = naming::import_module(import_module, module_name, [&] {
      return Ref::steal(PyUnicode_FromFormat("class %R", class_name));
    });
  } catch (const PyError&) {
    // Only ModuleNotFoundError counts as a miss. Anything else, such as a SyntaxError in the
    // module, goes on to the caller instead of being hidden behind the stored record.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw;
    PyErr_Clear();
    return py_none();
  }
  return getattr(module, class_name, Py_None);
}

// An entry already under the same key is replaced. The library is found by attribute lookup on the
// class, so a subclass without one of its own writes into the one it inherits.
Ref cache_model(const Context& c, PyObject* const* args) {
  PyObject* cls = args[0];
  Ref library = getattr(cls, c.names.model_library);
  setitem(library, library_key(args[1], args[2]), args[3]);
  return py_none();
}

// The method as Python callers and overriding subclasses see it; library_step does the same work
// directly when nothing has replaced it.
Ref load_class_from_library(const Context& c, PyObject* const* args) {
  return library_entry(c, args[0], args[1], args[2]);
}

// The class in args[0] plays no part, since what a module holds does not depend on who asks.
Ref load_class_from_runtime(const Context& c, PyObject* const* args) {
  return runtime_entry(c, args[1], args[2]);
}

// cls.load_class_from_library(domain_name, model_name). When the name resolves to BaseModel's
// own class method (no metaclass hook or attribute in the way), the step runs without binding a
// method object; a subclass that replaces the step is called through the attribute as usual.
Ref library_step(const Context& c, PyObject* cls, PyObject* domain_name, PyObject* model_name) {
  PyObject* name = c.names.load_class_from_library;
  PyObject* found = nullptr;
  if (plain_class_lookup(cls, name, &found) && found != nullptr &&
      found == c.names.library_lookup.get()) {
    return library_entry(c, cls, domain_name, model_name);
  }
  return call_method(cls, name, domain_name, model_name);
}

// Tries the library, then the runtime module, then the stored record, and returns the first truthy
// class, or None. With only a domain and a model name given, `model_module` is empty, so a library
// miss goes straight to the record.
Ref get_class(const Context& c, PyObject* const* args) {
  PyObject* cls = args[0];
  PyObject* domain_name = args[1];
  PyObject* model_name = args[2];
  PyObject* model_module = args[3];
  PyObject* no_cache = args[4];
  PyObject* no_runtime = args[5];
  // The flag turns off only the reading of the library; a class found in the runtime below is
  // still stored in it.
  if (!truth(no_cache)) {
    Ref found = library_step(c, cls, domain_name, model_name);
    if (truth(found)) return found;
  }
  if (!truth(no_runtime) && truth(model_module)) {
    // The step is called through the attribute, so a subclass that replaces it is respected.
    Ref found = call_method(cls, c.names.load_class_from_runtime, model_module, model_name);
    if (truth(found)) {
      Ref library = getattr(cls, c.names.model_library);
      // Keeps the runtime class for the next lookup under this domain and model. A class built
      // from the stored record below is not entered here.
      setitem(library, library_key(domain_name, model_name), found);
      return found;
    }
  }
  Ref record = call_method_kw(
      cls, c.names.load, {{c.names.domain_name, domain_name}, {c.names.model_name, model_name}});
  if (!truth(record)) return py_none();
  Ref found = call_method(record, c.names.load_class);
  // A record whose load_class gives None has rebuilt nothing, so there is nothing to report.
  if (truth(found)) report_rebuild(c, record);
  return found;
}

// The base record has no class to give, and None makes get_class return None without a report.
// Since get_class calls it on the record, an override in the record's class takes effect.
Ref load_class(const Context&, PyObject* const*) {
  return py_none();
}

using namespace expr;

Expr str() {
  return name("str");
}
Expr string_field(const char* description) {
  return call(name("StringField"), {}, {{"description", text(description)}});
}

// The order of the parameters fixes the index at which the handler reads them: `model_class` is
// args[3]. The `true` goes with a first parameter `cls`, as the `false` of load_class_spec goes
// with `self`.
const MethodSpec cache_model_spec{
    "cache_model",
    true,
    {{"cls"},
     {"domain_name", str()},
     {"model_name", str()},
     {"model_class", subscript(name("Type"), name("Document"))}},
    {},
    "Put precompiled class into cache in order that it could be retrieved later\n"
    "\n"
    "        Args:\n"
    "            domain_name (str): Data Domain Name\n"
    "            model_name (str): Model Class Name\n"
    "            model_class: Model class\n"
    "        ",
    cache_model};

// The handler reads args[3] to args[5] without checking a count, so the last three parameters need
// these defaults when a caller leaves them out.
const MethodSpec get_class_spec{"get_class",
                                true,
                                {{"cls"},
                                 {"domain_name", str()},
                                 {"model_name", str()},
                                 {"model_module", str(), text("")},
                                 {"no_cache", name("bool"), boolean(false)},
                                 {"no_runtime", name("bool"), boolean(false)}},
                                {},
                                "\n"
                                "\n"
                                "        Args:\n"
                                "            domain_name (str): Data Domain Name\n"
                                "            model_name (str): Model Class Name\n"
                                "            model_module (str): Module to load document\n"
                                "            no_cache (bool): Do not get from cache\n"
                                "            no_runtime (bool): Do not get from Python Runtime\n"
                                "        ",
                                get_class};

// The handler takes `domain_name` from args[1] and `model_name` from args[2], the order in which
// library_step passes them too.
const MethodSpec load_class_from_library_spec{
    "load_class_from_library",
    true,
    {{"cls"}, {"domain_name", str()}, {"model_name", str()}},
    subscript(name("Type"), name("Base")),
    "Get class from compiled library\n"
    "\n"
    "        Args:\n"
    "            domain_name (str): Data Domain Name\n"
    "            model_name (str): Model Class Name\n"
    "\n"
    "        Returns:\n"
    "            Document class\n"
    "        ",
    load_class_from_library};

// Here the module comes before the class name, unlike the domain and model of the library step.
// get_class and DataField's lookups pass both by position, so the order must stay.
const MethodSpec load_class_from_runtime_spec{
    "load_class_from_runtime",
    true,
    {{"cls"}, {"module_name"}, {"class_name"}},
    subscript(name("Union"), tuple({subscript(name("Type"), name("Base")), none()})),
    "Get class from imported modules (Python runtime)\n"
    "\n"
    "        Args:\n"
    "            module_name (str): Module to load document\n"
    "            class_name (str): Model Class Name\n"
    "\n"
    "        Returns:\n"
    "            Document class if found else None\n"
    "        ",
    load_class_from_runtime};

const MethodSpec load_class_spec{"load_class",
                                 false,
                                 {{"self"}},
                                 subscript(name("Type"), name("Base")),
                                 "Get runtime class from loaded data\n"
                                 "\n"
                                 "        Returns:\n"
                                 "            Runtime class\n"
                                 "        ",
                                 load_class};

}  // namespace

// The table is built on the first call and then lives as long as the program, so the returned
// reference stays valid. Its key fields are the same pair, in the same order, as the library key.
const ClassSpec& base_model_class() {
  static const ClassSpec spec{
      "BaseModel",
      {
          attribute("_key_fields", text_list({"domain_name", "model_name"})),
          attribute("_model_library", dict({})),
          attribute("_engine", name("RamEngine")),
          annotated("domain_name", string_field("Data Domain Name"), str()),
          annotated("model_name", string_field("Data Model Name"), str()),
          method(cache_model_spec),
          method(get_class_spec),
          method(load_class_from_library_spec),
          method(load_class_from_runtime_spec),
          method(load_class_spec),
      }};
  return spec;
}

}  // namespace orna
