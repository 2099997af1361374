"""The ledger of use, kept beside the records and their history on the catalogue's own engine.

One collection named after the catalogue's collection C, `C.ledger`, holds one document a use:
keyed by (service, env, role, domain, model, version), with the domain and the model at the top,
where the file's engine indexes them, so the uses of one model (or of a domain) are one read. A
write of several uses is one transaction that reads the documents of their keys and saves each
merged (see `model.ledger.merged`), so processes that record the same use at once lose nothing.
"""
import json

from ..errors import CatalogueError
from ..model.ledger import CURRENT, ROLES, Use, is_version, merged, time_of, time_text
from .access import Catalogue, read
from .address import redact
from .history import Store


class Ledger:
    """The ledger collection of one catalogue."""

    def __init__(self, catalogue):
        self.catalogue = catalogue
        self.engine = catalogue.record_class._engine
        self.collection = f"{catalogue.record_class.get_collection_name(self.engine)}.ledger"

    def uses_of(self, domain, model=None):
        """Every recorded use of a model (or of every model of a domain, for None): one read."""
        criteria = {"domain": domain} if model is None else {"domain": domain, "model": model}
        return [_use(document, self.catalogue.label)
                for document in read(self.catalogue.label, self.engine.find, self.collection, criteria)]

    def add(self, uses):
        """Records the uses, each merged with the one stored under its key; the caller holds the transaction."""
        uses = list(uses)
        keys = [_id(use) for use in uses]
        for key, use, document in zip(keys, uses, self._documents(keys)):
            stored = None if document is None else _use(document, self.catalogue.label)
            self.engine.save(self.collection, key, _document(key, merged(stored, use)))

    def _documents(self, keys):
        criteria = [{"key": key} for key in keys]
        batch = getattr(self.engine, "load_many", None)
        if callable(batch):
            return read(self.catalogue.label, batch, self.collection, criteria) if criteria else []
        return [read(self.catalogue.label, self.engine.load, self.collection, item) for item in criteria]


def catalogue_of(record_class):
    """The catalogue whose records are those of `record_class`, named by its engine's file or server."""
    engine = record_class._engine
    collection = record_class.get_collection_name(engine)
    where = getattr(engine, "path", None) or getattr(engine, "dsn", None)
    label = redact(where) if isinstance(where, str) else f"{record_class.__name__} ({engine.__name__})"
    return Catalogue(label, record_class, collection)


def record(catalogue, uses):
    """Records the uses in one transaction of the catalogue's engine."""
    store = Store(catalogue)
    with store.transaction():
        Ledger(catalogue).add(uses)


def versions_of(store, wanted):
    """{(domain, model, fingerprint): version} for the (domain, model, fingerprint) triples wanted.

    A content is the version of the head of its model when the head holds it, else the latest
    version that holds it (a record restored or left behind by a later publish), else CURRENT: a
    stored record no version holds. The heads are one read a domain; the versions of a model are
    read only when its head does not hold the content.
    """
    wanted = list(wanted)
    heads = store.heads_of({domain for domain, _, _ in wanted})
    found, series = {}, {}
    for domain, model, fingerprint in wanted:
        head = heads.get((domain, model))
        if head is not None and head.fingerprint == fingerprint:
            found[domain, model, fingerprint] = head.number
            continue
        if head is not None and (domain, model) not in series:
            series[domain, model] = store.entries(domain, model)
        numbers = [entry.version.number for entry in series.get((domain, model), ())
                   if entry.version.fingerprint == fingerprint]
        found[domain, model, fingerprint] = max(numbers, default=CURRENT)
    return found


def _id(use):
    return json.dumps([use.service, use.env, use.role, use.domain, use.model, use.version])


def _document(key, use):
    return {"key": key, "domain": use.domain, "model": use.model, "use": {
        "service": use.service, "env": use.env, "role": use.role, "version": use.version,
        "first_seen": time_text(use.first_seen), "last_seen": time_text(use.last_seen), "hosts": list(use.hosts),
    }}


_TEXTS = ("service", "env", "role")


def _use(document, label):
    """The use a stored document holds, checked entry by entry; CatalogueError naming it otherwise."""
    inner = document.get("use") if isinstance(document, dict) else None
    try:
        if not (isinstance(inner, dict) and all(isinstance(inner.get(name), str) for name in _TEXTS)
                and isinstance(document.get("domain"), str) and isinstance(document.get("model"), str)
                and inner["role"] in ROLES and is_version(inner.get("version"))
                and isinstance(inner.get("hosts"), list) and all(isinstance(host, str) for host in inner["hosts"])):
            raise ValueError("damaged entries")
        use = Use(inner["service"], inner["role"], inner["env"], document["domain"], document["model"],
                  inner["version"], time_of(inner.get("first_seen")), time_of(inner.get("last_seen")),
                  tuple(sorted(set(inner["hosts"]))))
    except ValueError:
        name = repr(document.get("_id")) if isinstance(document, dict) else "not a document"
        raise CatalogueError(f"a damaged ledger record in {label}: {name}") from None
    if document.get("key") != _id(use):
        raise CatalogueError(f"a damaged ledger record in {label}: {document.get('_id')!r}")
    return use
