// The report of a class rebuilt from its stored record: one dictionary lookup when nobody listens.
#include "records/rebuild_report.hpp"

namespace orna {

void report_rebuild(const Context& c, PyObject* record) {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr) return;
  // Only the observer's own failures are dropped: a failing lookup (MemoryError) is the caller's.
  PyObject* found = dict_get(shared, c.names.rebuild_observer.get());
  if (found == nullptr) return;
  Ref observer = Ref::borrow(found);  // held: the observer may be replaced while it runs
  try {
    call(observer.get(), record);
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
}

}  // namespace orna
