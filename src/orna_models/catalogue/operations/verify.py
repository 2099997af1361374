"""`verify`: proves that the stored records alone rebuild their classes.

The tree is rebuilt through a throwaway subclass of the catalogue class with a class library of its
own, whose runtime step finds no document class, so every class comes from its stored record, no
application module is searched for one, and the process's own class library is left untouched.
The rebuilt classes are then dumped and compared with the stored records by the rules of `check`.
A module that cannot be imported where verify runs (one the naming policy refuses, one that is not
installed, one that ends its import with `SystemExit`) is a failure of the models that need it.
"""
import sys
from dataclasses import dataclass

from orna_fields import BaseField
from orna_models._naming import refusal

from ..gate.compare import compare_models
from ..model.description import describe_record, tree_fingerprint
from ..store.access import read, snapshot
from ..store.history import Store
from ..store.records import StoredRecords, loads_in_batches


@dataclass(frozen=True)
class Failure:
    model: str
    error: str
    module: object = None  # the module that could not be imported, when that was the failure

    def as_json(self):
        entry = {"model": self.model, "error": self.error}
        if self.module is not None:
            entry["module"] = self.module
        return entry


@dataclass
class VerifyReport:
    domain: str
    root: str
    fingerprint: str
    failures: list
    changes: list

    @property
    def ok(self):
        return not self.failures and not self.changes

    def as_json(self):
        return {
            "domain": self.domain, "root": self.root, "ok": self.ok, "fingerprint": self.fingerprint,
            "failures": [item.as_json() for item in self.failures],
            "changes": [item.as_json() for item in self.changes],
        }


def verify(catalogue, domain, name):
    """Rebuilds (domain, name) and every model it reaches from the stored records alone, all read
    in one snapshot of the store, so that a publish meanwhile cannot show as a difference."""
    with snapshot(catalogue):
        return _verify(catalogue, domain, name)


def _verify(catalogue, domain, name):
    records = StoredRecords(catalogue)
    tree = records.tree(domain, name)
    # The records are what the history published last: a damaged history says nothing of them.
    Store(catalogue).check_histories(model.key for model in tree.models)
    rebuilder = _rebuilder(catalogue.record_class, _read_at_once(catalogue, tree.models))
    failures, changes, dumped = [], [], {}
    acyclic = set()
    for model in tree.models:
        cycle = _cycle(records, model, acyclic)
        if cycle is not None:
            # Its rebuild would only end in a RecursionError, deep in the engine's loads.
            path = " -> ".join(str(held.name) for held in cycle)
            failures.append(Failure(model.name, f"the stored records hold each other in a cycle: {path}"))
            continue
        try:
            record = _rebuild_and_dump(rebuilder, model, dumped)
        except Exception as error:  # each failure of the rebuild is a finding, shown as a row
            module = error.name if isinstance(error, ImportError) else None
            failures.append(Failure(model.name, f"{type(error).__name__}: {error}", module))
            continue
        changes.extend(compare_models(model, describe_record(record, records.shared)))
    return VerifyReport(domain, name, tree_fingerprint(tree.models), failures, changes)


def _cycle(records, start, acyclic):
    """The models of the first cycle of held classes the rebuild of `start` walks into, or None.

    The cycle is given from its first model back to it again. `acyclic` holds the keys of the
    models known to reach no cycle; the walk adds those it finds. Depth first without recursion,
    as the stored tree is walked.
    """
    path, pending = [start], [_held_models(records, start)]
    while pending:
        child = next(pending[-1], None)
        if child is None:
            pending.pop()
            acyclic.add(path.pop().key)
            continue
        keys = [model.key for model in path]
        if child.key in keys:
            return path[keys.index(child.key):] + [child]
        if child.key not in acyclic:
            path.append(child)
            pending.append(_held_models(records, child))
    return None


def _held_models(records, model):
    """The stored models whose classes the fields of `model` hold, as the rebuild finds them."""
    for item in model.fields:
        if item.held_class() is not None:
            held = records.held(model, item)
            if held is not None:
                yield held


def _rebuild_and_dump(rebuilder, model, dumped):
    """The record `dump_models` makes of the class rebuilt from the stored record of `model`."""
    cls = rebuilder.get_class(model.domain, model.name)
    if cls is None:
        raise LookupError("the stored record gave no class")
    # A rebuilt class reports the module that built it, not the recorded one: restore it, so that
    # every other difference shows. The classes it holds came earlier in the tree, restored too.
    cls.__module__ = model.module
    rebuilder.dump_models(cls, dumped, model.domain)
    return dumped[model.name]


def _read_at_once(catalogue, models):
    """The records of the models, by key, in one call where the store can; else nothing."""
    record_class = catalogue.record_class
    if not models or not loads_in_batches(record_class):
        return {}
    criteria = [{"domain_name": model.domain, "model_name": model.name} for model in models]
    return dict(zip((model.key for model in models), read(catalogue.label, record_class.load_many, criteria)))


def _rebuilder(record_class, records):
    """A subclass of the catalogue class that rebuilds every document class from its record.

    It keeps the catalogue class's name, so its engine reads the same collection. Its runtime
    step serves only field classes of modules already loaded whose names the naming policy lets
    through (a list field's item class is found there); it imports nothing and finds no document
    class.
    """
    def load_class_from_runtime(cls, module_name, class_name):
        if refusal(module_name) is not None:
            return None
        found = getattr(sys.modules.get(module_name), class_name, None)
        return found if isinstance(found, type) and issubclass(found, BaseField) else None

    # Each model is rebuilt once, from the record read with the others; any other load is the store's.
    def load(cls, **criteria):
        key = criteria.get("domain_name"), criteria.get("model_name")
        if set(criteria) == {"domain_name", "model_name"} and records.get(key) is not None:
            return records.pop(key)
        return super(rebuilder, cls).load(**criteria)

    namespace = {
        "__module__": record_class.__module__,
        "__qualname__": record_class.__qualname__,
        "_model_library": {},
        "load_class_from_runtime": classmethod(load_class_from_runtime),
        "load": classmethod(load),
    }
    rebuilder = type(record_class)(record_class.__name__, (record_class,), namespace)
    return rebuilder
