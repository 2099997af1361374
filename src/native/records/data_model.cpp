// DataModel: the record of one document class; meta capture, tree dump, persistence, rebuilding.
#include "records/data_model.hpp"

#include "params/naming_policy.hpp"
#include "records/read_ahead.hpp"
#include "support/keywords.hpp"
#include "support/public_names.hpp"

namespace orna {

namespace {

// ---- host iteration and unpacking ----

// `a, b = item`, with the interpreter's messages.
std::pair<Ref, Ref> unpack_pair(PyObject* item) {
  PyObject* iterator = PyObject_GetIter(item);
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr &&
        !PySequence_Check(item)) {
      raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(item)->tp_name);
    }
    throw PyError{};
  }
  Ref it = Ref::steal(iterator);
  Ref first = next_item(it);
  if (!first) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
  Ref second = next_item(it);
  if (!second) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  if (next_item(it)) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {std::move(first), std::move(second)};
}

// `namespace.update(other)` on a dict: a mapping is merged, anything else read as pairs.
void update_dict(const Context& c, PyObject* dict, PyObject* other) {
  if (PyDict_CheckExact(other) || hasattr(other, c.names.keys)) {
    check(PyDict_Merge(dict, other, 1));
  } else {
    check(PyDict_MergeFromSeq2(dict, other, 1));
  }
}

// ---- settings: the record fields and the class attributes they mirror ----

enum class Fallback { empty_text, empty_list, empty_dict, none };

// A record field, the class attribute it mirrors, and what an absent value reads as.
struct Setting {
  Ref State::*field;
  Ref State::*attribute;
  Fallback fallback;
};

// Stored classes: these, then the collection name, then the tail.
constexpr Setting document_head[] = {
    {&State::description, &State::u_description, Fallback::empty_text},
    {&State::domain_name, &State::u_domain_name, Fallback::empty_text},
    {&State::logger_name, &State::u_logger_name, Fallback::empty_text},
};
constexpr Setting document_tail[] = {
    {&State::key_fields, &State::u_key_fields, Fallback::empty_list},
    {&State::cluster_fields, &State::u_cluster_fields, Fallback::empty_list},
    {&State::partition_info, &State::u_partition_info, Fallback::empty_dict},
    {&State::privilege_keys, &State::u_privilege_keys, Fallback::empty_dict},
};
// Embedded classes: only the settings that are not None.
constexpr Setting embedded_settings[] = {
    {&State::domain_name, &State::u_domain_name, Fallback::empty_text},
    {&State::table_name, &State::u_table_name, Fallback::none},
    {&State::key_fields, &State::u_key_fields, Fallback::none},
    {&State::fields_map, &State::u_fields_map, Fallback::none},
};

// The capture reads a class's attributes into field names; the rebuild reads a record's
// fields back into attribute names.
enum class Direction { capture, rebuild };

// A new list or dict for every read, so no two results share a default.
Ref fallback_value(const State& n, Fallback fallback) {
  switch (fallback) {
    case Fallback::empty_text:
      return n.empty;
    case Fallback::empty_list:
      return new_list();
    case Fallback::empty_dict:
      return new_dict();
    case Fallback::none:
      break;
  }
  return py_none();
}

// Each setting read with the three-argument getattr (the default only on AttributeError) and
// stored under the other side's name, in table order.
template <size_t count>
void copy_settings(const State& n, PyObject* source, PyObject* into, const Setting (&table)[count],
                   Direction direction) {
  for (const Setting& setting : table) {
    const bool capture = direction == Direction::capture;
    PyObject* from = (n.*(capture ? setting.attribute : setting.field)).get();
    PyObject* to = (n.*(capture ? setting.field : setting.attribute)).get();
    dict_set(into, to, getattr(source, from, fallback_value(n, setting.fallback)));
  }
}

// The embedded settings of `source` that are not None (an identity test: empty values stay).
Ref embedded_settings_of(const State& n, PyObject* source, Direction direction) {
  Ref candidates = new_dict();
  copy_settings(n, source, candidates, embedded_settings, direction);
  Ref result = new_dict();
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(candidates, &position, &key, &value)) {
    if (value != Py_None) dict_set(result, key, value);
  }
  return result;
}

// ---- meta capture ----

Ref get_document_meta(const Context& c, PyObject* const* args) {
  const State& n = c.names;
  PyObject* sample = args[1];
  Ref meta = new_dict();
  copy_settings(n, sample, meta, document_head, Direction::capture);
  Ref collection_name = getattr(sample, n.get_collection_name);
  dict_set(meta, n.collection_name, call(collection_name, c.global(n.RamEngine).get()));
  copy_settings(n, sample, meta, document_tail, Direction::capture);
  return meta;
}

Ref get_embedded_meta(const Context& c, PyObject* const* args) {
  return embedded_settings_of(c.names, args[1], Direction::capture);
}

// ---- tree dump ----

// Where a described class comes from, read in the record's order.
struct Origin {
  Ref model_name;
  Ref model_module;
  Ref parent_module;
  Ref parent_class;
};

Origin read_origin(const Context& c, PyObject* model_class) {
  const State& n = c.names;
  Origin origin;
  origin.model_name = getattr(model_class, n.dunder_name);
  origin.model_module = getattr(model_class, n.dunder_module);
  Ref bases = getattr(model_class, n.dunder_bases);
  Ref first = Ref::steal(PyLong_FromLong(0));
  Ref parent = getitem(bases, first);
  origin.parent_module = getattr(parent, n.dunder_module);
  origin.parent_class = getattr(parent, n.dunder_name);
  return origin;
}

// The embedded test comes first; a class of neither kind has no meta information.
Ref capture_meta(const Context& c, PyObject* cls, PyObject* model_class, PyObject* sample) {
  const State& n = c.names;
  if (issubclass(model_class, c.global(n.EmbeddedDocument))) {
    return call_method(cls, n.get_embedded_meta, sample);
  }
  if (issubclass(model_class, c.global(n.Document))) {
    return call_method(cls, n.get_document_meta, sample);
  }
  return new_dict();
}

// The class's own domain if it declares one, else the one handed down; one of them is needed.
Ref effective_domain(const Context& c, PyObject* meta, PyObject* domain_name,
                     PyObject* model_name) {
  const State& n = c.names;
  Ref predefined = call_method(meta, n.pop, n.domain_name.get(), n.empty.get());
  Ref effective = truth(predefined) ? predefined : Ref::borrow(domain_name);
  if (!truth(effective)) {
    Ref shown = Ref::steal(PyObject_Str(model_name));
    raise_format(PyExc_ValueError, "Domain Name is mandatory for dumping model %U", shown.get());
  }
  return effective;
}

// Reads each name past the sample's own attribute hooks; only field objects are described.
Ref dump_fields(const Context& c, PyObject* cls, PyObject* sample, PyObject* domain_name,
                PyObject* dumped) {
  const State& n = c.names;
  Ref names = public_names(c, sample);
  Ref field_list = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(names.get(), i);
    Ref value = Ref::steal(PyObject_GenericGetAttr(sample, key));
    if (!isinstance(value, c.global(n.BaseField))) continue;
    Ref data_field = c.global(n.DataField);
    Ref record = call_method(data_field, n.dump_field, key, value.get(), domain_name, cls, dumped);
    check(PyList_Append(field_list, record));
  }
  return field_list;
}

// cls(domain_name=..., model_name=..., model_module=..., parent_module=..., parent_class=...,
//     **meta, field_list=...)
Ref make_record(const Context& c, PyObject* cls, const Origin& origin, PyObject* domain_name,
                PyObject* meta, PyObject* field_list) {
  const State& n = c.names;
  Ref keywords = new_dict();
  dict_set(keywords, n.domain_name, domain_name);
  dict_set(keywords, n.model_name, origin.model_name);
  dict_set(keywords, n.model_module, origin.model_module);
  dict_set(keywords, n.parent_module, origin.parent_module);
  dict_set(keywords, n.parent_class, origin.parent_class);
  merge_keywords(cls, keywords, meta);
  Ref last = new_dict();
  dict_set(last, n.field_list, field_list);
  merge_keywords(cls, keywords, last);
  Ref no_args = Ref::steal(PyTuple_New(0));
  return Ref::steal(PyObject_Call(cls, no_args, keywords));
}

// Records are keyed by class name alone, so a second class of a name already described would
// be lost, and rebuilt from the first one's fields where its code is absent: such a tree is
// refused. The same class reached again finds a record of its own module, which stops the walk.
void require_one_class_per_name(const Context& c, PyObject* dumped, PyObject* model_class,
                                PyObject* model_name) {
  const State& n = c.names;
  PyObject* found = PyObject_GetItem(dumped, model_name);
  if (found == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();  // a mapping that claims the name but holds no record of it
    return;
  }
  Ref described = Ref::steal(found);
  Ref described_module = getattr(described, n.model_module, Py_None);
  Ref model_module = getattr(model_class, n.dunder_module);
  if (described_module.get() == Py_None ||
      check(PyObject_RichCompareBool(described_module, model_module, Py_EQ))) {
    return;
  }
  raise_format(PyExc_ValueError,
               "Model name %R is used by two classes of the tree: %S.%S and %S.%S; "
               "give one of them another name",
               model_name, described_module.get(), model_name, model_module.get(), model_name);
}

// A class enters `dumped` once the classes its fields reach have entered.
Ref dump_models(const Context& c, PyObject* const* args) {
  RecursionGuard guard(" while dumping a model tree");
  const State& n = c.names;
  PyObject* cls = args[0];
  PyObject* model_class = args[1];
  Ref dumped = args[2] == Py_None ? new_dict() : Ref::borrow(args[2]);
  PyObject* domain_name = args[3];
  Ref model_name = getattr(model_class, n.dunder_name);
  if (check(PySequence_Contains(dumped, model_name))) {
    require_one_class_per_name(c, dumped, model_class, model_name);
    return dumped;
  }
  Origin origin = read_origin(c, model_class);
  Ref sample = call_method(model_class, n.get_sample);
  Ref meta = capture_meta(c, cls, model_class, sample);
  Ref effective = effective_domain(c, meta, domain_name, origin.model_name);
  Ref field_list = dump_fields(c, cls, sample, effective, dumped);
  Ref record = make_record(c, cls, origin, effective, meta, field_list);
  setitem(dumped, origin.model_name, record);
  return dumped;
}

// ---- persistence ----

// The whole tree is dumped before the first record is saved.
Ref upsert_models(const Context& c, PyObject* const* args) {
  const State& n = c.names;
  Ref dumped = call_method(args[0], n.dump_models, args[1], args[2], args[3]);
  Ref items = call_method(dumped, n.items);
  Ref iterator = Ref::steal(PyObject_GetIter(items));
  while (Ref item = next_item(iterator)) {
    auto [name, record] = unpack_pair(item);
    Ref doc_id = call_method(record, n.calculate_id);
    setattr(record, n.u_id, doc_id);
    call_method(record, n.save);
  }
  return py_none();
}

// ---- class rebuilding ----

Ref load_embedded_meta(const Context& c, PyObject* const* args) {
  return embedded_settings_of(c.names, args[0], Direction::rebuild);
}

// The record's own `collection_name` names where the described class stored its documents; the
// record's get_collection_name would name the catalogue's collection instead.
Ref load_document_meta(const Context& c, PyObject* const* args) {
  const State& n = c.names;
  PyObject* self = args[0];
  Ref meta = new_dict();
  copy_settings(n, self, meta, document_head, Direction::rebuild);
  Ref storage = new_dict();
  dict_set(storage, n.collection_name, getattr(self, n.collection_name, n.empty));
  dict_set(meta, n.u_meta, storage);
  copy_settings(n, self, meta, document_tail, Direction::rebuild);
  return meta;
}

// Each field is rebuilt before its name is read.
Ref field_namespace(const Context& c, PyObject* self) {
  const State& n = c.names;
  Ref namespace_ = new_dict();
  Ref field_list = getattr(self, n.field_list);
  Ref iterator = Ref::steal(PyObject_GetIter(field_list));
  while (Ref field = next_item(iterator)) {
    Ref value = call_method(field, n.load_field, self);
    dict_set(namespace_, getattr(field, n.field_name), value);
  }
  return namespace_;
}

// "the parent class of model d/M", for the messages of the parent's import.
Ref parent_purpose(const Context& c, PyObject* self) {
  const State& n = c.names;
  Ref domain = Ref::steal(PyObject_Format(getattr(self, n.domain_name, Py_None), n.empty));
  Ref model = Ref::steal(PyObject_Format(getattr(self, n.model_name, Py_None), n.empty));
  return Ref::steal(
      PyUnicode_FromFormat("the parent class of model %U/%U", domain.get(), model.get()));
}

// The parent's module, imported only once the naming policy lets its name through.
Ref parent_class(const Context& c, PyObject* self) {
  const State& n = c.names;
  Ref import_module = c.global(n.import_module);
  Ref module_name = getattr(self, n.parent_module);
  if (Ref reason = naming::refusal(module_name)) {
    naming::refuse_import("DataModel", module_name, parent_purpose(c, self), reason);
  }
  Ref module =
      naming::import_module(import_module, module_name, [&] { return parent_purpose(c, self); });
  return getattr(module, getattr(self, n.parent_class));
}

Ref settings_for(const Context& c, PyObject* self, PyObject* parent) {
  const State& n = c.names;
  if (issubclass(parent, c.global(n.EmbeddedDocument))) {
    return call_method(self, n.load_embedded_meta);
  }
  if (issubclass(parent, c.global(n.Document))) return call_method(self, n.load_document_meta);
  return new_dict();
}

// Builds the class anew on every call and replaces its library entry once it exists.
Ref load_class(const Context& c, PyObject* const* args) {
  RecursionGuard guard(" while building a model class");
  const State& n = c.names;
  PyObject* self = args[0];
  ReadAhead read_ahead(c, self);
  Ref namespace_ = field_namespace(c, self);
  Ref parent = parent_class(c, self);
  Ref settings = settings_for(c, self, parent);
  update_dict(c, namespace_, settings);
  Ref meta_document = c.global(n.MetaDocument);
  Ref model_name = getattr(self, n.model_name);
  Ref new_class =
      call(meta_document, model_name.get(), tuple({parent.get()}).get(), namespace_.get());
  Ref library = getattr(self, n.model_library);
  Ref domain_name = getattr(self, n.domain_name);
  Ref key_name = getattr(self, n.model_name);
  setitem(library, tuple({domain_name.get(), key_name.get()}), new_class);
  return new_class;
}

using namespace expr;

Expr string_field(const char* description) {
  return call(name("StringField"), {}, {{"description", text(description)}});
}

Expr dict_field(const char* description) {
  return call(name("DictField"), {}, {{"description", text(description)}});
}

Expr string_list_field(const char* description) {
  return call(name("ListField"), {},
              {{"field", call(name("StringField"), {})}, {"description", text(description)}});
}

Expr type_of_base() {
  return subscript(name("Type"), name("Base"));
}

const MethodSpec get_document_meta_spec{
    "get_document_meta", true, {{"cls"}, {"model_sample", name("Document")}}, {}, nullptr,
    get_document_meta};

const MethodSpec get_embedded_meta_spec{
    "get_embedded_meta", true, {{"cls"}, {"model_sample", name("EmbeddedDocument")}}, {}, nullptr,
    get_embedded_meta};

const MethodSpec dump_models_spec{"dump_models",
                                  true,
                                  {{"cls"},
                                   {"model_class", type_of_base()},
                                   {"dumped", name("dict"), none()},
                                   {"domain_name", name("str"), text("")}},
                                  {},
                                  "Dump models to\n"
                                  "\n"
                                  "        Args:\n"
                                  "            model_class: The model to be parsed\n"
                                  "            dumped: Dumped document model\n"
                                  "            domain_name: current domain name\n"
                                  "\n"
                                  "        Returns:\n"
                                  "            Dictionary of models\n"
                                  "        ",
                                  dump_models};

const MethodSpec upsert_models_spec{"upsert_models",
                                    true,
                                    {{"cls"},
                                     {"model_class", type_of_base()},
                                     {"dumped", name("dict"), none()},
                                     {"domain_name", name("str"), text("")}},
                                    {},
                                    nullptr,
                                    upsert_models};

const MethodSpec load_embedded_meta_spec{"load_embedded_meta", false,   {{"self"}},
                                         name("dict"),         nullptr, load_embedded_meta};

const MethodSpec load_document_meta_spec{"load_document_meta", false, {{"self"}}, {}, nullptr,
                                         load_document_meta};

const MethodSpec load_class_spec{"load_class",   false,   {{"self"}},
                                 type_of_base(), nullptr, load_class};

}  // namespace

const ClassSpec& data_model_class() {
  static const ClassSpec spec{
      "DataModel",
      {
          attribute("_privilege_keys", dict({{"visibility", text_list({"visibility"})}})),
          annotated("model_module", string_field("Data Model Module"), name("str")),
          annotated("parent_domain", string_field("Parent class domain name"), name("str")),
          annotated("parent_module", string_field("Parent class module name"), name("str")),
          annotated("parent_class",
                    call(name("StringField"), {},
                         {{"description", text("Parent class name")}, {"required", boolean(true)}}),
                    name("str")),
          annotated("visibility",
                    call(name("StringField"), {},
                         {{"description", text("Data Model Visibility")},
                          {"default", text("protected")},
                          {"choices", text_list({"public", "protected", "private"})}}),
                    name("str")),
          annotated("collection_name", string_field("Collection Name"), name("str")),
          annotated("description", string_field("Data Model Description"), name("str")),
          annotated("logger_name", string_field("Data logger name"), name("str")),
          annotated("table_name", dict_field("Embedded Document Table Name Dictionary"),
                    name("dict")),
          annotated("key_fields", string_list_field("Key fields"), name("list")),
          annotated("fields_map", dict_field("Embedded Document Field Maps"), name("dict")),
          annotated("cluster_fields", string_list_field("Cluster Fields"), name("list")),
          annotated("partition_info", dict_field("Partition Information"), name("dict")),
          annotated("privilege_keys", dict_field("Privilege key for authorization check"),
                    name("dict")),
          annotated("field_list",
                    call(name("ListField"),
                         {call(name("EmbeddedDocumentField"), {},
                               {{"document_type", name("DataField")}})},
                         {{"default", empty_list()}}),
                    name("list")),
          method(get_document_meta_spec),
          method(get_embedded_meta_spec),
          method(dump_models_spec),
          method(upsert_models_spec),
          method(load_embedded_meta_spec),
          method(load_document_meta_spec),
          method(load_class_spec),
      }};
  return spec;
}

}  // namespace orna
