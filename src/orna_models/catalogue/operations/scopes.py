"""Which versions the gate of a publish compares each model with: none of those retired, and in
the forward direction, with `--readers live`, only those a live reader uses and the latest; what
it skipped, and why.

Read inside the publish's transaction, with its heads: the retirements of each domain (one read a
domain) and, with readers, the ledger's uses of each domain (one read a domain).
"""
import time
from dataclasses import dataclass

from ..gate.verdict import EVERY_VERSION, Scope
from ..model.ledger import CURRENT, live_versions, time_text, version_order
from ..model.modes import FORWARD, MODES
from ..model.texts import versions_upto
from ..store.ledger import Ledger


@dataclass(frozen=True)
class Skipped:
    """A version the mode would compare with that the gate did not, in these directions."""

    version: int
    directions: tuple
    reason: str

    def as_json(self):
        return {"version": self.version, "directions": list(self.directions), "reason": self.reason}


@dataclass(frozen=True)
class Scoped:
    """What the gate compares one model with, what it skipped, and the ledger's snapshot to store."""

    scope: Scope
    skipped: tuple = ()
    readers: object = None  # the snapshot a new version records (Version.readers), with readers only


NOT_SCOPED = Scoped(EVERY_VERSION)


def scopes(catalogue, store, models, heads, modes, readers):
    """{key: Scoped} of the candidate models (descriptions) under their `modes`; `readers` is a
    LiveReaders or None."""
    domains = sorted({model.domain for model in models})
    retired = {domain: store.retired_of(domain) for domain in domains}
    if readers is None and not any(retired.values()):
        return {}
    now = time.time() if readers is None or readers.now is None else readers.now
    uses = {}
    for domain in domains if readers is not None else ():
        for use in Ledger(catalogue).uses_of(domain):
            uses.setdefault((use.domain, use.model), []).append(use)
    fingerprints = _fingerprints(store, models, heads, uses)
    return {model.key: _scoped(heads.get(model.key), modes[model.key], retired[model.domain].get(model.name, 0),
                               readers, now, uses.get(model.key, []), fingerprints)
            for model in models}


def _fingerprints(store, models, heads, uses):
    """{(domain, model, number): fingerprint} of the contents of each head's lineage and of every
    version a use names; those the heads do not hold are read, all in one call."""
    found = {}
    for model in models:
        head = heads.get(model.key)
        if head is not None:
            found.update({(*model.key, number): fingerprint for number, fingerprint in head.contents})
    wanted = {(use.domain, use.model, use.version) for key in uses if key in heads for use in uses[key]
              if use.version != CURRENT} - found.keys()
    found.update({key: entry.version.fingerprint for key, entry in store.stored_entries(sorted(wanted)).items()})
    return found


def _scoped(head, mode, retired, readers, now, uses, fingerprints):
    if readers is None and not retired:
        return NOT_SCOPED
    live = [] if readers is None else live_versions(uses, now, readers.seconds, readers.roles)
    snapshot = None if readers is None else _snapshot(readers, now, live, uses)
    if head is None:
        return Scoped(EVERY_VERSION, (), snapshot and {**snapshot, "skipped": []})
    key = head.domain, head.model
    forward = None if readers is None else frozenset(
        fingerprints[(*key, number)] for number in live if (*key, number) in fingerprints)
    directions, transitive, _ = MODES[mode]
    skipped = []
    for number, fingerprint in head.contents if transitive else head.contents[-1:]:
        if number <= retired:
            skipped.append(Skipped(number, directions, f"retired with {versions_upto(retired)}"))
        elif forward is not None and FORWARD in directions and number != head.number and fingerprint not in forward:
            seen = [use for use in uses if fingerprints.get((*key, use.version)) == fingerprint]
            skipped.append(Skipped(number, (FORWARD,), _unused(seen, readers)))
    if snapshot is not None:
        snapshot["skipped"] = [item.version for item in skipped if item.directions == (FORWARD,)]
    return Scoped(Scope(retired, forward), tuple(skipped), snapshot)


def _unused(seen, readers):
    """Why a version is not judged forward: the last sighting of its content, or none."""
    if not seen:
        return f"no live reader within {readers.window}: the ledger records no use of it"
    last = max(seen, key=lambda use: use.last_seen)
    return f"no live reader within {readers.window}: last seen {time_text(last.last_seen)} by {last.service}"


def _snapshot(readers, now, live, uses):
    """The ledger as the publish read it: its window and time, the live versions and their uses."""
    found = sorted((use for use in uses if use.role in readers.roles and use.is_live(now, readers.seconds)),
                   key=lambda use: (version_order(use.version), use.service, use.env, use.role))
    return {"window": readers.window, "time": time_text(now), "live": list(live), "skipped": [],
            "uses": [{"service": use.service, "role": use.role, "env": use.env, "version": use.version,
                      "last_seen": time_text(use.last_seen)} for use in found]}
