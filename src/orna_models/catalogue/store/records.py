"""The stored records of a catalogue: the tree a record reaches, read in batches where the engine
can, what a catalogue holds, and records saved together.
"""
from dataclasses import dataclass, field

from orna_engine import Document

from ..errors import CatalogueError, store_failure
from ..model.description import record_description
from ..model.live import dump_order
from .access import read


@dataclass(frozen=True)
class Missing:
    """A stored field that holds a class with no stored record to rebuild it from.

    Neither its holder's domain holds the class nor does exactly one record of that class and
    module exist under any domain (the lookup of the rebuild).
    """

    holder: str
    field: str
    domain: str
    name: str


@dataclass
class StoredTree:
    models: list
    missing: list = field(default_factory=list)


class StoredRecords:
    """The stored records of one catalogue, each loaded and described at most once."""

    def __init__(self, catalogue, shared=None):
        self.catalogue = catalogue
        self.shared = {} if shared is None else shared
        self._loaded = {}
        self._read = {}  # records read ahead and not described yet, by key

    def get(self, domain, name, known=None):
        """The description of the record stored under (domain, name), or None.

        When it equals `known` (the live description of the same key), `known` itself is kept,
        so what is computed from it, its fingerprint, is computed once.
        """
        key = domain, name
        if key not in self._loaded:
            if key in self._read:
                record = self._read[key]
            else:
                record_class = self.catalogue.record_class
                record = read(self.catalogue.label, record_class.load, domain_name=domain, model_name=name)
            # A damaged record fails where it is asked for, read ahead or not.
            self._loaded[key] = record_description(record, self.shared) if record else None
            self._read.pop(key, None)
        if known is not None and self._loaded[key] is not known and self._loaded[key] == known:
            self._loaded[key] = known
        return self._loaded[key]

    def preload(self, keys):
        """Loads the records of the (domain, name) keys not loaded yet, in one call where the store can.

        Only where the record class loads through the engine's own `load`: one that replaces it
        sees each record loaded by it, one call a record, as `get` does.
        """
        record_class = self.catalogue.record_class
        wanted = list(dict.fromkeys(key for key in keys if key not in self._loaded and key not in self._read))
        if not wanted or not loads_in_batches(record_class):
            return
        criteria = [{"domain_name": domain, "model_name": name} for domain, name in wanted]
        self._read.update(zip(wanted, read(self.catalogue.label, record_class.load_many, criteria)))

    def held(self, holder, item):
        """The description of the stored record that rebuilds the class `item` of `holder` holds.

        As the rebuild finds it: under the holder's domain; else, for a class that declares a
        domain of its own, the one record of that class and module under any domain. None when
        neither gives exactly one.
        """
        found = self.get(holder.domain, item.held_class())
        return found if found is not None else self._in_any_domain(_held_module(item), item.held_class())

    def _in_any_domain(self, module, name):
        record_class = self.catalogue.record_class
        if not isinstance(module, str) or not callable(getattr(record_class, "find", None)):
            return None
        try:
            records = read(self.catalogue.label, record_class.find, model_name=name, model_module=module)
        except NotImplementedError:
            return None
        if len(records) != 1:
            return None
        key = records[0].domain_name, records[0].model_name
        if key not in self._loaded:
            self._loaded[key] = record_description(records[0], self.shared)
        return self._loaded[key]

    def tree(self, domain, name):
        """The stored record of (domain, name) and every stored record its fields reach.

        In the order `dump_models` gives: the classes a field holds before the class that holds
        them, fields in order, each class name once; held classes are found as the rebuild finds
        them (see `held`).
        """
        root = self.get(domain, name)
        if root is None:
            raise CatalogueError(f"no stored model {domain}/{name} in {self.catalogue.label}")
        self._read_ahead(root)
        result = StoredTree([])

        def child_of(model, item):
            child = self.held(model, item)
            if child is None:
                result.missing.append(Missing(model.name, item.name, model.domain, item.held_class()))
            return child

        result.models = dump_order(root, lambda model: model.fields, child_of)
        return result

    def _read_ahead(self, root):
        """The records that `root`'s tree holds under its holders' domains, one call a level.

        A record names the classes it holds only in its fields, so a level is known once the
        level above it has been read.
        """
        if not loads_in_batches(self.catalogue.record_class):
            return
        level, seen = [root], set()
        while level:
            keys = [(model.domain, item.held_class()) for model in level for item in model.fields
                    if item.held_class() is not None]
            keys = [key for key in keys if key not in seen]
            seen.update(keys)
            self.preload(keys)
            level = [model for model in map(self._described, dict.fromkeys(keys)) if model is not None]

    def _described(self, key):
        """The description of a record read ahead; None for a damaged one, left to fail in its place."""
        if key not in self._loaded and key not in self._read:
            return None
        try:
            return self.get(*key)
        except CatalogueError:
            return None

    def all(self, domain=None):
        """Descriptions of every stored model (of one domain, when given), by domain and name."""
        record_class = self.catalogue.record_class
        if not callable(getattr(record_class, "find", None)):
            raise NotImplementedError
        criteria = {} if domain is None else {"domain_name": domain}
        records = read(self.catalogue.label, record_class.find, **criteria)
        models = [record_description(record, self.shared) for record in records]
        for model in models:
            if not all(isinstance(name, str) for name in model.key):
                raise CatalogueError(
                    f"cannot list {self.catalogue.label}: the record of domain {model.domain!r}, model"
                    f" {model.name!r} is damaged: its domain and model names are not both texts"
                )
        return sorted(models, key=lambda model: model.key)


def loads_in_batches(record_class):
    """Whether the record class loads through the engine's own `load`, on an engine that reads
    several records in one call."""
    load = getattr(getattr(record_class, "load", None), "__func__", None)
    engine = getattr(record_class, "_engine", None)
    return (callable(getattr(record_class, "load_many", None)) and callable(getattr(engine, "load_many", None))
            and load is getattr(Document.load, "__func__", None))


def transaction_storing(catalogue, path):
    """A transaction of the catalogue's engine, begun, to store what `path` holds as one; a
    CatalogueError when the engine has none."""
    engine = getattr(catalogue.record_class, "_engine", None)
    transaction = getattr(engine, "transaction", None)
    if not callable(transaction):
        name = getattr(engine, "__name__", type(engine).__name__)
        raise CatalogueError(f"the engine {name} of {catalogue.label} cannot store several records as one"
                             f" (it has no transaction()): nothing of {path} was stored")
    return transaction()  # a store that refuses every write says so in its own words


def _held_module(item):
    """The module of the class reference a field holds, or None."""
    reference = item.params.get("document_type") if isinstance(item.params, dict) else None
    return reference.get("module") if isinstance(reference, dict) else None


def require_domain(catalogue, domain, new, known=False, hint="give --new for the first publish into a new domain"):
    """Raises CatalogueError when the catalogue holds no record of `domain`, unless `new`.

    `known` says the caller has already seen one (a stored record or a history head of it);
    `hint` is what the message offers to do instead.
    """
    if new or known:
        return
    try:
        held = read(catalogue.label, catalogue.record_class.find, domain_name=domain)
    except NotImplementedError:
        return  # an engine that cannot search: the domain cannot be told missing
    if not held:
        raise CatalogueError(not_held(catalogue, domain, hint))


def not_held(catalogue, domain, what):
    """The message that the catalogue holds no model of `domain`, with what it holds and `what` to do."""
    return f"{catalogue.label} holds no model of the domain {domain} ({held_text(catalogue)}); {what}"


def held_text(catalogue):
    """What a catalogue holds, for a message about a name it lacks: the domains of its records."""
    try:
        records = read(catalogue.label, catalogue.record_class.find)
    except NotImplementedError:
        return "its engine cannot list the domains it holds"
    domains = sorted({str(record.domain_name) for record in records})
    return f"it holds the domains {', '.join(domains)}" if domains else "it holds no model"


def save_together(records, catalogue, path):
    """Saves every record as `upsert_models` does (identifier, then save), in one transaction."""
    block = transaction_storing(catalogue, path)
    with store_failure(f"store {path} in {catalogue.label}"), block:
        for record in records:
            record._id = record.calculate_id()
            record.save()
