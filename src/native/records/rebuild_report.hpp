// The report of a class rebuilt from its stored record, to the observer set for the process.
#pragma once

#include "module/state.hpp"

namespace orna {

// Calls the observer, when one is set, with the record whose `load_class` has just built a class
// in a stored-record step (never on a library or runtime hit). What the observer raises is
// dropped, so reporting never fails the lookup; only an exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit) passes on, and the failure of looking the observer up
// (MemoryError), which is the lookup's own.
void report_rebuild(const Context& c, PyObject* record);

}  // namespace orna
