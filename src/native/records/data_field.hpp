// DataField, the embedded record of one field: the table of its class body.
#pragma once

#include "classes/class_body.hpp"

namespace orna {

// The body of DataField, which the module builds on import.
const ClassSpec& data_field_class();

}  // namespace orna
