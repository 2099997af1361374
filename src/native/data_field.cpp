// DataField: the embedded record of one field, with the capture, dump and rebuild of fields.
#include "class_body.hpp"

namespace orna {

namespace {

using namespace expr;

}  // namespace

// Describes an embedded field record as a table of annotated attributes, for the class procedure
// to evaluate later. Building the table touches no Python object: names such as StringField and
// ByteField are looked up only when an entry runs, so they must be reachable from the scope by
// then. The order of the entries is the order in which the namespace receives them. The two
// parameter entries hold bytes, while the other annotated ones are text.
const ClassSpec& data_field_class() {
  // Built on the first call and shared by later ones. It lives until the program ends, so callers
  // may keep the returned reference.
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
      }};
  return spec;
}

}  // namespace orna
