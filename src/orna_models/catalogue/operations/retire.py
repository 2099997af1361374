"""`retire`: the gate stops comparing with versions 1 to N of a model, in every direction; history
keeps them, and records the retirement as it records a change of a mode.

A retirement is refused while the ledger has a live use, by a reader or a writer, of one of those
versions, and names each. With the application's documents at hand (`data`), it is refused too
while a stored document would break under the versions kept: the changes from each retired
content to the current version's tree that the stored documents decide are tried on them with the
current version's class, rebuilt from history (as `diff N CURRENT --data` tries them); a document
that offends is one the current version reads only as a document of a retired version, which no
later version would be held to.

The scan runs first, outside the write lock; then one transaction reads the head, the ledger and
the retirements, and stores the retirement or nothing.
"""
import socket
import time
from dataclasses import dataclass, field

from ..errors import CatalogueError, store_failure
from ..gate.compare import compare_trees
from ..gate.registry import DATA_RULES
from ..gate.stored_data import check_stored_data
from ..model.canonical import canonical_text
from ..model.description import description
from ..model.ledger import DEFAULT_WINDOW, live_before, parse_window, time_text
from ..model.versions import Retirement, user_name, utc_now
from ..store.access import read, snapshot
from ..store.history import Store, tree_at
from ..store.ledger import Ledger
from ..store.open import catalogue_for
from .rebuild import rebuild_version


@dataclass
class RetireReport:
    domain: str
    model: str
    upto: int
    reason: str
    window: str
    dry_run: bool
    current: int = 0  # the model's latest version, which is never retired
    previous: object = None  # the version retired up to before, or None
    in_use: list = field(default_factory=list)  # model.ledger.Use: live uses of versions to retire
    data: object = None  # the store scanned, or None
    breaking: list = field(default_factory=list)  # (change, DataFinding) of the documents that break
    retirement: object = None  # the Retirement stored (or that would be)

    @property
    def refused(self):
        return bool(self.in_use or self.breaking)

    @property
    def status(self):
        if self.refused:
            return "refused"
        return "unchanged" if self.previous is not None and self.previous >= self.upto else "retired"

    def as_json(self):
        return {"domain": self.domain, "model": self.model, "upto": self.upto, "status": self.status,
                "dry_run": self.dry_run, "current": self.current, "previous": self.previous, "reason": self.reason,
                "window": self.window, "data": self.data,
                "in_use": [{"version": use.version, "service": use.service, "role": use.role, "env": use.env,
                            "hosts": list(use.hosts), "last_seen": time_text(use.last_seen)} for use in self.in_use],
                "breaking": [{**change.as_json(), "data": finding.as_json()} for change, finding in self.breaking]}


def retire(catalogue, domain, model, upto, reason, window=DEFAULT_WINDOW, data=None, sample=None, dry_run=False,
           now=None):
    """Retires versions 1 to `upto` of domain/model; see the module's description.

    `window` is how recent a use must be to hold a version (its text, `7d`); `data`, (label,
    engine) of the application's documents, at most `sample` of a collection read; `now`, the
    time the ledger is read at (time.time() when None), as tests set it.
    """
    if not isinstance(reason, str) or not reason.strip():
        raise CatalogueError("--reason takes the reason the versions are retired, recorded with them; it is blank")
    seconds = parse_window(window)
    catalogue = catalogue_for(catalogue, False)
    store = Store(catalogue)
    report = RetireReport(domain, model, upto, reason, window, dry_run)
    scanned = None
    if data is not None:
        with snapshot(catalogue):
            scanned = _head(store, domain, model, upto).number
            report.data, report.breaking = data[0], _breaking(catalogue, store, domain, model, upto, scanned, data,
                                                              sample)
    with store_failure(f"retire versions of {domain}/{model} in {catalogue.label}"):
        with snapshot(catalogue) if dry_run else store.transaction():
            head = _head(store, domain, model, upto)
            if scanned is not None and head.number != scanned:
                raise CatalogueError(f"{domain}/{model} got version {head.number} while its documents were scanned:"
                                     " retire again")
            report.current = head.number
            report.previous = store.retired_of(domain).get(model)
            if report.status == "unchanged":
                return report
            now = time.time() if now is None else now
            uses = Ledger(catalogue).uses_since(domain, now - seconds, model)
            report.in_use = live_before(uses, now, seconds, upto)
            if report.refused:
                return report
            report.retirement = Retirement(domain, model, upto, report.previous, utc_now(), user_name(),
                                           socket.gethostname(), reason, window, report.data)
            if not dry_run:
                store.write_retirement(report.retirement)
    return report


def _head(store, domain, model, upto):
    """The head of the model, checked against its version, that `upto` leaves kept; CatalogueError else."""
    head = store.check_histories([(domain, model)]).get((domain, model))
    if head is None:
        raise CatalogueError(f"{domain}/{model} has no published version in {store.catalogue.label}: nothing to retire")
    if upto > head.number:
        raise CatalogueError(f"--upto {upto} is beyond the latest version of {domain}/{model}, {head.number}")
    if upto == head.number:
        raise CatalogueError(f"--upto {upto} is the current version of {domain}/{model}, which the gate always"
                             f" compares with{f': retire up to {upto - 1} at most' if upto > 1 else ''}")
    return head


def _breaking(catalogue, store, domain, model, upto, current, data, sample):
    """(change, finding) of the changes from the retired contents to the current tree that a stored
    document breaks under: those the documents decide, each tried once."""
    entries = store.entries(domain, model)
    kept = {entry.version.fingerprint for entry in entries[upto:]}
    retired = {entry.version.fingerprint: entry.version.number for entry in entries[:upto]
               if entry.version.fingerprint not in kept}
    new = [description(item.version.model) for item in tree_at(catalogue, domain, model, current).entries]
    changes = {}
    for number in retired.values():
        old = [description(item.version.model) for item in tree_at(catalogue, domain, model, number).entries]
        for change in compare_trees(new, {item.key: item for item in old}, old):
            if change.rule in DATA_RULES:
                changes.setdefault(canonical_text(change.as_json()), change)
    if not changes:
        return []
    changes = list(changes.values())
    label, engine = data
    cls = rebuild_version(catalogue, domain, model, current)
    found = read(label, check_stored_data, cls, changes, engine, sample)
    return [(changes[index], finding) for index, finding in sorted(found.items()) if finding.offending]
