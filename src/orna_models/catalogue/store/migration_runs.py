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
  identifier, the place in it and why.

The identifiers of the archive and the failures begin with the run's, in the canonical text of
a list, so one run's records are read in identifier order from where they begin (an archive
record takes the identifier of its first document's). Everything read
back is checked before it is used: a damaged record is refused in one line.
"""
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..model.canonical import NotCanonical, canonical_text, sha256, to_json
from .access import read

RUNS, ARCHIVE, FAILURES = "orna_migration.runs", "orna_migration.archive", "orna_migration.failures"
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

    def as_json(self):
        return {"collection": self.collection, "last": self.last, "done": self.done, "scanned": self.scanned,
                "changed": self.changed, "failed": self.failed}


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
                "scanned": self.scanned, "changed": self.changed, "failed": self.failed,
                "collections": [item.as_json() for item in self.collections]}


def record_id(run_id, collection, doc_id):
    """The identifier of a run's record of one document: the run's records sort together."""
    return canonical_text([run_id, collection, doc_id])


def run_prefix(run_id):
    """What every identifier of `record_id(run_id, ...)` begins with, and nothing else's."""
    return canonical_text([run_id])[:-1] + ","


def document_digest(document):
    """The fingerprint of a stored document's content, to tell later whether it is as a run left it."""
    try:
        return sha256(canonical_text(to_json(document)))
    except (NotCanonical, RecursionError, TypeError, ValueError):
        return None  # a document no canonical text holds: never taken as unchanged


def save_run(engine, run):
    engine.save(RUNS, run.id, {"plan": run.plan, "run": run.as_json()})


def runs_of(label, engine, plan=None):
    """Every run recorded in the data store (of the plan with that fingerprint, when given), oldest first."""
    if RUNS not in read(label, engine.collections):
        return []
    documents = read(label, engine.find, RUNS, {} if plan is None else {"plan": plan})
    runs = [_run(document, label) for document in documents]
    return sorted(runs, key=lambda run: (run.started, run.id))


def run_named(label, engine, run_id):
    found = read(label, engine.load_ids, RUNS, [run_id])[0] if RUNS in read(label, engine.collections) else None
    if found is None:
        raise CatalogueError(f"{label} holds no migration run {run_id!r}")
    return _run(found, label)


def records_of(label, engine, collection, run_id, batch):
    """The records of one run in `collection` (ARCHIVE or FAILURES), in batches of identifier order."""
    if collection not in read(label, engine.collections):
        return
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
                                       item["changed"], item["failed"]) for item in inner["collections"]]
        run = RunState(inner["id"], inner["plan"], inner["state"], inner["keep_before"], inner["started"],
                       inner["finished"], inner["seconds"], collections)
    except (KeyError, TypeError):
        raise CatalogueError(where) from None
    if not (isinstance(run.id, str) and run.id == document.get("_id") and isinstance(run.plan, str)
            and run.state in STATES and type(run.keep_before) is bool and isinstance(run.started, str)
            and isinstance(run.finished, _TEXT_OR_NONE) and type(run.seconds) in (int, float)
            and all(isinstance(item.collection, str) and type(item.done) is bool
                    and all(type(count) is int and count >= 0 for count in (item.scanned, item.changed, item.failed))
                    for item in collections)):
        raise CatalogueError(where)
    return run


def failure_of(document, label):
    """(collection, identifier, path, why) of a stored failure record, checked."""
    inner = document.get("failure") if isinstance(document, dict) else None
    if not (isinstance(inner, dict) and isinstance(inner.get("collection"), str)
            and isinstance(inner.get("path"), str) and isinstance(inner.get("why"), str) and "id" in inner):
        raise CatalogueError(f"a damaged migration failure record in {label}: {document.get('_id')!r}")
    return inner["collection"], inner["id"], inner["path"], inner["why"]


@dataclass
class ArchiveEntry:
    """What an archive record keeps of one document a run changed."""

    id: object  # where it was, in the record's collection
    to_id: object  # where the run wrote it, in the record's `to`
    values: list  # [operation's index, place, value] of each value dropped or mapped
    before: object = None  # the document as it was, with --keep-before
    after: object = None  # the digest of what the run wrote, with --keep-before
    reverted: bool = False

    def as_json(self):
        return [self.id, self.to_id, self.values, self.before, self.after, self.reverted]


def archive_record(run_id, collection, to, entries):
    """The stored form of one batch's archive: ArchiveEntry of documents moved from `collection` to `to`."""
    return {"run": run_id, "archive": {"collection": collection, "to": to,
                                       "entries": [entry.as_json() for entry in entries]}}


def archived_of(document, label):
    """(collection, to, [ArchiveEntry]) of a stored archive record, checked."""
    inner = document.get("archive") if isinstance(document, dict) else None
    entries = inner.get("entries") if isinstance(inner, dict) else None
    if not (isinstance(inner, dict) and all(isinstance(inner.get(key), str) for key in ("collection", "to"))
            and isinstance(entries, list) and entries and all(_entry_sound(entry) for entry in entries)):
        raise CatalogueError(f"a damaged migration archive record in {label}: {document.get('_id')!r}")
    return inner["collection"], inner["to"], [ArchiveEntry(*entry) for entry in entries]


def _entry_sound(entry):
    return (isinstance(entry, list) and len(entry) == 6 and isinstance(entry[2], list)
            and (entry[3] is None or isinstance(entry[3], dict)) and isinstance(entry[4], _TEXT_OR_NONE)
            and type(entry[5]) is bool)
