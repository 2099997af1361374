"""Document classes, their metaclass, the fields that hold lists and documents,
an in-memory storage engine, one that keeps records in an SQLite file and one
that keeps them in a PostgreSQL database.

A document class declares its fields as class attributes holding field
objects, which stay there; a record keeps its values in `_data` and exposes
them as attributes of the same names.
"""

import contextlib
import os
import threading

from orna_fields import BaseField

from .postgres_engine import PostgresEngine
from .sqlite_engine import SqliteEngine
from .storage import DamagedRecord, StorageError, check_owner

__all__ = [
    "MetaDocument", "RamEngine", "SqliteEngine", "StorageError", "DamagedRecord", "Base", "BaseDocument", "Document",
    "EmbeddedDocument", "EmbeddedDocumentField", "ListField", "ExternalField", "ListRuntime", "PostgresEngine",
]


class ListRuntime(list):
    """Value of a list field in a loaded record."""


def _split_points(ids, parts):
    """The last identifier of each of `parts` runs of sorted `ids` but the last run, as SQL's ntile makes them."""
    size, larger = divmod(len(ids), parts)
    points, end = [], 0
    for part in range(min(parts, len(ids)) - 1):
        end += size + (part < larger)
        points.append(ids[end - 1])
    return points


class RamEngine:
    """Process-wide in-memory storage: collection name -> {id: stored document}.

    Used as a class, never instantiated, so every document class that names it
    shares the one store. Writers run one at a time; the saves of a transaction
    wait in the thread's own pending store and reach the shared one together.
    """

    _collections = {}
    # The store lives in this process: no other process writes it.
    concurrent_writers = False
    # Held by every write, and by a transaction from its start to its end.
    _writing = threading.RLock()
    # Guards the shared store while a read copies what it needs or a write changes it.
    _guard = threading.Lock()
    _pending = threading.local()

    @classmethod
    @contextlib.contextmanager
    def transaction(cls, shared=False):
        """All saves of this thread inside the block land together at its end, or none if it raises.

        Writers here run one at a time: a `shared` transaction is a plain one.
        """
        if RamEngine._open() is not None:
            yield  # joins the outer transaction
            return
        with RamEngine._writing:
            RamEngine._pending.changes = pending = _Pending()
            try:
                yield
            finally:
                RamEngine._pending.changes = None
            check_owner(pending.owner, "RamEngine")
            with RamEngine._guard:
                pending.apply(RamEngine._collections)
        RamEngine._wrote()

    @classmethod
    @contextlib.contextmanager
    def snapshot(cls):
        """The reads of this thread inside the block see the store as it was at the first of them.

        The first read copies the collections (not their documents, which a save replaces and
        never changes) under the guard; the others read that copy. Inside a transaction (or
        another snapshot) it joins that one. A write of this thread inside it ends the copy; the
        next read makes a new one, which holds the write.
        """
        if RamEngine._open() is not None or RamEngine._view() is not None:
            yield  # the reads are already of one state
            return
        RamEngine._pending.view = view = _View()
        try:
            yield
        finally:
            if RamEngine._pending.view is view:
                RamEngine._pending.view = None

    @staticmethod
    def _open():
        """This thread's open transaction, or None; one begun before a fork is the parent's, not this process's."""
        pending = getattr(RamEngine._pending, "changes", None)
        return pending if pending is not None and pending.owner == os.getpid() else None

    @staticmethod
    def _view():
        return getattr(RamEngine._pending, "view", None)

    @staticmethod
    def _wrote():
        view = RamEngine._view()
        if view is not None:
            view.collections = None

    @staticmethod
    def _stored():
        """The shared store as this thread reads it: its snapshot's copy, or the store itself under the guard."""
        view = RamEngine._view()
        if view is None:
            return RamEngine._collections
        if view.collections is None:
            with RamEngine._guard:
                view.collections = {name: dict(documents) for name, documents in RamEngine._collections.items()}
        return view.collections

    @classmethod
    def save(cls, collection, doc_id, data):
        document = {"_id": doc_id, **data}
        pending = RamEngine._open()
        if pending is not None:
            pending.save(collection, doc_id, document)
            return
        with RamEngine._writing, RamEngine._guard:
            RamEngine._collections.setdefault(collection, {})[doc_id] = document
        RamEngine._wrote()

    @classmethod
    def load(cls, collection, criteria):
        """First stored document whose entries equal all the criteria, or None."""
        return next(iter(cls.find(collection, criteria)), None)

    @classmethod
    def load_many(cls, collection, criteria_list):
        """For each criteria of the list, in its order, what `load` gives for it, read at one moment."""
        with RamEngine._guard:
            documents = dict(RamEngine._collections.get(collection, {}))
        pending = RamEngine._open()
        if pending is not None:
            documents = pending.view(collection, documents)
        return [
            next((data for data in documents.values()
                  if all(name in data and data[name] == value for name, value in criteria.items())), None)
            for criteria in criteria_list
        ]

    @classmethod
    def find(cls, collection, criteria):
        """Every stored document whose entries equal all the criteria, in first-save order."""
        pending = RamEngine._open()
        stored = RamEngine._collections if pending is not None else RamEngine._stored()
        with RamEngine._guard:
            documents = dict(stored.get(collection, {}))
        if pending is not None:
            documents = pending.view(collection, documents)
        return [
            data for data in documents.values()
            if all(name in data and data[name] == value for name, value in criteria.items())
        ]

    @classmethod
    def scan(cls, collection, batch=1000, damaged=None):
        """Every stored document of `collection` in first-save order; `batch` is the engine's read size.

        The store is in memory already: the scan goes over a copy of the collection's entries. It
        holds the documents saved, never a row to decode, so `damaged` is never called.
        """
        yield from cls.find(collection, {})

    @classmethod
    def scan_by_id(cls, collection, batch=1000, after=None, upto=None, damaged=None):
        """The documents of `collection` in the order of their identifiers, from the first after `after`
        up to `upto` and including it (to the last when None).

        Read as `find` reads, from the transaction's own view inside one: a resumed scan starts
        where the last one stopped. `batch` and `damaged` are taken as `scan` takes them.
        """
        documents = {document["_id"]: document for document in cls.find(collection, {})}
        for doc_id in sorted(doc_id for doc_id in documents
                             if (after is None or doc_id > after) and (upto is None or doc_id <= upto)):
            yield documents[doc_id]

    @classmethod
    def split_ids(cls, collection, parts):
        """At most `parts` - 1 identifiers, ascending, each the last of a part of the collection in
        identifier order, the parts of sizes differing by one at most."""
        ids = sorted(document["_id"] for document in cls.find(collection, {}))
        return _split_points(ids, parts)

    @classmethod
    def load_ids(cls, collection, doc_ids):
        """For each identifier, in its order, the document stored under it now, or None."""
        documents = {document["_id"]: document for document in cls.find(collection, {})}
        return [documents.get(doc_id) for doc_id in doc_ids]

    @classmethod
    def save_many(cls, collection, documents):
        """Saves each (doc_id, data) pair as `save` does, all of them in one transaction."""
        with cls.transaction():
            for doc_id, data in documents:
                cls.save(collection, doc_id, data)

    @classmethod
    def remove(cls, collection, doc_id):
        """Removes the document stored under `doc_id`, if there is one."""
        pending = RamEngine._open()
        if pending is not None:
            pending.save(collection, doc_id, _REMOVED)
            return
        with RamEngine._writing, RamEngine._guard:
            RamEngine._collections.get(collection, {}).pop(doc_id, None)
        RamEngine._wrote()

    @classmethod
    def collections(cls):
        """Names of the collections that hold documents."""
        pending = RamEngine._open()
        stored = RamEngine._collections if pending is not None else RamEngine._stored()
        with RamEngine._guard:
            if pending is None:
                return [name for name, documents in stored.items() if documents]
            held = {name: dict(documents) for name, documents in stored.items()}
        return pending.names(held)

    @classmethod
    def clear(cls):
        pending = RamEngine._open()
        if pending is not None:
            pending.clear()
            return
        with RamEngine._writing, RamEngine._guard:
            RamEngine._collections.clear()
        RamEngine._wrote()


def _fork_child():
    # The threads that held the locks are not in the child, which starts with them free.
    RamEngine._writing, RamEngine._guard = threading.RLock(), threading.Lock()


# No fork copies the store halfway through a transaction's landing.
os.register_at_fork(
    before=lambda: RamEngine._guard.acquire(), after_in_parent=lambda: RamEngine._guard.release(),
    after_in_child=_fork_child,
)


# What a transaction's pending store holds in place of a document it removed.
_REMOVED = object()


class _Pending:
    """What a RamEngine transaction has written so far, kept apart from the shared store."""

    def __init__(self):
        self.owner = os.getpid()
        self.cleared = False
        self.saved = {}

    def save(self, collection, doc_id, document):
        self.saved.setdefault(collection, {})[doc_id] = document

    def clear(self):
        self.cleared, self.saved = True, {}

    def view(self, collection, documents):
        """The collection as it will be once the transaction lands."""
        view = {} if self.cleared else documents
        for doc_id, document in self.saved.get(collection, {}).items():
            if document is _REMOVED:
                view.pop(doc_id, None)
            else:
                view[doc_id] = document
        return view

    def names(self, collections):
        """The names of the collections that will hold documents once the transaction lands."""
        names = {} if self.cleared else {name: None for name in collections}
        names.update((name, None) for name in self.saved)
        return [name for name in names if self.view(name, collections.get(name, {}))]

    def apply(self, collections):
        if self.cleared:
            collections.clear()
        for collection, documents in self.saved.items():
            stored = collections.setdefault(collection, {})
            for doc_id, document in documents.items():
                if document is _REMOVED:
                    stored.pop(doc_id, None)
                else:
                    stored[doc_id] = document


class _View:
    """The copy of the shared store that a snapshot reads, made by its first read."""

    def __init__(self):
        self.collections = None


class MetaDocument(type):
    """Collects a document class's fields into `_fields`, inherited ones first.

    Only `__init__` is overridden: `type.__new__` then runs straight from the
    caller, so a class built by calling `MetaDocument(name, bases, namespace)`
    gets the caller's module as `__module__`.
    """

    def __init__(cls, name, bases, namespace):
        super().__init__(name, bases, namespace)
        fields = {}
        for klass in reversed(cls.__mro__):
            fields.update((key, value) for key, value in vars(klass).items() if isinstance(value, BaseField))
        cls._fields = fields


class Base(metaclass=MetaDocument):
    """Root of all document classes: records with field values as attributes."""

    def __init__(self, **values):
        fields = type(self)._fields
        unknown = [name for name in values if name not in fields]
        if unknown:
            raise TypeError(f"{type(self).__name__} has no field named {unknown[0]!r}")
        data = {name: values[name] if name in values else field.default_value() for name, field in fields.items()}
        object.__setattr__(self, "_data", data)

    # The field objects stay on the class, where object.__getattribute__ still
    # finds them; only the record's own attribute access goes to its values.
    def __getattribute__(self, name):
        if name in type(self)._fields:
            return object.__getattribute__(self, "_data")[name]
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        if name in type(self)._fields:
            self._data[name] = value
        else:
            object.__setattr__(self, name, value)

    def __dir__(self):
        fields = type(self)._fields
        return [*fields, *(name for name in object.__dir__(self) if name not in fields)]

    def __repr__(self):
        values = ", ".join(f"{name}={value!r}" for name, value in self._data.items())
        return f"{type(self).__name__}({values})"

    @classmethod
    def get_sample(cls):
        return cls(**{name: field.sample_value() for name, field in cls._fields.items()})

    @classmethod
    def from_data(cls, data):
        """A new record from stored (or display) data; entries that are no field are ignored."""
        return cls(**{name: field.from_storage(data[name]) for name, field in cls._fields.items() if name in data})

    def get_display_data(self):
        """Plain, picklable field values: embedded records become their display data."""
        fields = type(self)._fields
        return {name: fields[name].to_storage(value) for name, value in self._data.items()}


class BaseDocument(Base):
    """Records identified by their key fields and kept in a named collection."""

    @classmethod
    def get_collection_name(cls, engine):
        meta = getattr(cls, "_meta", None) or {}
        return meta.get("collection_name") or cls.__name__

    def calculate_id(self):
        """Identifier made from the `_key_fields` values only, so equal keys share one."""
        return repr(tuple(getattr(self, name) for name in getattr(type(self), "_key_fields", [])))


class Document(BaseDocument):
    """Stored record, saved and loaded through the class's `_engine`."""

    _engine = RamEngine
    _id = None

    def save(self):
        """Store a detached copy, replacing the stored record with the same `_id`."""
        if self._id is None:
            self._id = self.calculate_id()
        engine = type(self)._engine
        engine.save(self.get_collection_name(engine), self._id, self.get_display_data())

    @classmethod
    def load(cls, **criteria):
        """A new record rebuilt from the first stored one matching the criteria, or None."""
        engine = cls._engine
        data = engine.load(cls.get_collection_name(engine), criteria)
        return None if data is None else cls._from_stored(data)

    @classmethod
    def load_many(cls, criteria_list):
        """For each criteria dictionary of the list, in its order, what `load(**criteria)` gives.

        One engine call when the engine has `load_many`, else one `load` a criteria dictionary.
        """
        engine = cls._engine
        collection = cls.get_collection_name(engine)
        criteria_list = list(criteria_list)
        batch = getattr(engine, "load_many", None)
        if callable(batch):
            found = batch(collection, criteria_list)
        else:
            found = [engine.load(collection, criteria) for criteria in criteria_list]
        return [None if data is None else cls._from_stored(data) for data in found]

    @classmethod
    def find(cls, **criteria):
        """New records rebuilt from every stored one matching the criteria, in first-save order.

        Raises NotImplementedError when the class's engine cannot enumerate its documents.
        """
        engine = cls._engine
        if not hasattr(engine, "find"):
            raise NotImplementedError(f"the engine {engine.__name__} cannot enumerate its documents")
        return [cls._from_stored(data) for data in engine.find(cls.get_collection_name(engine), criteria)]

    @classmethod
    def _from_stored(cls, data):
        record = cls.from_data(data)
        record._id = data["_id"]
        return record


class EmbeddedDocument(BaseDocument):
    """Record stored only inside another record."""


class ListField(BaseField):
    """A list whose items are values of the item field `field`."""

    _blank = []

    def __init__(self, field=None, **params):
        super().__init__(field=field, field_class=None if field is None else type(field), **params)

    def to_storage(self, value):
        if self.field is None or not isinstance(value, (list, tuple)):
            return super().to_storage(value)
        return [self.field.to_storage(item) for item in value]

    def from_storage(self, value):
        if self.field is None or not isinstance(value, list):
            return super().from_storage(value)
        return ListRuntime(self.field.from_storage(item) for item in value)


class _DocumentTypeField(BaseField):
    """A field bound to a document class, kept as `document_type_class`."""

    def __init__(self, document_type=None, **params):
        super().__init__(document_type_class=document_type, **params)


class EmbeddedDocumentField(_DocumentTypeField):
    """One embedded record, stored as its display data."""

    def to_storage(self, value):
        return value.get_display_data() if isinstance(value, Base) else super().to_storage(value)

    def from_storage(self, value):
        if isinstance(value, dict):
            return self.document_type_class.from_data(value)
        return super().from_storage(value)


class ExternalField(_DocumentTypeField):
    """A reference to a stored record of another model, stored as its `_id`."""

    def to_storage(self, value):
        return value._id if isinstance(value, Base) else super().to_storage(value)

    def from_storage(self, value):
        return None if value is None else self.document_type_class.load(_id=value)
