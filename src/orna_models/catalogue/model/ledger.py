"""The ledger of use: which service reads or writes which version of a model, first and last seen.

A use is keyed by (service, env, role, domain, model, version); recording one again keeps its
first sighting, takes the later last sighting and the union of the hosts it was seen on. A use is
live while its last sighting is within the window asked about, and stale after it: a process that
stops reporting (killed, stopped, never opted in) goes stale, because nothing says it still runs.
Times are seconds since the epoch here, ISO 8601 texts (UTC) where they are stored or shown.
"""
import datetime
import re
from dataclasses import dataclass, replace

ROLES = ("reader", "writer")
# The version of a stored record that no published version holds (stored before history, or
# changed outside publish).
CURRENT = "current"

_WINDOW = re.compile(r"^([1-9][0-9]{0,8})([smhd])$")
_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}
WINDOW_FORM = "a duration such as 30s, 15m, 12h or 7d"
DEFAULT_WINDOW = "7d"


@dataclass(frozen=True)
class Use:
    service: str
    role: str  # "reader" or "writer"
    env: str  # the deployment's environment, "" when not given
    domain: str
    model: str
    version: object  # a version number, or CURRENT
    first_seen: float
    last_seen: float
    hosts: tuple  # distinct host names, sorted

    @property
    def key(self):
        return self.service, self.env, self.role, self.domain, self.model, self.version

    @property
    def host_count(self):
        return len(self.hosts)

    def is_live(self, now, window):
        return self.last_seen >= now - window


def merged(old, new):
    """`new` recorded over `old` (the same key, or None): first seen kept, last seen maxed, hosts joined."""
    if old is None:
        return new
    return replace(old, first_seen=min(old.first_seen, new.first_seen), last_seen=max(old.last_seen, new.last_seen),
                   hosts=tuple(sorted(set(old.hosts) | set(new.hosts))))


def is_version(value):
    return value == CURRENT or (type(value) is int and value >= 1)


def version_order(version):
    """Sorts version numbers in order, and the current record after them."""
    return (1, 0) if version == CURRENT else (0, version)


def parse_window(text):
    """The seconds of a WINDOW text (30s, 15m, 12h, 7d); ValueError saying the form otherwise."""
    found = _WINDOW.match(text) if isinstance(text, str) else None
    if found is None:
        raise ValueError(f"expected {WINDOW_FORM}, got {text!r}")
    return int(found.group(1)) * _UNITS[found.group(2)]


@dataclass(frozen=True)
class LiveReaders:
    """`--readers live[:WINDOW]`: the forward direction judged only against the versions a use saw
    within `window` (its text) before `now` (the time of the judgement when None), and the latest.

    A writer counts: a process that stores documents of a version reads them back with it.
    """

    window: str = DEFAULT_WINDOW
    now: object = None
    roles: tuple = ROLES

    @property
    def seconds(self):
        return parse_window(self.window)


def live_readers(text):
    """The LiveReaders of a --readers text, `live` or `live:WINDOW`; ValueError saying the form otherwise."""
    name, colon, window = text.partition(":") if isinstance(text, str) else ("", "", "")
    if name != "live" or (colon and not window):
        raise ValueError(f"expected live or live:WINDOW ({WINDOW_FORM}), got {text!r}")
    if colon:
        parse_window(window)
    return LiveReaders(window if colon else DEFAULT_WINDOW)


@dataclass(frozen=True)
class VersionUse:
    """One version of a model and its uses: live when one of them is."""

    version: object
    uses: tuple  # Use, by service, env and role
    live: bool

    @property
    def first_seen(self):
        return min(use.first_seen for use in self.uses)

    @property
    def last_seen(self):
        return max(use.last_seen for use in self.uses)


def by_version(uses, now, window):
    """The uses of one model grouped by version, oldest version first (the current record last)."""
    grouped = {}
    for use in uses:
        grouped.setdefault(use.version, []).append(use)
    return [VersionUse(version, tuple(sorted(found, key=lambda use: (use.service, use.env, use.role))),
                       any(use.is_live(now, window) for use in found))
            for version, found in sorted(grouped.items(), key=lambda item: version_order(item[0]))]


def live_versions(uses, now, window, roles=ROLES):
    """The versions that a use of one of `roles` saw within `window` seconds before `now`, in order."""
    return sorted({use.version for use in uses if use.role in roles and use.is_live(now, window)}, key=version_order)


def live_before(uses, now, window, upto, roles=ROLES):
    """The uses of one of `roles` live within `window` seconds before `now` of a version numbered
    `upto` or lower (never the current record's), by version, service, env and role."""
    return sorted((use for use in uses if use.version != CURRENT and use.version <= upto and use.role in roles
                   and use.is_live(now, window)),
                  key=lambda use: (use.version, use.service, use.env, use.role))


def time_text(seconds):
    """ISO 8601 in UTC, to the millisecond, as history records its times."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def time_of(text):
    """The seconds of a time that `time_text` wrote; ValueError for anything else."""
    if not (isinstance(text, str) and text.endswith("Z")):
        raise ValueError(f"not a UTC time: {text!r}")
    return datetime.datetime.fromisoformat(text[:-1] + "+00:00").timestamp()
