"""Which versions the gate of a publish compares each model with: none of those retired, and in
the forward direction, with `--readers live`, only those a live reader uses and the latest; what
it skipped, and why.

Read inside the publish's transaction, with its heads: the retirements of each domain (one read a
domain) and, with readers, the ledger's uses of each domain that can be live in the window (one
read a day the window reaches, see `Ledger.uses_since`): a stale use is not read, so a version
skipped is said to have no live reader within the window, and `ledger show` names its uses.
"""
import bisect
import itertools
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
    # (number, fingerprint) of the contents judged forward, oldest first: those live readers use
    # and the latest, with readers only (see Scope.kept).
    judged: object = None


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
    ledger = Ledger(catalogue)
    for domain in domains if readers is not None else ():
        for use in ledger.uses_since(domain, now - readers.seconds):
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
        contents = _Contents(head)
        for number in {use.version for use in found_uses if use.version != CURRENT}:
            place = contents.place_of(number)
            if place is None:
                wanted.add((*key, number))
            else:
                found[(*key, number)] = contents.fingerprint(place)
    found.update({key: entry.version.fingerprint for key, entry in store.stored_entries(sorted(wanted)).items()})
    return found


class _Contents:
    """The contents of a head (the latest version of each distinct content), by place: a version
    is found by its number, and a summary gives the fingerprints of those places alone, so what a
    model costs does not grow with the length of its lineage (but for an older version of a
    content, which is found among the fingerprints of every place)."""

    def __init__(self, head):
        self.numbers = head.numbers
        self.summary = head.summary
        self.pairs = head.pairs

    def place_of(self, number):
        """The place of the content whose latest version is `number`, or None."""
        if self.summary is None:  # a head of pairs, in the order it was stored
            return next((place for place, found in enumerate(self.numbers) if found == number), None)
        place = bisect.bisect_left(self.numbers, number)  # a summary's numbers ascend
        return place if place < len(self.numbers) and self.numbers[place] == number else None

    def places_numbered(self, number):
        """The places whose latest version is `number` (a summary's numbers are distinct)."""
        if self.summary is None:
            return [place for place, found in enumerate(self.numbers) if found == number]
        place = self.place_of(number)
        return [] if place is None else [place]

    def fingerprint(self, place):
        if self.summary is None:
            return self.pairs[place][1]
        return self.summary.fingerprint_at(place)

    def places(self, fingerprint):
        """The places of the contents of this fingerprint."""
        if self.summary is None:
            return [place for place, (_, found) in enumerate(self.pairs) if found == fingerprint]
        every = self.summary.fingerprints
        wanted, found, start = bytes.fromhex(fingerprint), [], 0
        while (start := every.find(wanted, start)) >= 0:
            if start % 32 == 0:
                found.append(start // 32)
            start += 1
        return found


def _scoped(head, mode, retired, readers, now, uses, fingerprints):
    if readers is None and not retired:
        return NOT_SCOPED
    seconds = None if readers is None else readers.seconds  # a window parsed once a model, not once a use
    live = [] if readers is None else live_versions(uses, now, seconds, readers.roles)
    snapshot = None if readers is None else _snapshot(readers, seconds, now, live, uses)
    if head is None:
        return Scoped(EVERY_VERSION, (), snapshot)
    key = head.domain, head.model
    found_live = [] if readers is None else [number for number in live if (*key, number) in fingerprints]
    forward = None if readers is None else frozenset(fingerprints[(*key, number)] for number in found_live)
    directions, transitive, _ = MODES[mode]
    numbers = head.numbers
    places = range(len(numbers)) if transitive else range(len(numbers) - 1, len(numbers))
    # Without readers only the numbers count, and a summary's numbers need no fingerprint. With
    # them, the contents are told apart by place, a list of them made once, not a text of each.
    gone = [place for place in places if numbers[place] <= retired] if retired else []
    # (directions, reason): places
    skipped = {(directions, f"retired with {versions_upto(retired)}"): gone} if gone else {}
    judged = None
    if forward is not None:
        contents = _Contents(head)
        opened = {place for number in found_live
                  for place in _places_of(contents, number, fingerprints[(*key, number)])}
        judged = tuple((numbers[place], contents.fingerprint(place)) for place in sorted({*opened, len(numbers) - 1}))
        if FORWARD in directions:
            skipped.update(_forward_skipped(contents, places, {*opened, *gone}, head.number, key, readers))
    skipped = {group: list(map(numbers.__getitem__, found)) for group, found in skipped.items()}
    found = tuple(Skipped(tuple(numbers), *group) for group, numbers in skipped.items())
    if snapshot is not None:
        snapshot["skipped"] = sorted(itertools.chain.from_iterable(
            item.versions for item in found if item.directions == (FORWARD,)))
    return Scoped(Scope(retired, forward), found, snapshot, judged)


def _forward_skipped(contents, places, kept, latest, key, readers):
    """{((FORWARD,), reason): places} of the `places` not judged forward: those not `kept`, but the
    latest version's, a run of places at a time. Only the uses that can be live are read, so the
    reason names no stale one: `ledger show` does."""
    unseen = _other_places(places, {*kept, *contents.places_numbered(latest)})
    if not unseen:
        return {}
    domain, model = key
    return {((FORWARD,), f"no live reader within {readers.window}: see ledger show {shown(domain)} {shown(model)}"):
            unseen}


def _places_of(contents, number, fingerprint):
    """The places of the content of version `number`: its own, when it is a content's latest,
    else those of its fingerprint (an older version of a content published again)."""
    place = contents.place_of(number)
    return contents.places(fingerprint) if place is None else [place]


def _other_places(places, excluded):
    """The places of the range `places` that are not `excluded`, in order, made a run at a time."""
    found, start = [], places.start
    for place in sorted(place for place in excluded if places.start <= place < places.stop):
        found.extend(range(start, place))
        start = place + 1
    found.extend(range(start, places.stop))
    return found


def _snapshot(readers, seconds, now, live, uses):
    """The ledger as the publish read it: its window and time, the live versions and their uses."""
    found = sorted((use for use in uses if use.role in readers.roles and use.is_live(now, seconds)),
                   key=lambda use: (version_order(use.version), use.service, use.env, use.role))
    return {"window": readers.window, "time": time_text(now), "live": list(live), "skipped": [],
            "uses": [{"service": use.service, "role": use.role, "env": use.env, "version": use.version,
                      "last_seen": time_text(use.last_seen)} for use in found]}
