"""The records a migration run keeps in the data store it migrates, beside the documents.

They live where the documents do so that each batch writes its documents, its archive, its
failures and its checkpoint in one transaction of the one engine: a run killed anywhere has
either all of a batch or none of it, and resumes after the last batch that landed.

- `orna_migration.runs`: one document a run: its plan's fingerprint, its state, and for each
  collection of the plan the checkpoint (the last identifier done, whether the collection is
  done) and the counts (scanned, changed, failed);
- `orna_migration.archive`: one document for each batch of a collection that dropped or mapped
  values, or changed anything with `--keep-before`, holding one entry for each such document:
  where it was and where it went, the values taken out, and with `--keep-before` its previous
  state and the digest of what the run wrote, so a revert restores only what no one changed since;
- `orna_migration.failures`: one document for each document a run left as it was: its collection,
  identifier, the place in it and why;
- `orna_migration.parts`: for a run in several worker processes, one document for each part of a
  collection: its range of identifiers, its checkpoint and counts. Each worker writes only its
  part's, in its batch's transaction, so workers never share a record; the run's own record gets
  the sums once every part of the collection is done.

The identifiers of the archive and the failures begin with the run's, in the canonical text of
a list, so one run's records are read in identifier order from where they begin (an archive
record takes the identifier of its first document's). Everything read
back is checked before it is used: a damaged record is refused in one line.
"""
import json
import math
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..model.canonical import NotCanonical, canonical_text, sha256, to_json
from .access import read

RUNS, ARCHIVE, FAILURES = "orna_migration.runs", "orna_migration.archive", "orna_migration.failures"
PARTS = "orna_migration.parts"
STATES = ("running", "finished", "reverted")
# How many failures a report names of each collection; every one is stored.
NAMED = 20


@dataclass
class CollectionState:
    """The checkpoint and counts of one collection of a run."""

    collection: str
    last: object = None  # the identifier of the last document done, None before the first
    done: bool = False
    scanned: int = 0
    changed: int = 0
    failed: int = 0
    to: str = None  # where its documents go: the collection itself, or the one the plan moves them to
    upto: object = None  # a part's last identifier (None: to the end); the run's record has no bound

    def as_json(self):
        return {"collection": self.collection, "last": self.last, "done": self.done, "scanned": self.scanned,
                "changed": self.changed, "failed": self.failed, "to": self.to}


@dataclass
class RunState:
    """A run as its record in the data store holds it."""

    id: str
    plan: str  # the plan's fingerprint
    state: str
    keep_before: bool
    started: str
    finished: object = None
    seconds: float = 0.0  # the time spent running, summed over the sessions of a resumed run
    collections: list = field(default_factory=list)  # CollectionState, in the plan's order
    workers: int = 1  # the worker processes it runs in, each over a part of every collection

    @property
    def scanned(self):
        return sum(item.scanned for item in self.collections)

    @property
    def changed(self):
        return sum(item.changed for item in self.collections)

    @property
    def failed(self):
        return sum(item.failed for item in self.collections)

    def as_json(self):
        return {"id": self.id, "plan": self.plan, "state": self.state, "keep_before": self.keep_before,
                "started": self.started, "finished": self.finished, "seconds": round(self.seconds, 3),
                "scanned": self.scanned, "changed": self.changed, "failed": self.failed, "workers": self.workers,
                "collections": [item.as_json() for item in self.collections]}


def record_id(run_id, collection, doc_id):
    """The identifier of a run's record of one document: the run's records sort together."""
    return canonical_text([run_id, collection, doc_id])


def run_prefix(run_id):
    """What every identifier of `record_id(run_id, ...)` begins with, and nothing else's."""
    return canonical_text([run_id])[:-1] + ","


def document_digest(document):
    """The fingerprint of a stored document's content, to tell later whether it is as a run left it.

    A document nesting too deep for the stack it is hashed on raises RecursionError, so that a run
    hashes it again on a roomier stack rather than keep a digest that matches nothing.
    """
    try:
        return sha256(canonical_text(to_json(document)))
    except NotCanonical:
        pass
    except (TypeError, ValueError):
        return None  # a document no text holds: never taken as unchanged
    # Deeper than canonical values nest, or of values they do not hold: the engine's own kinds of
    # value told apart by their text, entries in key order.
    try:
        return "deep:" + sha256(json.dumps(document, sort_keys=True, default=repr, ensure_ascii=False))
    except (TypeError, ValueError):
        return None


def save_run(engine, run):
    engine.save(RUNS, run.id, {"plan": run.plan, "run": run.as_json()})


def runs_of(label, engine, plan=None):
    """Every run recorded in the data store (of the plan with that fingerprint, when given), oldest first."""
    documents = read(label, engine.find, RUNS, {} if plan is None else {"plan": plan})
    runs = [_run(document, label) for document in documents]
    return sorted(runs, key=lambda run: (run.started, run.id))


def save_parts(engine, run_id, parts):
    """Stores the (index, CollectionState) parts of one collection, each in a record of its own."""
    engine.save_many(PARTS, [(record_id(run_id, part.collection, index), {"run": run_id, "part": {
        **part.as_json(), "index": index, "upto": part.upto}}) for index, part in parts])


def parts_of(label, engine, run_id, collection):
    """The stored parts of one collection of a run, as (index, CollectionState) in the order of the index."""
    found = [_part(document, label, run_id) for document in records_of(label, engine, PARTS, run_id, 1000)]
    return sorted(((index, part) for index, part in found if part.collection == collection), key=lambda item: item[0])


def part_checkpoint(document):
    """The checkpoint of a stored part record as read back, or a value no checkpoint is, if damaged."""
    inner = document.get("part") if isinstance(document, dict) else None
    return inner.get("last") if isinstance(inner, dict) else ...


def with_parts(label, engine, run):
    """The run with the counts of every collection still running in parts summed from them."""
    for state in run.collections:
        if run.workers > 1 and not state.done:
            parts = [part for _, part in parts_of(label, engine, run.id, state.collection)]
            state.scanned, state.changed, state.failed = (sum(getattr(part, name) for part in parts)
                                                          for name in ("scanned", "changed", "failed"))
    return run


def _part(document, label, run_id):
    inner = document.get("part") if isinstance(document, dict) else None
    try:
        index = inner["index"]
        part = CollectionState(inner["collection"], inner["last"], inner["done"], inner["scanned"], inner["changed"],
                               inner["failed"], upto=inner["upto"])
    except (KeyError, TypeError):
        part = index = None
    if not (part is not None and type(index) is int and index >= 0 and document.get("run") == run_id
            and document.get("_id") == record_id(run_id, part.collection, index) and _sound(part)):
        raise CatalogueError(f"a damaged migration part record in {label}:"
                             f" {document.get('_id') if isinstance(document, dict) else None!r}")
    return index, part


def _sound(item):
    return (isinstance(item.collection, str) and type(item.done) is bool
            and all(type(count) is int and count >= 0 for count in (item.scanned, item.changed, item.failed)))


def run_named(label, engine, run_id):
    found = read(label, engine.load_ids, RUNS, [run_id])[0]
    if found is None:
        raise CatalogueError(f"{label} holds no migration run {run_id!r}")
    return _run(found, label)


def records_of(label, engine, collection, run_id, batch):
    """The records of one run in `collection` (ARCHIVE or FAILURES), in batches of identifier order.

    A collection nothing was written to reads as empty: it is not looked for among the store's
    collections first, which on the engines of a file or a server means reading every row.
    """
    prefix = run_prefix(run_id)
    after = prefix
    while True:
        page = read(label, _page, engine, collection, batch, after)
        for document in page:
            doc_id = document.get("_id")
            if not (isinstance(doc_id, str) and doc_id.startswith(prefix)):
                return
            yield document
        if len(page) < batch:
            return
        after = page[-1]["_id"]


def _page(engine, collection, batch, after):
    scan = engine.scan_by_id(collection, batch, after=after)
    try:
        return [document for _, document in zip(range(batch), scan)]
    finally:
        scan.close()


_TEXT_OR_NONE = (str, type(None))


def _run(document, label):
    inner = document.get("run") if isinstance(document, dict) else None
    where = f"a damaged migration run record in {label}: {document.get('_id') if isinstance(document, dict) else None!r}"
    try:
        collections = [CollectionState(item["collection"], item["last"], item["done"], item["scanned"],
                                       item["changed"], item["failed"], item["to"]) for item in inner["collections"]]
        run = RunState(inner["id"], inner["plan"], inner["state"], inner["keep_before"], inner["started"],
                       inner["finished"], inner["seconds"], collections, inner.get("workers", 1))
    except (KeyError, TypeError, AttributeError):
        raise CatalogueError(where) from None
    if not (isinstance(run.id, str) and run.id == document.get("_id") and isinstance(run.plan, str)
            and run.state in STATES and type(run.keep_before) is bool and isinstance(run.started, str)
            and isinstance(run.finished, _TEXT_OR_NONE) and type(run.seconds) in (int, float)
            and 0 <= run.seconds < math.inf  # a NaN would make the JSON of every report invalid
            and type(run.workers) is int and run.workers >= 1
            and all(_sound(item) and isinstance(item.to, str) for item in collections)):
        raise CatalogueError(where)
    return run


def _reported(doc_id):
    """Whether an identifier read back can be named in a report's JSON (no bytes, no NaN)."""
    try:
        json.dumps(doc_id, allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return False
    return True


def failure_of(document, label):
    """(collection, identifier, path, why) of a stored failure record, checked."""
    inner = document.get("failure") if isinstance(document, dict) else None
    if not (isinstance(inner, dict) and isinstance(inner.get("collection"), str)
            and isinstance(inner.get("path"), str) and isinstance(inner.get("why"), str) and "id" in inner
            and _reported(inner["id"])):
        raise CatalogueError(f"a damaged migration failure record in {label}: {document.get('_id')!r}")
    return inner["collection"], inner["id"], inner["path"], inner["why"]


@dataclass
class ArchiveBatch:
    """What an archive record keeps of the documents of one batch, a column a kind of thing.

    The columns hold one value for each document, at its position: kept as columns, a batch of
    a thousand costs a few lists to store, not a thousand small ones.
    """

    collection: str  # where the documents were
    to: str  # where the run wrote them
    ids: list  # their identifiers in `collection`
    to_ids: list  # their identifiers in `to`
    values: list  # position, operation's index, place, value, of each value dropped or mapped in turn, flat
    before: object = None  # with --keep-before: each document as it was
    after: object = None  # with --keep-before: the digest of what the run wrote of each
    reverted: set = field(default_factory=set)  # the positions given back by a revert

    def as_json(self):
        return {"collection": self.collection, "to": self.to, "ids": self.ids, "to_ids": self.to_ids,
                "values": self.values, "before": self.before, "after": self.after, "reverted": sorted(self.reverted)}


def archive_record(run_id, batch):
    return {"run": run_id, "archive": batch.as_json()}


def archived_of(document, label):
    """The checked ArchiveBatch of a stored archive record."""
    inner = document.get("archive") if isinstance(document, dict) else None
    try:
        batch = ArchiveBatch(inner["collection"], inner["to"], inner["ids"], inner["to_ids"], inner["values"],
                             inner["before"], inner["after"], inner["reverted"])
    except (KeyError, TypeError):
        raise CatalogueError(f"a damaged migration archive record in {label}: {document.get('_id')!r}") from None
    if not _archive_sound(batch):
        raise CatalogueError(f"a damaged migration archive record in {label}: {document.get('_id')!r}")
    batch.reverted = set(batch.reverted)
    return batch


def _archive_sound(batch):
    if not (isinstance(batch.collection, str) and isinstance(batch.to, str) and isinstance(batch.ids, list)
            and batch.ids and isinstance(batch.to_ids, list) and len(batch.to_ids) == len(batch.ids)
            and isinstance(batch.values, list) and isinstance(batch.reverted, list)
            and all(_reported(doc_id) for doc_id in (*batch.ids, *batch.to_ids))):
        return False
    count = len(batch.ids)
    positions = range(count)
    values = batch.values
    return (len(values) % 4 == 0
            and all(type(position) is int and position in positions for position in values[::4])
            and all(isinstance(place, str) for place in values[2::4])
            and all(type(position) is int and position in positions for position in batch.reverted)
            and (batch.before is None or (isinstance(batch.before, list) and len(batch.before) == count
                                          and all(isinstance(item, dict) for item in batch.before)))
            and (batch.after is None or (isinstance(batch.after, list) and len(batch.after) == count
                                         and all(isinstance(item, _TEXT_OR_NONE) for item in batch.after))))
