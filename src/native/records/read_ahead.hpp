// The records of a stored tree, read ahead of its rebuilding in one engine call a level.
#pragma once

#include "module/state.hpp"

namespace orna {

// Held by every rebuilding of a class from its record. The outermost one on a thread gives the
// thread a table of records read ahead and takes it away at its end; each one first reads, in one
// batch a level, the records of the classes that its record's fields hold, that their records'
// fields hold, and so on, where the record's class loads through the engine's own `load` and the
// engine can read several records in one call.
class ReadAhead {
 public:
  ReadAhead(const Context& c, PyObject* record);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  void leave() noexcept;

  PyObject* key_;
  bool owner_ = false;
};

// What `data_model.load(domain_name=domain, model_name=class_name)` gives, when it was read ahead
// for this rebuilding: true and the record (or a false value) in `record`; false when it was not.
bool read_ahead_record(const Context& c, PyObject* data_model, PyObject* domain,
                       PyObject* class_name, Ref* record);

}  // namespace orna
