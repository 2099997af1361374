// The report of a class rebuilt from its stored record: one dictionary lookup when nobody listens.
#include "records/rebuild_report.hpp"

namespace orna {

void report_rebuild(const Context& c, PyObject* record) {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr) return;
  PyObject* found = PyDict_GetItemWithError(shared, c.names.rebuild_observer.get());
  if (found == nullptr) {
    PyErr_Clear();
    return;
  }
  Ref observer = Ref::borrow(found);  // held: the observer may be replaced while it runs
  try {
    call(observer.get(), record);
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
}

}  // namespace orna
