"""`migrate verify`: the data check of a plan's target tree on the data store, recorded when it passes.

The check is `check --data`'s, one scan of each collection the changes concern. When no stored
document offends, the catalogue records, in one transaction, that the plan's run made the target
safe on stored data (`store/verifications.py`); a plain publish of that tree then accepts its
data-dependent changes as `publish --data` would, and its version records the plan, the run and
the verification. When some offend, the plan's operations are tried once more on the store
(writing nothing) to name every document still in the old shape: those a second run mends.
"""
from dataclasses import dataclass, field

from ..errors import CatalogueError, store_failure
from ..model.ledger import DEFAULT_WINDOW
from ..model.live import live_tree
from ..model.versions import utc_now
from ..store.history import Store
from ..store.migration_runs import runs_of
from ..store.open import data_store
from ..store.verifications import save_verification, verification
from .check import check
from .migrate_run import REPORTED, require_current, run_migration
from .migrate_writers import require_no_old_writers


@dataclass
class VerifyReport:
    plan: str  # the plan's fingerprint
    tree: str  # the target tree's
    store: str
    scanned: int
    findings: list  # DataFinding of each data-dependent change
    run: object = None  # the latest run of the plan the store records (RunState), or None
    left: list = field(default_factory=list)  # {"collection", "id", "path", "why"}: documents still in the old shape
    recorded: bool = False

    @property
    def safe(self):
        return all(finding.safe for finding in self.findings)

    def as_json(self):
        return {"plan": self.plan, "tree": self.tree, "store": self.store, "safe": self.safe,
                "recorded": self.recorded, "scanned": self.scanned,
                "run": None if self.run is None else self.run.as_json(),
                "offending": sum(finding.offending for finding in self.findings),
                "findings": [{"rule": finding.rule, "model": finding.model, "field": finding.field, **finding.as_json()}
                             for finding in self.findings],
                "left": self.left}


def verify_migration(plan, cls, catalogue, data, allow=(), window=DEFAULT_WINDOW, now=None):
    """The VerifyReport of the data check of `cls` (the plan's target) on the data store.

    `allow` names the plan's code, as for `run_migration`: with offending documents, the
    operations are tried again to name them. A plan that contracts is not verified while the
    catalogue's ledger holds a writer of a version before its target seen within `window` before
    `now`: the store it would prove safe is still being written in the old shape.
    """
    label, engine = data_store(data)
    require_current(plan, catalogue)
    require_no_old_writers(plan, catalogue, "verify", window, now)
    live = live_tree(cls, plan["domain"])
    if [(model.name, model.fingerprint) for model in live] != [(model["name"], model["to"]) for model in plan["models"]]:
        raise CatalogueError(f"{plan['target']} is not the tree the plan migrates to: its classes changed since the"
                             " plan was made; make the plan again")
    checked = check(cls, catalogue, plan["domain"], data=(label, engine))
    findings = list(checked.data.values())
    scanned = max((finding.scanned for finding in findings), default=0)
    # The run that carried the documents: the latest that changed any, else the latest.
    runs = [run for run in runs_of(label, engine, plan["fingerprint"]) if run.state != "reverted"]
    runs.sort(key=lambda run: run.changed > 0)
    report = VerifyReport(plan["fingerprint"], checked.live_fingerprint, label, scanned, findings,
                          runs[-1] if runs else None)
    if not report.safe:
        tried = run_migration(plan, catalogue, (label, engine), dry_run=True, allow=allow)
        report.left = [*tried.failures, *({**item, "path": "(document)", "why": "the plan's operations change it"}
                                          for item in tried.changing)][:REPORTED]
        return report
    changes = [checked.changes[index].as_json() for index in checked.data]
    record = verification(plan, report.tree, live[-1].name, label, utc_now(), scanned, changes, report.run)
    with store_failure(f"record the verification in {catalogue.label}"), Store(catalogue).transaction():
        save_verification(catalogue, record)
    report.recorded = True
    return report

