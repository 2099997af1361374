// Module state: the attribute names interned once at import, and the context a method runs in.
#pragma once

#include "module/rebuild_observer.hpp"
#include "support/pyref.hpp"

namespace orna {

// Every name the module looks up, as (member, text). Interned when the module executes.
#define ORNA_NAMES(X)                                   \
  X(pickle, "pickle")                                   \
  X(dumps, "dumps")                                     \
  X(loads, "loads")                                     \
  X(UnpicklingError, "UnpicklingError")                 \
  X(import_module, "import_module")                     \
  X(classmethod, "classmethod")                         \
  X(Base, "Base")                                       \
  X(BaseField, "BaseField")                             \
  X(Document, "Document")                               \
  X(EmbeddedDocument, "EmbeddedDocument")               \
  X(MetaDocument, "MetaDocument")                       \
  X(ListField, "ListField")                             \
  X(ListRuntime, "ListRuntime")                         \
  X(RamEngine, "RamEngine")                             \
  X(DataField, "DataField")                             \
  X(get, "get")                                         \
  X(load, "load")                                       \
  X(find, "find")                                       \
  X(load_many, "load_many")                             \
  X(u_engine, "_engine")                                \
  X(read_ahead_table, "orna_models.model read ahead")   \
  X(rebuild_observer, rebuild_observer_key)             \
  X(load_class, "load_class")                           \
  X(load_class_from_library, "load_class_from_library") \
  X(load_class_from_runtime, "load_class_from_runtime") \
  X(model_library, "_model_library")                    \
  X(domain_name, "domain_name")                         \
  X(model_name, "model_name")                           \
  X(model_module, "model_module")                       \
  X(parent_module, "parent_module")                     \
  X(parent_class, "parent_class")                       \
  X(field_list, "field_list")                           \
  X(field_name, "field_name")                           \
  X(module_name, "module_name")                         \
  X(class_name, "class_name")                           \
  X(field_params, "field_params")                       \
  X(list_params, "list_params")                         \
  X(description, "description")                         \
  X(logger_name, "logger_name")                         \
  X(collection_name, "collection_name")                 \
  X(key_fields, "key_fields")                           \
  X(cluster_fields, "cluster_fields")                   \
  X(partition_info, "partition_info")                   \
  X(privilege_keys, "privilege_keys")                   \
  X(table_name, "table_name")                           \
  X(fields_map, "fields_map")                           \
  X(u_description, "_description")                      \
  X(u_domain_name, "_domain_name")                      \
  X(u_logger_name, "_logger_name")                      \
  X(u_meta, "_meta")                                    \
  X(u_key_fields, "_key_fields")                        \
  X(u_cluster_fields, "_cluster_fields")                \
  X(u_partition_info, "_partition_info")                \
  X(u_privilege_keys, "_privilege_keys")                \
  X(u_table_name, "_table_name")                        \
  X(u_fields_map, "_fields_map")                        \
  X(u_id, "_id")                                        \
  X(get_sample, "get_sample")                           \
  X(get_collection_name, "get_collection_name")         \
  X(get_display_data, "get_display_data")               \
  X(get_document_meta, "get_document_meta")             \
  X(get_embedded_meta, "get_embedded_meta")             \
  X(load_embedded_meta, "load_embedded_meta")           \
  X(load_document_meta, "load_document_meta")           \
  X(get_params_from_field, "_get_params_from_field")    \
  X(get_param_from_value, "_get_param_from_value")      \
  X(dump_field, "dump_field")                           \
  X(dump_models, "dump_models")                         \
  X(load_field, "load_field")                           \
  X(load_field_class, "load_field_class")               \
  X(calculate_id, "calculate_id")                       \
  X(save, "save")                                       \
  X(pop, "pop")                                         \
  X(items, "items")                                     \
  X(keys, "keys")                                       \
  X(startswith, "startswith")                           \
  X(underscore, "_")                                    \
  X(runtime, "runtime")                                 \
  X(sample, "sample")                                   \
  X(field, "field")                                     \
  X(field_class, "field_class")                         \
  X(document_type, "document_type")                     \
  X(document_type_class, "document_type_class")         \
  X(module, "module")                                   \
  X(class_, "class")                                    \
  X(enum_module, "enum")                                \
  X(Enum, "Enum")                                       \
  X(dunder_name, "__name__")                            \
  X(dunder_module, "__module__")                        \
  X(dunder_qualname, "__qualname__")                    \
  X(dunder_annotations, "__annotations__")              \
  X(dunder_class, "__class__")                          \
  X(dunder_bases, "__bases__")                          \
  X(dunder_dir, "__dir__")                              \
  X(dunder_prepare, "__prepare__")                      \
  X(dunder_mro_entries, "__mro_entries__")              \
  X(dunder_orig_bases, "__orig_bases__")                \
  X(dunder_file, "__file__")                            \
  X(dunder_setstate, "__setstate__")                    \
  X(dunder_dict, "__dict__")                            \
  X(empty, "")

struct State {
#define ORNA_DECLARE_NAME(member, string) Ref member;
  ORNA_NAMES(ORNA_DECLARE_NAME)
#undef ORNA_DECLARE_NAME

  // BaseModel's own `load_class_from_library` as stored in its class dictionary: when a class
  // resolves that name to this very object, get_class calls the step without binding a method.
  Ref library_lookup;

  // `enum.Enum` for the decoder, looked up at its first use rather than through the import
  // system on every decode.
  Ref enum_class;

  // Set as soon as the state is constructed: the module's GC and free steps touch it only then.
  bool ready = false;
};

// The state of the module object (constructed by the module's exec step).
State& state_of(PyObject* module);

// What a method body needs besides its arguments: the interned names and the module globals.
struct Context {
  State& names;
  PyObject* module;
  PyObject* globals;

  // A module global as a function body reads it: the globals, then the builtins, else NameError.
  Ref global(PyObject* name) const;
};

}  // namespace orna
