"""The records of published history: a version, the head of a model's history, what a publish
records for one model, and a change of a mode; and when and by whom one is recorded.

How they are stored is `store.history`'s; how a baseline file holds them, `formats.baseline_file`'s.
"""
import datetime
import getpass
import os
from dataclasses import dataclass

from .canonical import canonical_text, digest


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

    @property
    def key(self):
        return self.domain, self.model

    @property
    def contents(self):
        """(number, fingerprint) of the latest version of each distinct content, oldest first."""
        return self.summary.contents if self.summary is not None else self.pairs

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


def utc_now():
    """The time a change is recorded at: ISO 8601, UTC, in milliseconds."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def user_name():
    try:
        return getpass.getuser()
    except (KeyError, OSError):  # no login name and no password entry for this uid (a bare container)
        return str(os.getuid())
