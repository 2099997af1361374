// BaseModel, the stored record at the root of the catalogue: the table of its class body.
#pragma once

#include "classes/class_body.hpp"

namespace orna {

// The body of BaseModel, which the module builds on import.
const ClassSpec& base_model_class();

}  // namespace orna
