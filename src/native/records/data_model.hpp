// DataModel, the stored record of one document class: the table of its class body.
#pragma once

#include "classes/class_body.hpp"

namespace orna {

// The body of DataModel, which the module builds on import.
const ClassSpec& data_model_class();

}  // namespace orna
