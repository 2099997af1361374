"""What `migrate verify` records in the catalogue: that a plan's run made a tree safe on stored data.

The collection C.migrations (C the catalogue's collection) holds one document for each tree and
plan verified: the tree's fingerprint and the plan's, the fingerprints each model of the plan
migrates from and to, the data-dependent changes the check found no stored document broken by,
the store, when, the documents read, and the run of the plan that the data store records. A
publish without --data of that very tree, while the catalogue still holds the versions the plan
migrates from, takes those changes as accepted on data: the record is bound to both
fingerprints, so it serves no other tree and no other starting point.

The record is stored as its canonical JSON text, so reading it back sees every key it gives:
read as hostile, a record that gives a key twice, or is not whole and of its kinds, is refused in
one line.
"""
from ..errors import CatalogueError
from ..gate.stored_data import DataFinding
from ..model.canonical import DuplicateKey, canonical_text, loads
from .access import read
from .records import StoredRecords

_RUN = {"id": str, "state": str, "scanned": int, "changed": int, "failed": int, "started": str, "seconds": float}
_ENTRIES = {"plan", "tree", "domain", "root", "models", "store", "time", "documents", "changes", "run"}


def collection_of(catalogue):
    return f"{catalogue.record_class.get_collection_name(catalogue.record_class._engine)}.migrations"


def save_verification(catalogue, record):
    """Stores a verification record (see `verification`); the caller holds the catalogue's transaction."""
    engine = catalogue.record_class._engine
    key = canonical_text([record["tree"], record["plan"]])
    engine.save(collection_of(catalogue), key, {"tree": record["tree"], "verification": canonical_text(record)})


def verification(plan, tree, root, store, time, documents, changes, run):
    """The record of a verification: `changes` as the check gives them (`as_json`), `run` a RunState or None."""
    return {"plan": plan["fingerprint"], "tree": tree, "domain": plan["domain"], "root": root,
            "models": [[model["name"], model["from"], model["to"]] for model in plan["models"]],
            "store": store, "time": time, "documents": documents, "changes": changes,
            "run": None if run is None else {"id": run.id, "state": run.state, "scanned": run.scanned,
                                             "changed": run.changed, "failed": run.failed, "started": run.started,
                                             "seconds": float(round(run.seconds, 3))}}


def verified(catalogue, tree):
    """The verification records of the tree with that fingerprint whose plans start from the
    catalogue's current records; the latest first."""
    engine = catalogue.record_class._engine
    find = getattr(engine, "find", None)
    if not callable(find):
        return []
    found = [_checked(document, catalogue.label)
             for document in read(catalogue.label, find, collection_of(catalogue), {"tree": tree})]
    found = [record for record in found if record["tree"] == tree]
    if not found:
        return []
    records = StoredRecords(catalogue)
    keys = {(record["domain"], name) for record in found for name, _, _ in record["models"]}
    records.preload(keys)
    current = {key: records.get(*key) for key in keys}

    def starts_here(record):
        return all(getattr(current[record["domain"], name], "fingerprint", None) == old
                   for name, old, _ in record["models"])

    return sorted((record for record in found if starts_here(record)), key=lambda record: record["time"],
                  reverse=True)


def verifications_of(catalogue, plans):
    """Every verification record of the plans with these fingerprints, checked (one read of them all:
    a catalogue holds one a tree and plan verified)."""
    find = getattr(catalogue.record_class._engine, "find", None)
    if not callable(find):
        return []
    found = [_checked(document, catalogue.label)
             for document in read(catalogue.label, find, collection_of(catalogue), {})]
    return [record for record in found if record["plan"] in plans]


def verified_findings(catalogue, tree):
    """(store, time, {canonical text of a change: its DataFinding}, the migration) of the latest
    verification of the tree that still applies, or None."""
    found = verified(catalogue, tree)
    if not found:
        return None
    record = found[0]
    findings = {canonical_text(change): DataFinding(change["rule"], change.get("model"), change.get("field"),
                                                    [record["store"]], scanned=record["documents"])
                for change in record["changes"]}
    return record["store"], record["time"], findings, {"plan": record["plan"], "run": record["run"]}


def _checked(document, label):
    name = document.get("_id") if isinstance(document, dict) else None
    record = _decoded(document.get("verification") if isinstance(document, dict) else None, label, name)
    if not (isinstance(record, dict) and record.keys() == _ENTRIES
            and all(isinstance(record[key], str) for key in ("plan", "tree", "domain", "root", "store", "time"))
            and type(record["documents"]) is int and isinstance(record["changes"], list)
            and all(isinstance(change, dict) and isinstance(change.get("rule"), str) for change in record["changes"])
            and isinstance(record["models"], list)
            and all(isinstance(model, list) and len(model) == 3 and isinstance(model[0], str)
                    and all(value is None or isinstance(value, str) for value in model[1:])
                    for model in record["models"])
            and (record["run"] is None or is_run(record["run"]))):
        raise CatalogueError(f"a damaged migration verification record in {label}: {name!r}")
    return record


def _decoded(text, label, name):
    """The value of a stored record's text; a text that gives a key twice or is not JSON is refused."""
    try:
        return loads(text) if isinstance(text, str) else None
    except DuplicateKey as error:
        raise CatalogueError(f"a damaged migration verification record in {label}: {name!r}: {error}") from None
    except (ValueError, RecursionError):
        return None


def is_run(value):
    """Whether a recorded run has its entries, each of its kind."""
    return (isinstance(value, dict) and value.keys() == _RUN.keys()
            and all(type(value[key]) is kind for key, kind in _RUN.items()))
