"""What the catalogue says of the plans of the runs a data store records: `migrate status` and
`migrate revert` given a catalogue.

A run's record holds only its plan's fingerprint. The catalogue knows a plan through what
`migrate verify` recorded of it (the domain, the root and each model's fingerprints from and to)
and through the published version whose history names it; from those, and the catalogue's
current records, it says where the plan stands: not yet published (the current records are those
it migrates from), published (they are its target), or passed by (neither). A plan never verified
is unknown to the catalogue.
"""
from dataclasses import dataclass

from ..errors import CatalogueError
from ..store.access import snapshot
from ..store.history import Store
from ..store.records import StoredRecords
from ..store.verifications import verifications_of

STANDS = ("not published", "published", "passed by")


@dataclass(frozen=True)
class PlanInCatalogue:
    plan: str  # the fingerprint
    domain: str
    root: str
    models: list  # [name, from, to] of each model of the plan
    verified: str  # the time of its latest verification
    published: object  # the number of the root's version that records it, or None
    stands: str  # one of STANDS

    @property
    def target(self):
        return f"{self.domain}/{self.root}"

    def as_json(self):
        return {"plan": self.plan, "target": self.target, "models": self.models, "verified": self.verified,
                "published": self.published, "stands": self.stands}


def plans_in_catalogue(catalogue, plans):
    """{fingerprint: PlanInCatalogue, or None for a plan the catalogue records no verification of},
    read in one snapshot."""
    plans = set(plans)
    with snapshot(catalogue):
        latest = {}
        for record in verifications_of(catalogue, plans):
            if record["plan"] not in latest or record["time"] > latest[record["plan"]]["time"]:
                latest[record["plan"]] = record
        records = StoredRecords(catalogue)
        keys = {(record["domain"], name) for record in latest.values() for name, _, _ in record["models"]}
        records.preload(keys)
        current = {key: getattr(records.get(*key), "fingerprint", None) for key in keys}
        published = _published(catalogue, latest.values())
    return {plan: None if plan not in latest else _placed(latest[plan], current, published) for plan in plans}


def _published(catalogue, records):
    """{plan fingerprint: the number of the version of its root whose history names it}."""
    store = Store(catalogue)
    heads = store.heads_of(sorted({record["domain"] for record in records}))
    found = {}
    for key in sorted({(record["domain"], record["root"]) for record in records} & set(heads)):
        for entry in store.entries(*key):
            migration = (entry.version.on_data or {}).get("migration")
            if migration is not None:
                found[migration["plan"]] = entry.version.number
    return found


def _placed(record, current, published):
    now = [current[record["domain"], name] for name, _, _ in record["models"]]
    if now == [old for _, old, _ in record["models"]]:
        stands = "not published"
    elif now == [new for _, _, new in record["models"]]:
        stands = "published"
    else:
        stands = "passed by"
    return PlanInCatalogue(record["plan"], record["domain"], record["root"], record["models"], record["time"],
                           published.get(record["plan"]), stands)


def require_revertible(catalogue, run):
    """Refuses to revert a run whose plan's target the catalogue holds as current: the documents
    given back would be of the shape before it, which the current version no longer reads."""
    placed = plans_in_catalogue(catalogue, [run.plan])[run.plan]
    if placed is None or placed.stands != "published":
        return placed
    version = f" as version {placed.published}" if placed.published is not None else ""
    raise CatalogueError(f"the plan of run {run.id} was published{version} of {placed.target} in {catalogue.label}:"
                         " its documents given back would be of the shape before it; make the version the plan"
                         " migrates from current again first (restore), then revert")
