// DataModel: the stored record of one document class, with meta capture, tree dump,
// persistence and the rebuilding of classes.
#include "class_body.hpp"

namespace orna {

namespace {

using namespace expr;

// Describes the stored record of a document class as a table of annotated attributes. Three small
// helpers build the field calls that differ only in their description, and data_model_class puts
// them together with the entries that need more keywords. As everything is deferred, the helpers
// merely compose closures; the Python field objects come into being when the class procedure runs
// each entry against its scope.
Expr string_field(const char* description) {
  return call(name("StringField"), {}, {{"description", text(description)}});
}

Expr dict_field(const char* description) {
  return call(name("DictField"), {}, {{"description", text(description)}});
}

// The inner StringField call is evaluated anew for each entry, so key_fields and cluster_fields do
// not share one element field.
Expr string_list_field(const char* description) {
  return call(name("ListField"), {},
              {{"field", call(name("StringField"), {})}, {"description", text(description)}});
}

}  // namespace

// The field_list entry looks up DataField when the body runs, so that class must already be bound
// in a scope the body can see. Its element field is passed by position, whereas the string lists
// pass theirs as the keyword "field". The empty default list is created once per run of the body,
// not per record.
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
      }};
  return spec;
}

}  // namespace orna
