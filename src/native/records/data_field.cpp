// DataField: the embedded record of one field, with the capture, dump and rebuild of fields.
#include "records/data_field.hpp"

#include "params/naming_policy.hpp"
#include "params/resolver.hpp"
#include "records/read_ahead.hpp"
#include "records/rebuild_report.hpp"
#include "support/keywords.hpp"
#include "support/public_names.hpp"

namespace orna {

namespace {

// ---- value conversion and parameter capture ----

Ref convert(const Context& c, PyObject* cls, PyObject* value) {
  // Goes through the class attribute, not straight to get_param_from_value, so a subclass's
  // override also applies to values nested in lists and pairs.
  return call_method(cls, c.names.get_param_from_value, value);
}

Ref item_at(PyObject* sequence, long index) {
  return getitem(sequence, Ref::steal(PyLong_FromLong(index)));
}

// The result is a new plain list, so the field's own list is left as it was and a list subclass is
// not carried into the dump.
Ref convert_list(const Context& c, PyObject* cls, PyObject* value) {
  Ref result = new_list();
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  while (Ref item = next_item(iterator)) check(PyList_Append(result, convert(c, cls, item)));
  return result;
}

// A loaded list value in second place is only tested: the pair keeps None there.
Ref convert_pair(const Context& c, PyObject* cls, PyObject* value) {
  Ref second = item_at(value, 1);
  // The second item is tested before anything is converted: a pair (x, y) with y a ListRuntime
  // becomes (converted x, None), and y is not walked.
  if (isinstance(second, c.global(c.names.ListRuntime))) {
    Ref first = convert(c, cls, item_at(value, 0));
    return tuple({first.get(), Py_None});
  }
  Ref first = convert(c, cls, item_at(value, 0));
  Ref converted_second = convert(c, cls, second);
  return tuple({first.get(), converted_second.get()});
}

// Tuple subclasses count as well. Their `__len__` may run Python code and fail, hence the test for
// a negative size. A tuple of three is no pair and is kept whole by the caller.
bool is_pair(PyObject* value) {
  if (!isinstance(value, reinterpret_cast<PyObject*>(&PyTuple_Type))) return false;
  const Py_ssize_t size = PyObject_Size(value);
  if (size < 0) throw PyError{};
  return size == 2;
}

// A record gives its display data, a list and a pair are converted item by item, and anything else
// is returned as it is. A tuple of another length therefore keeps its items unconverted.
Ref get_param_from_value(const Context& c, PyObject* const* args) {
  PyObject* cls = args[0];
  PyObject* value = args[1];
  // Nested lists and pairs come back here through convert, so the guard is entered at each level;
  // a list that contains itself would otherwise recurse without end.
  RecursionGuard guard(" while converting a field parameter");
  if (isinstance(value, c.global(c.names.Base))) {
    return call_method(value, c.names.get_display_data);
  }
  if (isinstance(value, reinterpret_cast<PyObject*>(&PyList_Type))) {
    return convert_list(c, cls, value);
  }
  if (is_pair(value)) return convert_pair(c, cls, value);
  return Ref::borrow(value);
}

// Classes of records and fields are parameters; every other callable is behaviour.
bool is_behaviour(const Context& c, PyObject* value) {
  if (!PyCallable_Check(value)) return false;
  // Instances such as functions and lambdas are settled here, because the subclass test below
  // needs a class. A class outside both hierarchies, `int` for example, ends up as behaviour too.
  if (!isinstance(value, reinterpret_cast<PyObject*>(&PyType_Type))) return true;
  Ref base = c.global(c.names.Base);
  Ref base_field = c.global(c.names.BaseField);
  return !issubclass(value, tuple({base.get(), base_field.get()}));
}

// A comparison that raises gives -1, which `check` turns into the exception instead of letting it
// pass for unequal.
bool equals(PyObject* a, PyObject* b) {
  return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

// Collects what was set on the field instance, by reading its public names and dropping those that
// a rebuild should not pass to the constructor. dump_field uses it for the field and
// split_list_field for the item of a list.
Ref get_params_from_field(const Context& c, PyObject* const* args) {
  PyObject* cls = args[0];
  PyObject* field_object = args[1];
  Ref params = new_dict();
  Ref names = public_names(c, field_object);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    Ref value = getattr(field_object, name);
    // A parameter set to None is left out, so the dump does not tell it from one that was not set.
    if (value.get() == Py_None) continue;
    // Names the class has as well, such as methods, properties and class-level defaults, are
    // skipped. This holds even where the instance has a value of its own under that name.
    if (hasattr(getattr(field_object, c.names.dunder_class), name)) continue;
    if (is_behaviour(c, value)) continue;
    // The sample of a field whose `runtime` is truthy is not recorded; its other parameters are.
    if (truth(getattr(field_object, c.names.runtime)) && equals(name, c.names.sample)) continue;
    dict_set(params, name, convert(c, cls, value));
  }
  return params;
}

// ---- field dump ----

Ref class_reference(const Context& c, PyObject* cls) {
  // Two names stand in for the class object, so the pickle holds plain strings.
  // resolve_document_type and load_list_field read the same two keys to find the class again.
  Ref reference = new_dict();
  dict_set(reference, c.names.module, getattr(cls, c.names.dunder_module));
  dict_set(reference, c.names.class_, getattr(cls, c.names.dunder_name));
  return reference;
}

// `pickle` is looked up as a module global, the same one from which safe_loads takes the error it
// raises.
Ref serialise(const Context& c, PyObject* params) {
  return call_method(c.global(c.names.pickle), c.names.dumps, params);
}

// The list field's own parameters stay in `list_params`; the item field's are returned.
Ref split_list_field(const Context& c, PyObject* cls, PyObject* list_params) {
  // Changes `list_params` in place: the item class becomes a reference and the item field object
  // is taken out, since it is stored as its own parameters instead. Both keys must be present, as
  // neither access has a default.
  Ref item_class = getitem(list_params, c.names.field_class);
  setitem(list_params, c.names.field_class, class_reference(c, item_class));
  Ref item_field = call_method(list_params, c.names.pop, c.names.field.get());
  return call_method(cls, c.names.get_params_from_field, item_field.get());
}

// A held document class travels as a class reference and is described by the model dump.
void dump_document_type(const Context& c, PyObject* params, PyObject* domain_name,
                        PyObject* data_model, PyObject* dumped) {
  // A field that holds no document class is left alone.
  if (!check(PySequence_Contains(params, c.names.document_type_class))) return;
  Ref document_class = call_method(params, c.names.pop, c.names.document_type_class.get());
  // The class moves from one key to another: `document_type_class` goes, and a reference under
  // `document_type` takes its place, replacing any value there. This has to happen before the
  // parameters are serialised.
  setitem(params, c.names.document_type, class_reference(c, document_class));
  call_method(data_model, c.names.dump_models, document_class.get(), dumped, domain_name);
}

// Builds the record from the parameters get_params_from_field collects. A plain field has them in
// `field_params`; for a list field that holds the item's parameters, and the list's own go to
// `list_params`.
Ref dump_field(const Context& c, PyObject* const* args) {
  PyObject* cls = args[0];
  PyObject* field_name = args[1];
  PyObject* field_object = args[2];
  PyObject* domain_name = args[3];
  PyObject* data_model = args[4];
  PyObject* dumped = args[5];
  Ref module_name = getattr(getattr(field_object, c.names.dunder_class), c.names.dunder_module);
  Ref class_name = getattr(getattr(field_object, c.names.dunder_class), c.names.dunder_name);
  Ref params = call_method(cls, c.names.get_params_from_field, field_object);
  Ref list_params;
  // The description has a record field of its own, so it leaves the parameters; the default covers
  // a field without one. It is taken before the split, so for a list it is the list's description,
  // and any the item has stays among the item's parameters.
  Ref description =
      call_method(params, c.names.pop, c.names.description.get(), c.names.empty.get());
  if (isinstance(field_object, c.global(c.names.ListField))) {
    list_params = params;
    params = split_list_field(c, cls, list_params);
  }
  // Runs after the split, because in a list of documents the document class belongs to the item's
  // parameters.
  dump_document_type(c, params, domain_name, data_model, dumped);
  Ref field_params = serialise(c, params);
  // Set for list fields only. Passing `list_params` just here is what lets load_field recognise a
  // list again.
  if (list_params) {
    Ref list_bytes = serialise(c, list_params);
    return call_kw(cls, {},
                   {{c.names.field_name, field_name},
                    {c.names.module_name, module_name},
                    {c.names.class_name, class_name},
                    {c.names.field_params, field_params},
                    {c.names.description, description},
                    {c.names.list_params, list_bytes}});
  }
  return call_kw(cls, {},
                 {{c.names.field_name, field_name},
                  {c.names.module_name, module_name},
                  {c.names.class_name, class_name},
                  {c.names.description, description},
                  {c.names.field_params, field_params}});
}

// ---- field reconstruction ----

// A value as an f-string shows it: format(value, "").
Ref as_text(const Context& c, PyObject* value) {
  return Ref::steal(PyObject_Format(value, c.names.empty));
}

// Raises ValueError with the holder's domain, the module and the class: domain `shop`, module
// `app.models` and class `Item` give "Document class shop-app.models-Item not found". Callers go
// on without a return after it.
[[noreturn]] void document_class_not_found(const Context& c, PyObject* data_model,
                                           PyObject* module_name, PyObject* class_name) {
  Ref domain = as_text(c, getattr(data_model, c.names.domain_name));
  Ref module = as_text(c, module_name);
  Ref name = as_text(c, class_name);
  raise_format(PyExc_ValueError, "Document class %U-%U-%U not found", domain.get(), module.get(),
               name.get());
}

// The one record of class `class_name` of module `module_name` stored under any domain, or None
// when there is none, there are several, or the catalogue cannot enumerate its records.
Ref record_in_any_domain(const Context& c, PyObject* data_model, PyObject* module_name,
                         PyObject* class_name) {
  if (!hasattr(data_model, c.names.find)) return py_none();
  Ref records;
  // Only NotImplementedError means that the catalogue cannot enumerate its records; a failed read
  // of the store still reaches the caller.
  try {
    records =
        call_method_kw(data_model, c.names.find,
                       {{c.names.model_name, class_name}, {c.names.model_module, module_name}});
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) throw;
    PyErr_Clear();
    return py_none();
  }
  // Listing the records allows them to be counted. With two of them nothing here says which domain
  // is meant, so the answer is None, as for no record.
  Ref found = Ref::steal(PySequence_List(records));
  if (PyList_GET_SIZE(found.get()) != 1) return py_none();
  return Ref::borrow(PyList_GET_ITEM(found.get(), 0));
}

// A held class that declares its own domain is stored under that domain, not its holder's. Where
// the library, the module and the holder's domain all miss, the class's one stored record under
// any domain rebuilds it, unless the library already holds the class under that record's key.
Ref load_from_any_domain(const Context& c, PyObject* data_model, PyObject* module_name,
                         PyObject* class_name) {
  Ref record = record_in_any_domain(c, data_model, module_name, class_name);
  if (!truth(record)) document_class_not_found(c, data_model, module_name, class_name);
  // The domain of the record found, not of the holder, makes up the library key; with the
  // holder's, a class already held would be missed and built a second time.
  Ref domain = getattr(record, c.names.domain_name);
  Ref found = call_method(data_model, c.names.load_class_from_library, domain.get(), class_name);
  if (truth(found)) return found;
  found = call_method(record, c.names.load_class);
  if (!truth(found)) document_class_not_found(c, data_model, module_name, class_name);
  report_rebuild(c, record);
  return found;
}

// Searches in a fixed order: library, runtime module, the record in the holder's domain, then the
// one record under any domain. The first class found is returned, and a class built from a record
// is also reported. If all miss, a ValueError is raised.
Ref load_field_class(const Context& c, PyObject* const* args) {
  PyObject* data_model = args[1];
  PyObject* module_name = args[2];
  PyObject* class_name = args[3];
  Ref domain = getattr(data_model, c.names.domain_name);
  Ref found = call_method(data_model, c.names.load_class_from_library, domain.get(), class_name);
  if (truth(found)) return found;
  found = call_method(data_model, c.names.load_class_from_runtime, module_name, class_name);
  if (truth(found)) return found;
  // The domain is read again because the calls above run Python code, which may have changed it.
  domain = getattr(data_model, c.names.domain_name);
  Ref record;
  // When read_ahead_record returns true, the record it filled in is used and the store is not
  // asked; otherwise the record is loaded by its keys.
  if (!read_ahead_record(c, data_model, domain, class_name, &record)) {
    record = call_method_kw(data_model, c.names.load,
                            {{c.names.domain_name, domain}, {c.names.model_name, class_name}});
  }
  // Only a missing record widens the search to other domains. One that exists but gives no class
  // is an error just below, not a reason to look further.
  if (!truth(record)) return load_from_any_domain(c, data_model, module_name, class_name);
  found = call_method(record, c.names.load_class);
  if (!truth(found)) document_class_not_found(c, data_model, module_name, class_name);
  report_rebuild(c, record);
  return found;
}

// Records are data from the store: only a field class is ever called to rebuild a field.
void require_field_class(const Context& c, PyObject* candidate, PyObject* module_name,
                         PyObject* class_name) {
  // The type test comes first because a module attribute can be anything and issubclass needs a
  // class. A record naming `os` and `system` would reach a function, which gets a TypeError here
  // instead of a call.
  if (PyType_Check(candidate) && issubclass(candidate, c.global(c.names.BaseField))) return;
  raise_format(PyExc_TypeError, "DataField refuses to build %S.%S: not a field class", module_name,
               class_name);
}

// The document class a field parameter dictionary holds by reference, put back in its place.
void resolve_document_type(const Context& c, PyObject* self, PyObject* data_model,
                           PyObject* field_params) {
  // Undoes dump_document_type. Parameters without the key are left as they are.
  if (!check(PySequence_Contains(field_params, c.names.document_type))) return;
  Ref reference = getitem(field_params, c.names.document_type);
  Ref module_name = getitem(reference, c.names.module);
  Ref class_name = getitem(reference, c.names.class_);
  // Called on the record itself, so an override of load_field_class in its class is used.
  Ref document_class =
      call_method(self, c.names.load_field_class, data_model, module_name.get(), class_name.get());
  // Changed in place: the caller passes the same dictionary to the constructor, which then
  // receives the class where the reference was.
  setitem(field_params, c.names.document_type, document_class);
}

// Undoes split_list_field: builds the item field from `field_params`, then the list field around
// it. Any document reference in `field_params` must be resolved already, as load_field does before
// calling.
Ref load_list_field(const Context& c, PyObject* self, PyObject* data_model, PyObject* field_class,
                    PyObject* field_params) {
  Ref list_params = safe_loads(c, getattr(self, c.names.list_params));
  // Popped, not just read, so that the reference is not passed on to the list field's constructor
  // with the remaining parameters.
  Ref item_reference = call_method(list_params, c.names.pop, c.names.field_class.get());
  Ref item_module = getitem(item_reference, c.names.module);
  Ref item_class_name = getitem(item_reference, c.names.class_);
  // The item class is looked up in the runtime only. A module that is refused or not found gives
  // None under BaseModel's own step, and so ends in the ValueError below.
  Ref item_class = call_method(data_model, c.names.load_class_from_runtime, item_module.get(),
                               item_class_name.get());
  if (!truth(item_class)) {
    Ref module = as_text(c, item_module);
    Ref name = as_text(c, item_class_name);
    raise_format(PyExc_ValueError, "List item class %U-%U not found", module.get(), name.get());
  }
  // The item class comes from the record too, so it gets the same test as the outer field class,
  // before it is called.
  require_field_class(c, item_class, item_module, item_class_name);
  Ref item = call_with_keywords(item_class, {}, field_params);
  Ref description = getattr(self, c.names.description);
  return call_with_keywords(
      field_class, {{c.names.description, description}, {c.names.field, item}}, list_params);
}

// "field 'f' of model d/M", for the messages of a field's import.
Ref field_purpose(const Context& c, PyObject* self, PyObject* data_model) {
  // The None defaults keep an incomplete record or model from raising an AttributeError here,
  // which would hide the import problem the text is meant for.
  Ref field_name = getattr(self, c.names.field_name, Py_None);
  Ref domain = as_text(c, getattr(data_model, c.names.domain_name, Py_None));
  Ref model = as_text(c, getattr(data_model, c.names.model_name, Py_None));
  return Ref::steal(
      PyUnicode_FromFormat("field %R of model %U/%U", field_name.get(), domain.get(), model.get()));
}

// The field class's module, imported only once the naming policy lets its name through.
Ref import_field_module(const Context& c, PyObject* self, PyObject* data_model,
                        PyObject* import_module, PyObject* module_name) {
  // A non-empty reason means refusal. BaseModel's runtime lookup treats that as a miss and moves
  // on, but a field has no other source for its class, so here it is an error.
  if (Ref reason = naming::refusal(module_name)) {
    naming::refuse_import("DataField", module_name, field_purpose(c, self, data_model), reason);
  }
  // The purpose goes in as a callable, so its text is put together only if import_module asks for
  // it.
  return naming::import_module(import_module, module_name,
                               [&] { return field_purpose(c, self, data_model); });
}

// Undoes dump_field. The steps run in order: the module passes the policy and is imported, the
// class is proved a field class, the parameters are decoded, references become classes, and only
// then is the constructor called.
Ref load_field(const Context& c, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* data_model = args[1];
  // Resolving a document class may rebuild that document from its record and so come back here for
  // its fields; the guard covers each level.
  RecursionGuard guard(" while rebuilding a field");
  Ref import_module = c.global(c.names.import_module);
  Ref module_name = getattr(self, c.names.module_name);
  Ref module = import_field_module(c, self, data_model, import_module, module_name);
  Ref class_name = getattr(self, c.names.class_name);
  // There is no default, so a class name the module lacks raises AttributeError.
  Ref field_class = getattr(module, class_name);
  require_field_class(c, field_class, module_name, class_name);
  Ref field_params = safe_loads(c, getattr(self, c.names.field_params));
  // Done ahead of the list branch, since for a list these are the item's parameters and the item
  // may be the one holding a document.
  resolve_document_type(c, self, data_model, field_params);
  // Bytes in `list_params` mark a list field. dump_field leaves it out for other fields, which are
  // then built from `field_params` alone.
  if (isinstance(getattr(self, c.names.list_params), reinterpret_cast<PyObject*>(&PyBytes_Type))) {
    return load_list_field(c, self, data_model, field_class, field_params);
  }
  Ref description = getattr(self, c.names.description);
  return call_with_keywords(field_class, {{c.names.description, description}}, field_params);
}

using namespace expr;

Expr str() {
  return name("str");
}

// The value is args[1]. convert passes the class implicitly, by calling through it.
const MethodSpec get_param_from_value_spec{
    "_get_param_from_value", true, {{"cls"}, {"value"}}, {}, nullptr, get_param_from_value};

const MethodSpec get_params_from_field_spec{
    "_get_params_from_field", true, {{"cls"}, {"field_object", name("BaseField")}}, {}, nullptr,
    get_params_from_field};

// dump_field reads its six arguments by position and without a count, so this order must match the
// indexes it uses.
const MethodSpec dump_field_spec{"dump_field",
                                 true,
                                 {{"cls"},
                                  {"field_name", str()},
                                  {"field_object", name("BaseField")},
                                  {"domain_name", str()},
                                  {"data_model"},
                                  {"dumped", name("dict")}},
                                 {},
                                 nullptr,
                                 dump_field};

// A class method that resolve_document_type calls on an instance, which Python binds to the
// instance's class. The handler itself does not use args[0].
const MethodSpec load_field_class_spec{
    "load_field_class",
    true,
    {{"cls"}, {"data_model", name("BaseModel")}, {"module_name", str()}, {"class_name", str()}},
    {},
    "Get class of field EmbeddedDocumentField or ExternalField\n"
    "\n"
    "        Args:\n"
    "            class_name: Class Name\n"
    "            module_name: Module Name\n"
    "            data_model: document model\n"
    "\n"
    "        Returns\n"
    "            Document class\n"
    "        ",
    load_field_class};

// An instance method: the record being rebuilt is args[0], and the model that owns it is args[1].
const MethodSpec load_field_spec{
    "load_field", false, {{"self"}, {"data_model", name("BaseModel")}}, {}, nullptr, load_field};

}  // namespace

// Built on the first call and kept for the life of the program. The field names must match the
// keywords dump_field passes to the class and the attributes load_field reads back, so renaming
// one means changing all three.
const ClassSpec& data_field_class() {
  static const ClassSpec spec{
      "DataField",
      {
          attribute("_key_fields", text_list({"field_name"})),
          annotated("field_name",
                    call(name("StringField"), {},
                         {{"description", text("Field name")},
                          {"required", boolean(true)},
                          {"sample", text("field_1")}}),
                    name("str")),
          annotated("description",
                    call(name("StringField"), {},
                         {{"description", text("Field description")},
                          {"sample", text("This is a common field")}}),
                    name("str")),
          annotated("module_name",
                    call(name("StringField"), {},
                         {{"description", text("module name of the field")},
                          {"required", boolean(true)},
                          {"default", text("orna_fields")}}),
                    name("str")),
          annotated("class_name",
                    call(name("StringField"), {},
                         {{"description", text("Field class Name")},
                          {"required", boolean(true)},
                          {"sample", text("StringField")}}),
                    name("str")),
          annotated("field_params",
                    call(name("ByteField"), {}, {{"description", text("Parameters of Field")}}),
                    name("bytes")),
          annotated(
              "list_params",
              call(name("ByteField"), {}, {{"description", text("Parameters of List Field")}}),
              name("bytes")),
          method(get_param_from_value_spec),
          method(get_params_from_field_spec),
          method(dump_field_spec),
          method(load_field_class_spec),
          method(load_field_spec),
      }};
  return spec;
}

}  // namespace orna
