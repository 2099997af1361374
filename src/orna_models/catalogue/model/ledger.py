"""The ledger of use: which service reads or writes which version of a model, first and last seen.

A use is keyed by (service, env, role, domain, model, version); recording one again keeps its
first sighting, takes the later last sighting and counts the hosts it was seen on. A use is live
while its last sighting is within the window asked about, and stale after it: a process that
stops reporting (killed, stopped, never opted in) goes stale, because nothing says it still runs.
Times are seconds since the epoch here, ISO 8601 texts (UTC) where they are stored or shown.

A use stays small however many hosts run it (a service scaled out and in again names new hosts
all the time): it names the HOST_NAMES hosts seen last, and counts the hosts it was ever seen on
by a short digest of each name, exactly up to HOST_COUNT of them; past that it keeps only the
count it had reached, which then says "at least".
"""
import datetime
import hashlib
import re
from dataclasses import dataclass, replace

from .texts import one_line

ROLES = ("reader", "writer")
# The version of a stored record that no published version holds (stored before history, or
# changed outside publish).
CURRENT = "current"

_WINDOW = re.compile(r"^([1-9][0-9]{0,8})([smhd])$")
_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}
WINDOW_FORM = "a duration such as 30s, 15m, 12h or 7d"
DEFAULT_WINDOW = "7d"

HOST_NAMES = 16  # the hosts a use names: those seen last
HOST_COUNT = 256  # the hosts a use counts exactly; "at least" past them
HOST_NAME_LIMIT = 255  # characters of a host name (DNS's own bound)
NAME_LIMIT = 200  # characters of a service's or an environment's name
DIGEST = 12  # hexadecimal characters of a host's digest: 48 bits, no collision among HOST_COUNT
# How far ahead of the reader's clock a sighting may be (the clocks of hosts differ): past it, the
# record is not believed, or it would hold its version live for as long as it claims.
FUTURE_SKEW = 86400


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
    hosts: tuple  # distinct host names, the latest seen first, at most HOST_NAMES
    # Sorted digests of every host the use was seen on, at most HOST_COUNT; from `hosts` when None.
    counted: tuple = None
    # The hosts counted when they outnumbered HOST_COUNT (`counted` is then empty), or 0.
    beyond: int = 0

    def __post_init__(self):
        if self.counted is None:
            object.__setattr__(self, "counted", tuple(sorted({host_digest(host) for host in self.hosts})))

    @property
    def key(self):
        return self.service, self.env, self.role, self.domain, self.model, self.version

    @property
    def host_count(self):
        """The hosts the use was seen on: exact when `host_count_exact`, else at least this many."""
        return self.beyond or len(self.counted)

    @property
    def host_count_exact(self):
        return not self.beyond

    @property
    def host_count_text(self):
        return str(self.host_count) if self.host_count_exact else f"{self.host_count}+"

    def is_live(self, now, window):
        return self.last_seen >= now - window


def merged(old, new):
    """`new` recorded over `old` (the same key, or None): first seen kept, last seen maxed, the hosts
    of the later sighting named first, and every host counted."""
    if old is None:
        return new
    later, earlier = (new, old) if new.last_seen >= old.last_seen else (old, new)
    hosts = tuple(dict.fromkeys(later.hosts + earlier.hosts))[:HOST_NAMES]
    counted, beyond = (), max(old.host_count, new.host_count)
    if not (old.beyond or new.beyond):
        every = tuple(sorted(set(old.counted) | set(new.counted)))
        counted, beyond = (every, 0) if len(every) <= HOST_COUNT else ((), len(every))
    return replace(old, first_seen=min(old.first_seen, new.first_seen), last_seen=max(old.last_seen, new.last_seen),
                   hosts=hosts, counted=counted, beyond=beyond)


def host_digest(name):
    """The short digest by which a use counts a host."""
    return hashlib.sha256(name.encode("utf-8", "surrogatepass")).hexdigest()[:DIGEST]


def host_text(name):
    """A host name as a use records it: on one line, inert in a terminal, within HOST_NAME_LIMIT."""
    return one_line(name)[:HOST_NAME_LIMIT] or "?"


def name_damage(text, what, limit=NAME_LIMIT):
    """Why a recorded name cannot be one (blank, too long, a line break, a control or a
    bidirectional override, which a table or a log would obey), or None."""
    if not isinstance(text, str):
        return f"{what} is not a text"
    if len(text) > limit:
        return f"{what} is longer than {limit} characters"
    if not text.isprintable():
        return f"{what} holds a character that is not printable: {ascii(text[:limit])}"
    return None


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
