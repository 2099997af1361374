"""A whole catalogue in one text file: a baseline that needs no database.

`export --all` writes every record of a catalogue, every published version (its time, origin,
lineage, waivers and the versions of the classes it held) and every mode into one canonical
JSON file, laid out for review: each model on lines of its own (a line a field), each version
and each mode on one line, and the records of a list apart by a line holding only a comma, so
a change adds, removes or alters the lines of what changed and never touches a neighbour's.

Given as a catalogue, the file is read whole, checked like an imported file (its text, its
layout against `file_format.BASELINE_SCHEMA`, every record against its fingerprint), and held
in a read-only in-memory engine with the same collections and documents as the catalogue it was
exported from, written by the same code that writes them into a store: so every reading command
answers as it does against that catalogue, and every write is refused in one line. Imported into
a new catalogue, the same documents are stored in one transaction of its engine.
"""
import contextlib
import dataclasses
import json
import marshal
import re
from dataclasses import asdict, dataclass

from orna_models.model import DataModel

from .canonical import NotCanonical, canonical_text, encodable, sha256
from .description import require_readable
from .export import model_lines
from .file_format import (BASELINE_NAME, BASELINE_NESTING_LIMIT, BASELINE_VERSION, FORMAT_NAME,
                          baseline_layout_error, where)
from .history import Entry, Head, ModeChange, Store, Version
from .import_file import built_records, checked_records, read_json
from .source import Catalogue, CatalogueError, read
from .summary import SUMMARISED_FROM, summarise
from .summary import row as summary_row
from .trees import StoredRecords

# How much of a file is read to tell what it is.
_PEEK = 256
# A baseline file starts with its format name, as export writes it; an exported tree starts
# with the name of its own format.
_BASELINE_START = re.compile(rb'\A\s*\{\s*"format"\s*:\s*"' + re.escape(BASELINE_NAME.encode()) + rb'"')


def is_json_text(path):
    """True when the file at `path` starts as JSON text does: a baseline file (or a damaged one, or
    an exported tree), never a database file, which starts otherwise."""
    return _start(path).lstrip(b" \t\r\n").startswith(b"{")


def is_baseline(path):
    """True when the file at `path` starts as a baseline file does (its format name first)."""
    return bool(_BASELINE_START.match(_start(path)))


def _start(path):
    try:
        with open(path, "rb") as file:
            return file.read(_PEEK)
    except OSError:
        return b""


class ReadOnly(CatalogueError):
    """A write into a catalogue held by a baseline file."""


# ---- reading ----


@dataclass(frozen=True)
class Baseline:
    """What a checked baseline file holds, ready to be stored."""

    collection: str
    records: list  # DataModel records of `record_class`, checked against their fingerprints
    entries: list  # history.Entry of every version
    heads: list  # history.Head of every model with history
    modes: list  # (domain, model or "", mode)
    mode_changes: list  # history.ModeChange of every recorded change of a mode


def read_baseline(path, record_class, proven=False):
    """The checked contents of the baseline file at `path`, its records made by `record_class(collection)`.

    With `proven`, the records are also described and must describe exactly the file's models, as
    an import proves (a file that export wrote always passes; reading it as a catalogue spares
    the work, as the commands describe every record they read).
    """
    document = read_json(path, BASELINE_NESTING_LIMIT)
    _check_layout(document, path)
    build = checked_records if proven else lambda *args: (built_records(*args), None)
    records, _ = build(document["models"], record_class(document["collection"]), path)
    entries = [_entry(item, path) for item in document["versions"]]
    modes = [(item["domain"], item["model"], item["mode"]) for item in document["modes"]]
    if len(set((domain, model) for domain, model, _ in modes)) != len(modes):
        raise CatalogueError(f"{path}: a mode is set twice for the same domain or model")
    changes = [ModeChange(**item) for item in document["mode_changes"]]
    return Baseline(document["collection"], records, entries, _heads(entries, path), modes, changes)


def _check_layout(document, path):
    found = document.get("format") if isinstance(document, dict) else None
    if found == FORMAT_NAME:
        raise CatalogueError(f"{path} holds one exported tree, not a whole catalogue: export --all writes one")
    if found != BASELINE_NAME:
        raise CatalogueError(f"{path} is neither a catalogue file nor an {BASELINE_NAME} file")
    if document.get("version") != BASELINE_VERSION:
        raise CatalogueError(f"{path} has version {document.get('version')!r}; this reads version {BASELINE_VERSION}")
    error = baseline_layout_error(document)
    if error is not None:
        place, message = error
        raise CatalogueError(f"{path}: {where(place) or 'the document'}: {message}")


def _entry(item, path):
    """The history entry of one version line; its model's text is checked again whenever it is read."""
    content = dict(item["content"])
    fingerprint = content.pop("fingerprint")
    label = f"{path}: version {item['number']} of {_shown(item['domain'])}/{_shown(item['model'])}"
    try:
        text = canonical_text(content)
    except NotCanonical as error:
        raise CatalogueError(f"{label}: {error}") from None
    if sha256(text) != fingerprint:
        raise CatalogueError(f"{label}: the fingerprint does not match its content")
    held = {name: [domain, number] for name, domain, number in item["held"]}
    if len(held) != len(item["held"]):
        raise CatalogueError(f"{label}: a held class is listed twice")
    version = Version(
        number=item["number"], fingerprint=fingerprint, model=content, tree_fingerprint=item["tree_fingerprint"],
        time=item["time"], origin={"user": item["user"], "host": item["host"], "message": item["message"]},
        lineage=item["lineage"], waived=list(item["waived"]), reason=item["reason"], restores=item["restores"],
        on_data=item.get("on_data"),
    )
    return Entry(item["domain"], item["model"], version, held)


def _heads(entries, path):
    """The head of each model's history, as the publishes that wrote its versions left it."""
    series = {}
    for entry in entries:
        series.setdefault((entry.domain, entry.name), []).append(entry)
    heads = []
    for (domain, name), found in sorted(series.items()):
        found.sort(key=lambda entry: entry.version.number)
        label = f"{path}: the history of {_shown(domain)}/{_shown(name)}"
        if [entry.version.number for entry in found] != list(range(1, len(found) + 1)):
            raise CatalogueError(f"{label} has gaps or a version twice")
        if any(later.version.lineage < earlier.version.lineage for earlier, later in zip(found, found[1:])):
            raise CatalogueError(f"{label} goes back to an earlier lineage")
        heads.append(_head(domain, name, found))
    return heads


def _head(domain, name, found):
    """Latest number and content, and the latest version of each content of the current lineage
    with their summary, from the entries of a model's versions in order."""
    latest = found[-1].version
    contents = {}
    for entry in found:
        if entry.version.lineage == latest.lineage:
            contents.pop(entry.version.fingerprint, None)
            contents[entry.version.fingerprint] = entry
    summary = summarise([summary_row(entry.version.number, entry.version.fingerprint, entry.version.model,
                                     entry.held) for entry in contents.values()]
                        ) if len(contents) >= SUMMARISED_FROM else None
    pairs = () if summary is not None else tuple(
        (entry.version.number, fingerprint) for fingerprint, entry in contents.items())
    return Head(domain, name, latest.number, latest.fingerprint, latest.lineage, pairs, summary)


def _shown(name):
    return name if name.isprintable() else ascii(name)


# ---- the file as a catalogue ----


def open_baseline(path, collection=None):
    """The read-only catalogue a baseline file holds (`collection`, when given, must be its own)."""
    engine = type("BaselineEngine", (_Engine,), {"_documents": _Documents(), "_label": path})
    baseline = read_baseline(path, lambda name: _record_class(engine, name))
    if collection is not None and collection != baseline.collection:
        raise CatalogueError(f"{path} holds no model catalogue (its catalogues: {baseline.collection})")
    catalogue = Catalogue(path, _record_class(engine, baseline.collection), baseline.collection)
    store(baseline, catalogue)
    engine._filled = True
    return catalogue


def _record_class(engine, collection):
    # A class of any name reads the collection it is told to (the engines read `_meta`).
    return type(DataModel)("Catalogue", (DataModel,), {
        "__module__": __name__, "_engine": engine, "_meta": {"collection_name": collection}})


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


# ---- import into a new catalogue ----


@dataclass(frozen=True)
class RestoreReport:
    catalogue: str
    models: int
    versions: int
    modes: int

    def as_json(self):
        return {"catalogue": self.catalogue, "models": self.models, "versions": self.versions, "modes": self.modes}


def import_baseline(path, catalogue):
    """Stores the whole catalogue of a baseline file in `catalogue`, which must hold none yet.

    Everything is checked first, then stored in one transaction of the catalogue's engine.
    """
    baseline = read_baseline(path, lambda name: catalogue.record_class, proven=True)
    engine = catalogue.record_class._engine
    transaction = getattr(engine, "transaction", None)
    if not callable(transaction):
        raise CatalogueError(f"the engine {getattr(engine, '__name__', engine)} of {catalogue.label} cannot store"
                             f" several records as one (it has no transaction()): nothing of {path} was stored")
    block = transaction()
    try:
        with block:
            _require_empty(catalogue)
            store(baseline, catalogue)
    except CatalogueError:
        raise
    except Exception as error:  # the store's own failures: a full disk, a lost server, a refused value
        message = " ".join(f"{type(error).__name__}: {error}".split())
        raise CatalogueError(f"cannot store {path} in {catalogue.label}: {message}; nothing was stored") from None
    return RestoreReport(catalogue.label, len(baseline.records), len(baseline.entries), len(baseline.modes))


def _require_empty(catalogue):
    history = Store(catalogue)
    for collection in (catalogue.collection, history.versions, history.heads, history.modes, history.mode_changes):
        if read(catalogue.label, history.engine.load, collection, {}) is not None:
            raise CatalogueError(f"{catalogue.label} already holds a catalogue in {catalogue.collection}:"
                                 " a baseline file is imported into a new one only; nothing was stored")


# ---- export ----


def baseline_text(catalogue):
    """The baseline file of a whole catalogue: the same catalogue gives the same bytes.

    Raises NotCanonical for a catalogue the file cannot hold as it is (unreadable parameters).
    """
    try:
        models = StoredRecords(catalogue).all()
    except NotImplementedError:
        raise CatalogueError(f"the engine of {catalogue.label} cannot list its records") from None
    require_readable(models)
    history = Store(catalogue)
    entries = _stored_entries(history)
    document = {
        "format": BASELINE_NAME, "version": BASELINE_VERSION, "collection": catalogue.collection,
        "models": [{**model.content, "fingerprint": model.fingerprint} for model in models],
        "versions": [_version_json(entry) for entry in entries],
        "modes": [{"domain": domain, "model": model, "mode": mode} for domain, model, mode in _stored_modes(history)],
        "mode_changes": [asdict(change) for change in _stored_mode_changes(history)],
    }
    error = baseline_layout_error(document)
    if error is not None:
        place, message = error
        raise NotCanonical(f"{catalogue.label}: {where(place)}: {message}")
    head = [f"  {_text(key)}: {_text(document[key])}," for key in ("format", "version", "collection")]
    sections = [
        _section("models", [model_lines(model) for model in models], ","),
        _section("versions", [f"    {_text(item)}" for item in document["versions"]], ","),
        _section("modes", [f"    {_text(item)}" for item in document["modes"]], ","),
        _section("mode_changes", [f"    {_text(item)}" for item in document["mode_changes"]], ""),
    ]
    return encodable("{\n" + "\n".join(head + sections) + "\n}\n")


def _section(name, items, end):
    if not items:
        return f'  "{name}": []{end}'
    return f'  "{name}": [\n' + "\n    ,\n".join(items) + f"\n  ]{end}"


def _stored_entries(history):
    """Every version of every model with history, by domain, model and number; each head checked
    against the versions it sums up."""
    label = history.catalogue.label
    documents = read(label, history.engine.find, history.heads, {})
    domains = {document.get("domain") if isinstance(document, dict) else None for document in documents}
    if not all(isinstance(domain, str) for domain in domains):
        raise CatalogueError(f"a damaged history head record in {label}")
    entries = []
    for key, head in sorted(history.heads_of(domains).items()):
        found = history.entries(*key)
        rebuilt = _head(*key, found) if found else None
        if rebuilt is not None and head.summary is None:  # a head of pairs, as written before summaries
            rebuilt = dataclasses.replace(rebuilt, pairs=rebuilt.contents, summary=None)
        if rebuilt != head:
            raise CatalogueError(f"the history head of {_shown(key[0])}/{_shown(key[1])} in {label}"
                                 " disagrees with its versions")
        entries += found
    return entries


def _stored_mode_changes(history):
    """Every recorded change of a mode, by domain and then in the order they were made."""
    documents = read(history.catalogue.label, history.engine.find, history.mode_changes, {})
    domains = {document.get("domain") if isinstance(document, dict) else None for document in documents}
    if not all(isinstance(domain, str) for domain in domains):
        raise CatalogueError(f"a damaged mode change record in {history.catalogue.label}")
    return [change for domain in sorted(domains) for change in history.mode_changes_of(domain)]


def _stored_modes(history):
    documents = read(history.catalogue.label, history.engine.find, history.modes, {})
    domains = {document.get("domain") if isinstance(document, dict) else None for document in documents}
    if not all(isinstance(domain, str) for domain in domains):
        raise CatalogueError(f"a damaged mode record in {history.catalogue.label}")
    return [(domain, model, mode) for domain in sorted(domains)
            for model, mode in sorted(history.modes_of(domain).items())]


def _version_json(entry):
    version = entry.version
    return {
        "domain": entry.domain, "model": entry.name, "number": version.number, "time": version.time,
        "user": version.origin["user"], "host": version.origin["host"], "message": version.origin["message"],
        "lineage": version.lineage, "waived": list(version.waived), "reason": version.reason,
        "restores": version.restores, "tree_fingerprint": version.tree_fingerprint,
        "held": [[name, *pin] for name, pin in sorted(entry.held.items())],
        **({"on_data": version.on_data} if version.on_data is not None else {}),
        "content": {**version.model, "fingerprint": version.fingerprint},
    }


# One line, keys in the order the document was built.
_text = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode
