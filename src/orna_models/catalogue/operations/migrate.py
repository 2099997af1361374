"""`migrate plan`: the operations that carry the stored documents to the live tree, as a plan file.

The plan compares each model of the tree with the version the catalogue holds now (its stored
record, as `check` does) and derives one operation for each data-dependent change at every path
where the model is stored (`gate/migration.py`). With the application's documents at hand, each
operation is tried on them, in one snapshot of the store: the plan then says how many documents
each touches and which first, and refuses while a conversion or a map cannot take a stored value,
or while two documents would get one identifier. A plan that needs a flag is not made: the report
names each flag to give.
"""
import contextlib
from dataclasses import dataclass, field

from orna_engine import RamEngine
from orna_models._naming import refusal

from ..errors import CatalogueError
from ..formats.plan_file import plan_fingerprint, plan_text
from ..gate.compare import compare_trees
from ..gate.migration import FIRST, Flags, derive_operations, simulate
from ..model.canonical import NotCanonical, to_json
from ..model.live import import_target, is_target, live_tree
from ..model.plan_schema import PLAN_FORMAT, PLAN_VERSION
from ..model.texts import plural
from ..store.access import read, snapshot
from ..store.open import data_store
from ..store.records import StoredRecords, held_text

BATCH = 1000


@dataclass
class PlanReport:
    plan: object  # the plan with its fingerprint, or None when a flag is needed
    needed: list = field(default_factory=list)  # one line for each change that needs a flag
    suggestions: list = field(default_factory=list)  # the renames the plan suggests
    data_store: object = None

    @property
    def text(self):
        """The plan file's text: canonical JSON, one line."""
        return plan_text(self.plan)

    def as_json(self):
        return {"written": self.plan is not None, "needed": self.needed, "suggestions": self.suggestions,
                **({"data_store": self.data_store} if self.data_store is not None else {}),
                **({"fingerprint": self.plan["fingerprint"], "plan": self.plan} if self.plan is not None else {})}


def plan_migration(cls, catalogue, domain="", data=None, renames=None, sets=None, maps=None, hooks=None,
                   target=None):
    """The PlanReport of migrating the stored documents from the catalogue's versions to the tree of `cls`.

    `renames` maps "MODEL.OLD" to the new field name; `sets` "MODEL.FIELD" to the value of a new
    required field; `maps` "MODEL.FIELD" to (old, new) pairs of choices; `hooks` "MODEL.FIELD" to
    MODULE:FUNCTION, a function (stored value, stored document) -> new stored value. `data` is
    the store of the application's documents (an engine, or a pair (label, engine)). `target`
    names `cls` as MODULE:CLASS in the plan (by default its module and name).
    """
    flags = _flags(renames or {}, sets or {}, maps or {}, hooks or {})
    functions = {name: imported_code(name) for name in dict.fromkeys(flags.hooks.values())}
    with snapshot(catalogue):
        live, stored, old_tree = _versions(cls, catalogue, domain)
        changes = compare_trees(live, stored, old_tree)
    label, engine = data_store(data) if data is not None else (None, RamEngine)
    derived = derive_operations(cls, changes, flags, engine, functions)
    report = PlanReport(None, list(derived.needed), derived.suggestions, label)
    if data is not None and not report.needed:
        reading = getattr(engine, "snapshot", None)
        with reading() if callable(reading) else contextlib.nullcontext():
            for entry in derived.collections:
                found = read(label, _tried, engine, entry, derived.code)
                report.needed.extend(_data_needs(entry, found))
                _record(entry, found)
    if report.needed:
        return report
    plan = {
        "format": PLAN_FORMAT, "version": PLAN_VERSION, "domain": live[-1].domain,
        "target": target or f"{cls.__module__}:{cls.__qualname__}",
        "models": [{"name": model.name, "from": _fingerprint(stored.get(model.key)), "to": model.fingerprint}
                   for model in live],
        "collections": derived.collections, "suggestions": derived.suggestions,
    }
    report.plan = {**plan, "fingerprint": plan_fingerprint(plan)}
    return report


def _flags(renames, sets, maps, hooks):
    return Flags(
        renames={_model_field(key, "--rename"): new for key, new in renames.items()},
        sets={_model_field(key, "--set"): _canonical(value, key) for key, value in sets.items()},
        maps={_model_field(key, "--map"): [(_canonical(old, key), _canonical(new, key)) for old, new in pairs]
              for key, pairs in maps.items()},
        hooks={_model_field(key, "--hook"): name for key, name in hooks.items()},
    )


def _model_field(text, flag):
    model, dot, name = text.partition(".")
    if not (model and dot and name) or "." in name:
        raise CatalogueError(f"{flag} names MODEL.FIELD, got {text!r}")
    return model, name


def _canonical(value, key):
    try:
        return to_json(value)
    except NotCanonical as error:
        raise CatalogueError(f"the value for {key} cannot be stored: {error}") from None


def imported_code(name):
    """The function (or class) named MODULE:NAME, judged by the naming policy before anything is imported."""
    if not is_target(name):
        raise CatalogueError(f"a hook is named MODULE:FUNCTION, got {name!r}")
    reason = refusal(name.partition(":")[0])
    if reason is not None:
        raise CatalogueError(f"the hook {name} is refused: {reason}")
    function = import_target(name)
    if not callable(function):
        raise CatalogueError(f"the hook {name} is not a function")
    return function


def _versions(cls, catalogue, domain):
    """(live tree, key -> the description the catalogue holds now or None, the stored tree of the root)."""
    shared = {}
    live = live_tree(cls, domain, shared)
    records = StoredRecords(catalogue, shared)
    records.preload(model.key for model in live)
    stored = {model.key: records.get(*model.key, known=model) for model in live}
    if stored[live[-1].key] is None:
        raise CatalogueError(f"{catalogue.label} has no stored record of {live[-1].key_text} ({held_text(catalogue)}):"
                             " there is nothing to migrate from")
    return live, stored, records.tree(*live[-1].key).models


def _fingerprint(model):
    return None if model is None else model.fingerprint


def _tried(engine, entry, code):
    """The CollectionData of the entry's operations tried on every document of its collection."""
    found = []

    def damaged(doc_id, reason):
        found.append((doc_id, reason))

    def documents():
        for document in _documents(engine, entry["collection"], damaged):
            yield from found
            found.clear()
            yield document
        yield from found

    return simulate(entry, documents(), code)


def _documents(engine, collection, damaged):
    scan = getattr(engine, "scan_by_id", None) or getattr(engine, "scan", None)
    if scan is None:
        return iter(engine.find(collection, {}))
    try:
        return scan(collection, BATCH, damaged=damaged)
    except TypeError:  # a scan that reports no damaged rows
        return scan(collection, BATCH)


def _data_needs(entry, found):
    """The flags the stored documents show to be needed: values no operation can take, identifiers the
    new key fields cannot give, collisions."""
    needs = []
    for operation, data in zip(entry["operations"], found.operations):
        if not data.failing or operation["kind"] not in ("convert", "map", "rekey"):
            continue
        first = data.first_failing[0]
        if operation["kind"] == "rekey":
            needs.append(f"{entry['model']}: the new key fields give {plural(data.failing, 'document')} in"
                         f" {entry['collection']} no identifier (first {first['id']!r}: {first['why']}): no flag"
                         " carries this; change the documents or the key")
            continue
        where = f"{operation['model']}.{operation['field']}"
        flag = f"--hook {where}=MODULE:FUNCTION" if operation["kind"] == "convert" else f"--map {where}:OLD=NEW"
        needs.append(f"{where}: {plural(data.failing, 'document')} in {entry['collection']} hold values the"
                     f" {operation['kind']} cannot take (first {first['id']!r}: {first['why']}): give {flag}")
    if found.collisions:
        pairs = "; ".join(f"{first!r} and {second!r} as {new_id!r}" for first, second, new_id in found.collisions)
        needs.append(f"{entry['model']}: the new key fields give {found.colliding:,} documents in"
                     f" {entry['collection']} the identifier of an earlier one ({pairs}): no flag carries this;"
                     " change the documents or the key")
    return needs


def _record(entry, found):
    """Writes what the documents say into the entry: its documents scanned, each operation's counts."""
    entry["scanned"] = found.scanned
    for operation, data in zip(entry["operations"], found.operations):
        operation["data"] = {**data.as_json(), "first": [to_json(doc_id) for doc_id in data.first[:FIRST]],
                             "first_failing": [{**item, "id": to_json(item["id"])} for item in data.first_failing]}
