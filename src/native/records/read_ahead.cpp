// The read-ahead of stored records: one engine call a level of a tree, before its rebuilding.
//
// Reading ahead changes only how many engine calls the stored-record step costs: every step of
// the lookup still runs in its order, and a record is taken from the table only where the step
// would have loaded it through the same class's `load`. The table lives for one rebuilding (the
// outermost `load_class` on the thread), so what it holds is as current as that call.
#include "records/read_ahead.hpp"

#include <string_view>
#include <vector>

#include "params/resolver.hpp"

namespace orna {

namespace {

// The thread's table: (records read ahead by (class, domain, name), records already expanded
// by address). Borrowed from the thread's dictionary; NULL when no rebuilding is running.
PyObject* thread_table(const Context& c) {
  PyObject* thread = PyThreadState_GetDict();
  if (thread == nullptr) return nullptr;
  return dict_get(thread, c.names.read_ahead_table);
}

// Whether records of `cls` are loaded by the engine's own `load`, on an engine that reads several
// records in one call: a subclass that replaces `load` keeps every call of it.
bool reads_in_batches(const Context& c, PyObject* cls) {
  PyObject* found = nullptr;
  if (!plain_class_lookup(cls, c.names.load, &found) || found == nullptr) return false;
  Ref document = c.global(c.names.Document);
  if (!PyType_Check(document.get())) return false;
  PyObject* own = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(document.get()), c.names.load);
  if (own == nullptr || own != found) return false;
  PyObject* batch = nullptr;
  if (!plain_class_lookup(cls, c.names.load_many, &batch) || batch == nullptr) return false;
  Ref engine = getattr(cls, c.names.u_engine, Py_None);
  return hasattr(engine, c.names.load_many);
}

// The name of the class a stored field holds, or an empty Ref: only the module's own field
// records are read, and only parameter bytes that can hold a class reference are decoded.
Ref held_class_name(const Context& c, PyObject* field) {
  if (Py_TYPE(field) != reinterpret_cast<PyTypeObject*>(c.global(c.names.DataField).get())) {
    return Ref();
  }
  Ref params = getattr(field, c.names.field_params);
  if (!PyBytes_CheckExact(params.get())) return Ref();
  const std::string_view bytes(PyBytes_AS_STRING(params.get()),
                               static_cast<size_t>(PyBytes_GET_SIZE(params.get())));
  if (bytes.find("document_type") == std::string_view::npos) return Ref();
  Ref decoded = safe_loads(c, params);
  if (!PyDict_CheckExact(decoded.get())) return Ref();
  PyObject* reference = dict_get(decoded, c.names.document_type);
  if (reference == nullptr || !PyDict_CheckExact(reference)) return Ref();
  PyObject* name = dict_get(reference, c.names.class_);
  if (name == nullptr || !PyUnicode_CheckExact(name)) return Ref();
  return Ref::borrow(name);
}

bool in_library(PyObject* library, PyObject* domain, PyObject* name) {
  if (!PyDict_CheckExact(library)) return false;
  PyObject* entry = dict_get(library, tuple({domain, name}));
  return entry != nullptr && truth(entry);
}

struct Wanted {
  Ref key;  // (class, domain, name)
  Ref criteria;
};

// The keys of the classes that the fields of `level`'s records hold and that neither the table
// nor the library has, each once.
std::vector<Wanted> wanted_by(const Context& c, PyObject* cls, PyObject* records,
                              PyObject* expanded, PyObject* library,
                              const std::vector<Ref>& level) {
  std::vector<Wanted> wanted;
  Ref asked = new_dict();
  for (const Ref& record : level) {
    Ref address = Ref::steal(PyLong_FromVoidPtr(record.get()));
    if (dict_get(expanded, address) != nullptr) continue;
    dict_set(expanded, address, record);
    Ref domain = getattr(record, c.names.domain_name);
    Ref iterator = Ref::steal(PyObject_GetIter(getattr(record, c.names.field_list)));
    while (Ref field = next_item(iterator)) {
      Ref name = held_class_name(c, field);
      if (!name) continue;
      Ref key = tuple({cls, domain.get(), name.get()});
      if (dict_get(records, key) != nullptr || dict_get(asked, key) != nullptr) continue;
      if (in_library(library, domain, name)) continue;
      dict_set(asked, key, Py_None);
      Ref criteria = new_dict();
      dict_set(criteria, c.names.domain_name, domain);
      dict_set(criteria, c.names.model_name, name);
      wanted.push_back({std::move(key), std::move(criteria)});
    }
  }
  return wanted;
}

// Breadth first, one `load_many` a level; each record read is expanded once per rebuilding.
void read_tree(const Context& c, PyObject* table, PyObject* root) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(root));
  if (!reads_in_batches(c, cls)) return;
  PyObject* records = PyTuple_GET_ITEM(table, 0);
  PyObject* expanded = PyTuple_GET_ITEM(table, 1);
  Ref library = getattr(cls, c.names.model_library);
  std::vector<Ref> level{Ref::borrow(root)};
  while (!level.empty()) {
    std::vector<Wanted> wanted = wanted_by(c, cls, records, expanded, library, level);
    level.clear();
    if (wanted.empty()) break;
    Ref criteria = new_list(static_cast<Py_ssize_t>(wanted.size()));
    for (size_t i = 0; i < wanted.size(); ++i) {
      PyList_SET_ITEM(criteria.get(), static_cast<Py_ssize_t>(i), Py_NewRef(wanted[i].criteria));
    }
    Ref found = Ref::steal(PySequence_List(call_method(cls, c.names.load_many, criteria.get())));
    if (PyList_GET_SIZE(found.get()) != static_cast<Py_ssize_t>(wanted.size())) return;
    for (size_t i = 0; i < wanted.size(); ++i) {
      PyObject* record = PyList_GET_ITEM(found.get(), static_cast<Py_ssize_t>(i));
      dict_set(records, wanted[i].key, record);
      if (truth(record)) level.push_back(Ref::borrow(record));
    }
  }
}

}  // namespace

ReadAhead::ReadAhead(const Context& c, PyObject* record) : key_(c.names.read_ahead_table) {
  PyObject* thread = PyThreadState_GetDict();
  if (thread == nullptr) return;
  PyObject* table = dict_get(thread, key_);
  if (table == nullptr) {
    Ref fresh = tuple({new_dict().get(), new_dict().get()});
    dict_set(thread, key_, fresh);
    owner_ = true;
    table = fresh.get();
  }
  // Reading ahead only saves round trips: what fails here is met again, in its place, by the
  // step that needs the record, so the lookup fails as it would have.
  try {
    read_tree(c, table, record);
  } catch (const PyError&) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      return;
    }
    leave();
    throw;
  }
}

ReadAhead::~ReadAhead() {
  leave();
}

// The outermost one takes the table away; an exception on its way out stays as it is.
void ReadAhead::leave() noexcept {
  if (!owner_) return;
  owner_ = false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* thread = PyThreadState_GetDict()) {
    if (PyDict_DelItem(thread, key_) < 0) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

bool read_ahead_record(const Context& c, PyObject* data_model, PyObject* domain,
                       PyObject* class_name, Ref* record) {
  PyObject* table = thread_table(c);
  if (table == nullptr) return false;
  Ref key = tuple({reinterpret_cast<PyObject*>(Py_TYPE(data_model)), domain, class_name});
  PyObject* found = PyDict_GetItemWithError(PyTuple_GET_ITEM(table, 0), key.get());
  if (found == nullptr) {
    // An unhashable domain: the step loads it and meets the host's error there.
    PyErr_Clear();
    return false;
  }
  *record = Ref::borrow(found);
  return true;
}

}  // namespace orna
