"""The records of published history: a version, the head of a model's history, what a publish
records for one model, and a change of a mode; and when and by whom one is recorded.

How they are stored is `store.history`'s; how a baseline file holds them, `formats.baseline_file`'s.
"""
import datetime
import getpass
import os
from dataclasses import dataclass

from .canonical import canonical_text, digest
from .texts import shown


@dataclass(frozen=True)
class Version:
    number: int
    fingerprint: str
    model: dict  # the model's canonical object, as in an exported file
    tree_fingerprint: str
    time: str  # ISO 8601, UTC
    origin: dict  # user, host, message
    lineage: int
    waived: list
    reason: object  # text, or None
    restores: object  # the number restored, or None
    # Breaking changes accepted because no stored document breaks under them: the store scanned,
    # when, the documents read and the rules; None for a version accepted by the rules alone.
    on_data: object = None
    # The ledger as a publish with --readers live read it: its window and time, the versions live
    # and their uses, and the versions not judged forward; None for a version judged against all.
    readers: object = None


@dataclass(frozen=True)
class Head:
    domain: str
    model: str
    number: int
    fingerprint: str
    lineage: int
    # (number, fingerprint) of the latest version of each distinct content of the current lineage,
    # oldest first, in a head written before summaries; () in one with a summary, which holds them.
    pairs: tuple
    summary: object = None  # summary.Summary (or summary.Stored, read) of those versions
    # The number of the version that started the current lineage; None in a head written before
    # heads kept it, where only a lineage of 1 tells it (version 1).
    since: object = None

    @property
    def key(self):
        return self.domain, self.model

    @property
    def started(self):
        """The number of the version that started the current lineage, or None where it is unknown."""
        return self.since if self.since is not None else (1 if self.lineage == 1 else None)

    @property
    def contents(self):
        """(number, fingerprint) of the latest version of each distinct content, oldest first."""
        return self.summary.contents if self.summary is not None else self.pairs

    @property
    def numbers(self):
        """The latest version of each distinct content, oldest first, without their fingerprints
        (which a summary keeps apart)."""
        return self.summary.numbers if self.summary is not None else tuple(number for number, _ in self.pairs)

    @property
    def digest(self):
        """The fingerprint of what the head sums up (its summary, or its pairs), which the version it
        names records."""
        return self.summary.digest if self.summary is not None else digest(canonical_text(
            [list(pair) for pair in self.pairs]))


@dataclass(frozen=True)
class ModeChange:
    """A mode set or unset: on a domain (model "") or one model, when, by whom and why."""

    domain: str
    model: str
    mode: object  # the mode set, or None when unset
    previous: object  # the mode set there before, or None
    time: str
    user: str
    host: str
    message: object


@dataclass(frozen=True)
class Retirement:
    """Versions 1 to `upto` of a model retired: the gate compares with them no more. When, by
    whom and why, and what was consulted: the ledger's window, and the store scanned (or None)."""

    domain: str
    model: str
    upto: int
    previous: object  # the version retired up to before, or None
    time: str
    user: str
    host: str
    reason: str
    window: str
    data: object


@dataclass(frozen=True)
class Entry:
    """What a publish records for one model: its version, and the numbers of the classes it holds."""

    domain: str
    name: str
    version: Version
    held: dict  # class name -> [domain, number] of the version its field held at the publish
    # The fingerprint of the head it made (`Head.digest`), so that a head cannot be made to sum up
    # other versions than those it was published with; None in a version stored before them.
    digest: object = None
    # Class name -> [domain, number] of every class its tree held at the publish, however deep: a
    # class held through one that did not change is pinned here, as its holder's version cannot
    # say. None in a version stored before versions recorded it.
    tree: object = None


def lineage_damage(versions):
    """What is wrong with the lineages of a model's versions (oldest first, numbered 1, 2, ...), or None.

    A history starts in lineage 1, and a new lineage starts only where a version records why: the
    rules it waived and the reason given for them (a restore that breaks records them as a publish
    does). A waiver that starts no lineage, or a reason without a waiver, was not written by a publish.
    """
    previous = None
    for version in versions:
        where = f"version {version.number}"
        starts = previous is not None and version.lineage == previous + 1
        if previous is None and version.lineage != 1:
            return f"{where} is in lineage {version.lineage}, and a history starts in lineage 1"
        if previous is not None and not starts and version.lineage != previous:
            return f"{where} goes from lineage {previous} to lineage {version.lineage}"
        if starts and not version.waived:
            return f"{where} starts lineage {version.lineage} without a waiver or a restore"
        if version.waived and not (isinstance(version.reason, str) and version.reason.strip()):
            return f"{where} waives {', '.join(version.waived)} without a reason"
        if version.waived and previous is not None and not starts:
            return f"{where} waives {', '.join(version.waived)} but continues lineage {version.lineage}"
        if version.reason is not None and not version.waived:
            return f"{where} records a reason but waives nothing"
        previous = version.lineage
    return None


def retirement_damage(retirements, latest):
    """What is wrong with the recorded retirements given the latest version number of each model
    with history (by key), or None: each retires versions of a model with history, never its
    latest, and goes past the one before it, which it names as its previous."""
    before = {}
    for item in sorted(retirements, key=lambda item: (item.domain, item.model, item.upto)):
        key, where = (item.domain, item.model), f"{shown(item.domain)}/{shown(item.model)}"
        if key not in latest:
            return f"a retirement of versions of {where}, which has no history"
        if item.upto >= latest[key]:
            return f"a retirement of {where} up to version {item.upto}, and its latest version is {latest[key]}"
        if item.previous != before.get(key):
            return (f"a retirement of {where} up to version {item.upto} names {item.previous} as retired before"
                    f" it, and the record before it says {before.get(key)}")
        before[key] = item.upto
    return None


def latest_numbers(entries):
    """{(domain, model): the number of its latest version} of version entries."""
    found = {}
    for entry in entries:
        key = entry.domain, entry.name
        found[key] = max(found.get(key, 0), entry.version.number)
    return found


def lineage_start(versions):
    """The number of the version that started the lineage of the latest of `versions` (oldest first)."""
    latest = versions[-1].lineage
    return next(version.number for version in versions if version.lineage == latest)


def utc_now():
    """The time a change is recorded at: ISO 8601, UTC, in milliseconds."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def user_name():
    try:
        return getpass.getuser()
    except (KeyError, OSError):  # no login name and no password entry for this uid (a bare container)
        return str(os.getuid())
