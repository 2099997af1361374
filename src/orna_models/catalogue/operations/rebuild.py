"""Rebuilding the classes of an old version from its history entries alone.

The version's tree (each held class at the version it held at that publish) becomes records in
an in-memory store of its own, read by a throwaway subclass of `DataModel` with a class library
of its own whose runtime step finds no document class: the process's class library, its modules
and the catalogue's stored records are never consulted, so the classes are the old ones even where
the code and the records have moved on.
"""
import sys

from orna_fields import BaseField
from orna_models.model import DataModel

from ..formats.tree_file import build_records
from ..model.description import description, tree_fingerprint
from ..model.schema import export_document
from ..store.history import tree_at


def rebuild_version(catalogue, domain, model, version):
    """The root class of version `version` of (domain, model), rebuilt from history alone."""
    entries = tree_at(catalogue, domain, model, version).entries
    models = [item.version.model for item in entries]
    document = export_document(domain, model, tree_fingerprint([description(item) for item in models]),
                               [{**item, "fingerprint": entry.version.fingerprint}
                                for item, entry in zip(models, entries)])
    rebuilder = _rebuilder()
    for record in build_records(document, rebuilder, f"version {version} of {domain}/{model}"):
        record._id = record.calculate_id()
        record.save()
    return rebuilder.get_class(domain, model)


def _rebuilder():
    """A DataModel subclass over a private in-memory store, with a class library of its own.

    Its runtime step serves only field classes of modules already loaded (a list field's item
    class is found there); it imports nothing and finds no document class.
    """
    def load_class_from_runtime(cls, module_name, class_name):
        found = getattr(sys.modules.get(module_name), class_name, None) if isinstance(module_name, str) else None
        return found if isinstance(found, type) and issubclass(found, BaseField) else None

    namespace = {"__module__": __name__, "_engine": _private_store(), "_model_library": {},
                 "load_class_from_runtime": classmethod(load_class_from_runtime)}
    return type(DataModel)("DataModel", (DataModel,), namespace)


def _private_store():
    """An engine class of its own over one dictionary: the records of one rebuild, and nothing else."""
    documents = {}

    def save(collection, doc_id, data):
        documents[collection, doc_id] = {"_id": doc_id, **data}

    def load(collection, criteria):
        return next((data for (name, _), data in documents.items() if name == collection
                     and all(key in data and data[key] == value for key, value in criteria.items())), None)

    return type("VersionStore", (), {"save": staticmethod(save), "load": staticmethod(load)})
