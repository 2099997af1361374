"""The ledger of use as the commands take it: recording a deployment, showing a model's uses, and
which versions are live in a window (what a gate that skips dead versions builds on).
"""
import socket
import time
from dataclasses import dataclass, field

from ..errors import CatalogueError, store_failure
from ..model.ledger import CURRENT, ROLES, Use, by_version, host_text, live_before, live_versions, name_damage
from ..model.live import live_tree
from ..store.access import snapshot
from ..store.history import Store
from ..store.ledger import Ledger, versions_of
from ..store.records import StoredRecords, require_domain


@dataclass(frozen=True)
class LedgerView:
    """The uses of one model: each version with its uses, live or stale at `now` for `window` seconds."""

    domain: str
    model: str
    window: int
    now: float
    versions: list  # model.ledger.VersionUse, oldest first
    damaged: list = field(default_factory=list)  # store.ledger.Damaged: records of the model no use is read from

    @property
    def live(self):
        return [item.version for item in self.versions if item.live]


def ledger_view(catalogue, domain, model, window, now=None):
    """Every recorded use of a model, by version, and the damaged records of it: one read of the ledger."""
    now = time.time() if now is None else now
    uses, damaged = Ledger(catalogue).read(domain, model)
    if not uses and not damaged:
        _require_model(catalogue, domain, model)
    return LedgerView(domain, model, window, now, by_version(uses, now, window), damaged)


def live_uses(catalogue, domain, model, window, now=None, roles=ROLES):
    """The versions of a model that a use of one of `roles` saw within `window` seconds before `now`
    (numbers in order, then CURRENT when the stored record is in use): one read."""
    now = time.time() if now is None else now
    return live_versions(Ledger(catalogue).uses_of(domain, model), now, window, roles)


def live_writers_before(catalogue, domain, model, version, window, now=None):
    """The uses by writers of versions of a model before `version` seen within `window` seconds
    before `now`, by version and service: one read. What a migration that contracts to `version`
    consults: a live writer of an earlier version still stores documents of its shape."""
    now = time.time() if now is None else now
    return live_before(Ledger(catalogue).uses_of(domain, model), now, window, version - 1, roles=("writer",))


def remove_damaged(catalogue, domain, model, dry_run=False):
    """Removes the damaged ledger records of a model (see `Ledger.damaged_of`) in one transaction,
    or only names them with `dry_run`: the Damaged removed (or that would be).

    Whose use a damaged record held cannot be told, so the gates refuse while it is there; removing
    it is the operator's word that no use of it is live, as a process that records it again would
    say by replacing it."""
    store = Store(catalogue)
    with store_failure(f"remove the damaged ledger records of {domain}/{model} in {catalogue.label}"):
        with snapshot(catalogue) if dry_run else store.transaction():
            ledger = Ledger(catalogue)
            found = ledger.damaged_of(domain, model)
            if not dry_run:
                ledger.remove(found)
    if not found:
        _require_model(catalogue, domain, model)
    return found


def _require_model(catalogue, domain, model):
    """A model with no use recorded must at least be in the catalogue: a typo would show nothing."""
    if (domain, model) not in Store(catalogue).heads_of([domain]) and StoredRecords(catalogue).get(domain, model) is None:
        raise CatalogueError(f"no stored model {domain}/{model} in {catalogue.label}")


@dataclass(frozen=True)
class DeploymentReport:
    """What `record_deployment` recorded: a use for each model of the tree that matches a version."""

    domain: str
    root: str
    recorded: list  # model.ledger.Use
    unmatched: list  # (domain, model) of models whose code matches no published version nor the stored record
    replaced: list = field(default_factory=list)  # store.ledger.Damaged: records replaced by a use recorded


def record_deployment(cls, catalogue, domain, service, role, env="", now=None, host=None):
    """Records that `service` runs the code of `cls`'s tree, in `role`: for each model of the tree,
    the version whose content the code has (the stored record's "current" when no version holds it
    but the record does); models matching neither are reported and not recorded. One transaction."""
    if role not in ROLES:
        raise CatalogueError(f"a role is one of {', '.join(ROLES)}, not {role!r}")
    if not service.strip():
        raise CatalogueError("a service name is not blank")
    damage = name_damage(service, "a service's name") or name_damage(env, "an environment's name")
    if damage is not None:
        raise CatalogueError(damage)
    now = time.time() if now is None else now
    host = host_text(socket.gethostname() if host is None else host)
    with snapshot(catalogue):
        live = live_tree(cls, domain)
        root = live[-1]
        require_domain(catalogue, root.domain, False, bool(Store(catalogue).heads_of([root.domain])),
                       "record the use of a domain the catalogue holds")
        store = Store(catalogue)
        found = versions_of(store, [(*model.key, model.fingerprint) for model in live])
        stored = StoredRecords(catalogue)
        stored.preload(model.key for model in live)
        matched, unmatched = [], []
        for model in live:
            version = found[(*model.key, model.fingerprint)]
            if version == CURRENT:
                record = stored.get(*model.key, known=model)
                if record is None or record.fingerprint != model.fingerprint:
                    unmatched.append(model.key)
                    continue
            matched.append(Use(service, role, env, model.domain, model.name, version, now, now, (host,)))
    replaced = []
    if matched:
        with store_failure(f"record the use of {root.key_text} in {catalogue.label}"):
            with store.transaction():
                replaced = Ledger(catalogue).add(matched)
    return DeploymentReport(root.domain, root.name, matched, unmatched, replaced)
