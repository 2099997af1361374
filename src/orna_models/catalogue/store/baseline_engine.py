"""A read-only engine over the documents of a baseline file: the file as a catalogue.

The file's documents are held in memory with the same collections as the catalogue it was
exported from, written by the same code that writes them into a store: so every reading command
answers as it does against that catalogue, and every write is refused in one line (ReadOnly).
"""
import contextlib
import dataclasses
import marshal

from ..errors import CatalogueError, ReadOnly
from ..formats.baseline_file import read_baseline
from .access import Catalogue, record_class
from .history import Store


def open_baseline(path, collection=None, data=None, writable=False):
    """The read-only catalogue a baseline file holds (`collection`, when given, must be its own).

    With `data`, the file's bytes read elsewhere (from a git ref), `path` only names them. A
    `writable` catalogue takes writes into memory, as a scratch copy of the file that nothing saves.
    """
    engine = type("BaselineEngine", (_Engine,), {"_documents": _Documents(), "_label": path})
    baseline = read_baseline(path, lambda name: record_class(engine, name), data=data)
    if collection is not None and collection != baseline.collection:
        raise CatalogueError(f"{path} holds no model catalogue (its catalogues: {baseline.collection})")
    catalogue = Catalogue(path, record_class(engine, baseline.collection), baseline.collection)
    store(baseline, catalogue)
    engine._filled = not writable
    return catalogue


def store(baseline, catalogue):
    """Saves what a baseline holds into a catalogue, as publish and mode write it; the caller holds
    the transaction where the engine has one."""
    history = Store(catalogue)
    for record in baseline.records:
        record._id = record.calculate_id()
        record.save()
    # The latest version of each model carries the fingerprint of what its head sums up.
    digests = {(head.domain, head.model, head.number): head.digest for head in baseline.heads}
    history.require_new(baseline.entries)
    for entry in baseline.entries:
        digest = digests.get((entry.domain, entry.name, entry.version.number))
        history.save_version(entry if digest is None else dataclasses.replace(entry, digest=digest))
    for head in baseline.heads:
        history.save_head(head)
    for domain, model, mode in baseline.modes:
        history.write_mode(domain, model, mode)
    for change in baseline.mode_changes:
        history.write_mode_change(change)
    for retirement in baseline.retirements:
        history.write_retirement(retirement)


class _Documents:
    """The documents of a baseline's engine by collection, and an index of their scalar entries."""

    def __init__(self):
        self.collections = {}  # name -> {identifier: document}, in first-save order
        self.places = {}  # name -> {identifier: its place in first-save order}
        self.index = {}  # (collection, entry, value) -> identifiers of the documents that hold it

    def save(self, collection, doc_id, document):
        documents = self.collections.setdefault(collection, {})
        places = self.places.setdefault(collection, {})
        if doc_id in documents:
            for key in _index_keys(collection, marshal.loads(documents[doc_id])):
                self.index[key].discard(doc_id)
        places.setdefault(doc_id, len(places))  # a replaced document keeps its place
        # Kept as marshal bytes made here, which never leave the process: each load gets a copy of
        # its own, as from a store, so a record loaded and changed changes nothing here.
        documents[doc_id] = marshal.dumps(document)
        for key in _index_keys(collection, document):
            self.index.setdefault(key, set()).add(doc_id)

    def find(self, collection, criteria):
        documents = self.collections.get(collection, {})
        indexed = [self.index.get((collection, name, value), set())
                   for name, value in criteria.items() if type(value) in _SCALARS]
        if indexed:
            fewest = sorted(min(indexed, key=len), key=self.places[collection].__getitem__) if documents else []
            matching = [documents[doc_id] for doc_id in fewest]
        else:
            matching = list(documents.values())
        return [document for document in map(marshal.loads, matching)
                if all(name in document and document[name] == value for name, value in criteria.items())]


_SCALARS = (str, int, float, bool, type(None))


def _index_keys(collection, document):
    return [(collection, name, value) for name, value in document.items() if type(value) in _SCALARS]


class _Engine:
    """An engine that holds the documents of one baseline file, read only once they are stored.

    Used as a class, a subclass for each file (`open_baseline`), as the engines are.
    """

    _documents = None
    _label = None
    _filled = False

    @classmethod
    def save(cls, collection, doc_id, data):
        cls._refuse()
        cls._documents.save(collection, doc_id, {"_id": doc_id, **data})

    @classmethod
    def load(cls, collection, criteria):
        return next(iter(cls.find(collection, criteria)), None)

    @classmethod
    def find(cls, collection, criteria):
        return cls._documents.find(collection, criteria)

    @classmethod
    def collections(cls):
        return [name for name, documents in cls._documents.collections.items() if documents]

    @classmethod
    def clear(cls):
        cls._refuse()
        cls._documents = _Documents()

    @classmethod
    def transaction(cls):
        # While the file's documents are stored, nothing else can see them: no block is needed.
        cls._refuse()
        return contextlib.nullcontext()

    @classmethod
    def _refuse(cls):
        if cls._filled:
            raise ReadOnly(f"{cls._label} is a baseline file, read only: the reading commands and --dry-run take"
                           f" it; to write, import it into a catalogue (import {cls._label} --catalogue C --new)")
