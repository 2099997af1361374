"""Which versions the gate of a publish compares each model with: none of those retired, and in
the forward direction, with `--readers live`, only those a live reader uses and the latest; what
it skipped, and why.

Read inside the publish's transaction, with its heads: the retirements of each domain (one read a
domain) and, with readers, the ledger's uses of each domain (one read a domain).
"""
import time
from dataclasses import dataclass

from ..errors import CatalogueError
from ..gate.verdict import EVERY_VERSION, Scope
from ..model.ledger import CURRENT, live_versions, time_text, version_order
from ..model.modes import FORWARD, MODES
from ..model.texts import shown, versions_upto
from ..model.versions import retirement_damage
from ..store.ledger import Ledger


@dataclass(frozen=True)
class Skipped:
    """Versions the mode would compare with that the gate did not, in these directions, for one reason."""

    versions: tuple
    directions: tuple
    reason: str

    def as_json(self):
        return {"versions": list(self.versions), "directions": list(self.directions), "reason": self.reason}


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
    # A model without history has no version to retire.
    retired = {domain: _retired(store, domain, heads) if any(key[0] == domain for key in heads) else {}
               for domain in domains}
    if readers is None and not any(retired.values()):
        return {}
    if readers is not None:
        # The forward direction is told by fingerprints, which summaries keep apart: one read for all.
        store.read_fingerprints(heads.get(model.key) for model in models)
    now = time.time() if readers is None or readers.now is None else readers.now
    uses = {}
    for domain in domains if readers is not None else ():
        for use in Ledger(catalogue).uses_of(domain):
            uses.setdefault((use.domain, use.model), []).append(use)
    fingerprints = _fingerprints(store, heads, uses)
    return {model.key: _scoped(heads.get(model.key), modes[model.key], retired[model.domain].get(model.name, 0),
                               readers, now, uses.get(model.key, []), fingerprints)
            for model in models}


def _retired(store, domain, heads):
    """{model: the version retired up to} of a domain, its records checked against the heads: a
    record that retired a model's latest version would leave the gate nothing to compare with."""
    found = store.retirements_of(domain)
    damage = retirement_damage(found, {key: head.number for key, head in heads.items() if key[0] == domain})
    if damage is not None:
        raise CatalogueError(f"the retirements of {shown(domain)} in {store.catalogue.label} are damaged: {damage}")
    return {item.model: item.upto for item in found}


def _fingerprints(store, heads, uses):
    """{(domain, model, number): fingerprint} of every version a use names, from the heads where
    they hold it; the others are read, all in one call."""
    found, wanted = {}, set()
    for key, found_uses in uses.items():
        head = heads.get(key)
        if head is None:
            continue
        numbers = {use.version for use in found_uses if use.version != CURRENT}
        for number, fingerprint in head.contents:
            if number in numbers:
                found[(*key, number)] = fingerprint
        wanted.update((*key, number) for number in numbers if (*key, number) not in found)
    found.update({key: entry.version.fingerprint for key, entry in store.stored_entries(sorted(wanted)).items()})
    return found


def _scoped(head, mode, retired, readers, now, uses, fingerprints):
    if readers is None and not retired:
        return NOT_SCOPED
    live = [] if readers is None else live_versions(uses, now, readers.seconds, readers.roles)
    snapshot = None if readers is None else _snapshot(readers, now, live, uses)
    if head is None:
        return Scoped(EVERY_VERSION, (), snapshot)
    key = head.domain, head.model
    forward = None if readers is None else frozenset(
        fingerprints[(*key, number)] for number in live if (*key, number) in fingerprints)
    directions, transitive, _ = MODES[mode]
    # Without readers only the numbers count, and a summary's numbers need no fingerprint.
    contents = head.contents if forward is not None else tuple((number, None) for number in head.numbers)
    reasons = {} if forward is None else _reasons(uses, key, fingerprints, readers)
    skipped = {}  # (directions, reason): versions
    for number, fingerprint in contents if transitive else contents[-1:]:
        if number <= retired:
            skipped.setdefault((directions, f"retired with {versions_upto(retired)}"), []).append(number)
        elif forward is not None and FORWARD in directions and number != head.number and fingerprint not in forward:
            reason = reasons.get(fingerprint, f"no live reader within {readers.window}: the ledger records no use")
            skipped.setdefault(((FORWARD,), reason), []).append(number)
    found = tuple(Skipped(tuple(numbers), *group) for group, numbers in skipped.items())
    if snapshot is not None:
        snapshot["skipped"] = sorted(number for item in found if item.directions == (FORWARD,)
                                     for number in item.versions)
    return Scoped(Scope(retired, forward), found, snapshot)


def _reasons(uses, key, fingerprints, readers):
    """{fingerprint: why the content is not judged forward} of the contents a use names:
    its last sighting."""
    last = {}
    for use in uses:
        fingerprint = fingerprints.get((*key, use.version))
        if fingerprint is not None and (fingerprint not in last or use.last_seen > last[fingerprint].last_seen):
            last[fingerprint] = use
    return {fingerprint: f"no live reader within {readers.window}: last seen"
            f" {time_text(use.last_seen)} by {use.service}" for fingerprint, use in last.items()}


def _snapshot(readers, now, live, uses):
    """The ledger as the publish read it: its window and time, the live versions and their uses."""
    found = sorted((use for use in uses if use.role in readers.roles and use.is_live(now, readers.seconds)),
                   key=lambda use: (version_order(use.version), use.service, use.env, use.role))
    return {"window": readers.window, "time": time_text(now), "live": list(live), "skipped": [],
            "uses": [{"service": use.service, "role": use.role, "env": use.env, "version": use.version,
                      "last_seen": time_text(use.last_seen)} for use in found]}
