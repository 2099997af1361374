"""Recording which versions of its models a process reads or writes, into the catalogues it reads.

Opt in with `ORNA_LEDGER=SERVICE` (a reader) or `ORNA_LEDGER=SERVICE:writer` in the environment,
or with `record_use(service=..., role=...)`. From then on, each class that `get_class` (or the
rebuilding of a field) builds from a stored record is reported by the extension's stored-record
step, through `orna_models._rebuilds`, and queued here; a class served from the class library
reports nothing and costs nothing more. A thread of the recorder writes the queue once an interval
(`ORNA_LEDGER_INTERVAL` seconds, 60 by default) and at exit, one transaction a catalogue, into the
catalogue each record came from: (service, role, domain, model, version) with the host, and the
time, so a process that runs on refreshes its last sighting once an interval.

The version of a rebuilt class is the published version whose content its record holds (see
`store.ledger.versions_of`), or "current" for a record no version holds. A ledger that cannot be
written (a read-only file, a lock held, a server gone) never fails the application: the first
failure of each catalogue is said on stderr, and the recorder tries again at the next interval.
Nor does a damaged record in it: the write replaces it by what this process saw, said once.
Nothing the environment says can make the application fail either: a value it cannot take is
said once, and the recorder does without it.
"""
import atexit
import collections
import os
import socket
import sys
import threading
import time

from orna_models._rebuilds import observe, observer
from orna_models.catalogue.model.description import record_description
from orna_models.catalogue.model.ledger import CURRENT, ROLES, Use, host_text, name_damage
from orna_models.catalogue.store.history import Store
from orna_models.catalogue.store.ledger import Ledger, catalogue_of, versions_of

ENVIRONMENT = "ORNA_LEDGER"
INTERVAL_ENVIRONMENT = "ORNA_LEDGER_INTERVAL"
DEFAULT_INTERVAL = 60.0
# The interval's bounds: a shorter one would spend the application's time on writes, and a longer
# one leaves a running process stale in the windows people gate with.
INTERVALS = (0.1, 86400.0)
# How long the end of the process waits for its last write (a file's lock is waited for up to a minute).
EXIT_WAIT = 5.0
_TOOLS = "orna_models.catalogue."


class Recorder:
    """The uses one process has made of the catalogues it rebuilt classes from, and their writes."""

    def __init__(self, service, role="reader", env="", interval=None, clock=time.time, err=None):
        if not (isinstance(service, str) and service.strip()):
            raise ValueError("record_use needs a service name")
        damage = name_damage(service, "a service's name") or name_damage(env or "", "an environment's name")
        if damage is not None:
            raise ValueError(f"record_use: {damage}")
        if role not in ROLES:
            raise ValueError(f"a role is one of {', '.join(ROLES)}, not {role!r}")
        self.service, self.role, self.env = service, role, env or ""
        self.interval = interval_from_environment() if interval is None else float(interval)
        if not INTERVALS[0] <= self.interval <= INTERVALS[1]:
            raise ValueError(f"an interval is a number of seconds from {INTERVALS[0]:g} to {INTERVALS[1]:g},"
                             f" not {interval!r}")
        self.clock = clock
        self.err = err
        self.writes = 0  # transactions written, for whoever counts them
        self._rebuilt = collections.deque()  # (record, time) as the extension reported them
        self._seen = {}  # record class -> {(domain, model, fingerprint): first seen}
        self._versions = {}  # record class -> {(domain, model, fingerprint): version number}
        self._said = set()  # the catalogues whose failure was said
        self._flushing = threading.Lock()
        self._stopping = threading.Event()
        self._thread = None

    # Called by the extension's stored-record step: it must not fail and must not wait.
    def observe(self, record):
        self._rebuilt.append((record, self.clock()))

    def start(self):
        self._stopping = threading.Event()
        thread = threading.Thread(target=self._run, name="orna_models ledger", daemon=True)
        thread.start()
        self._thread = thread

    def _run(self):
        while not self._stopping.wait(self.interval):
            self.flush()
        self.flush()

    def stop(self, wait=EXIT_WAIT):
        """Ends the thread after one last write; says so when that write did not end within `wait` s."""
        thread, self._thread = self._thread, None
        self._stopping.set()
        if thread is None:
            return
        thread.join(wait)
        if thread.is_alive():
            self._say("the ledger", f"the last write did not end within {wait:g} s at exit; the uses since the"
                      " previous write are not recorded")

    def flush(self):
        """Writes every use seen so far with the time now as its last sighting: one transaction a catalogue."""
        with self._flushing:
            self._take_queue()
            now = self.clock()
            for record_class, seen in list(self._seen.items()):
                self._write(record_class, seen, now)

    def _take_queue(self):
        while self._rebuilt:
            record, seen_at = self._rebuilt.popleft()
            if type(record).__module__.startswith(_TOOLS):
                continue  # the tools' own rebuilds (of an old version, a verify) into stores of their own
            try:
                model = record_description(record)
            except Exception as error:  # a record the class was built from, but that cannot be described
                self._say(type(record).__name__, f"cannot describe the record of {getattr(record, 'model_name', '?')}:"
                          f" {type(error).__name__}: {error}")
                continue
            uses = self._seen.setdefault(type(record), {})
            uses.setdefault((model.domain, model.name, model.fingerprint), seen_at)

    def _write(self, record_class, seen, now):
        catalogue = None
        try:
            catalogue = catalogue_of(record_class)
            store = Store(catalogue)
            with store.transaction():
                known = self._versions.setdefault(record_class, {})
                unknown = [key for key in seen if key not in known]
                if unknown:
                    known.update((key, version) for key, version in versions_of(store, unknown).items()
                                 if version != CURRENT)  # a current record may be published later
                host = host_text(socket.gethostname())
                # A clock set back since a record was seen: its sighting is not later than now.
                replaced = Ledger(catalogue).add(
                    Use(self.service, self.role, self.env, domain, model,
                        known.get((domain, model, fingerprint), CURRENT), min(first, now), now, (host,))
                    for (domain, model, fingerprint), first in seen.items())
            self.writes += 1
        except Exception as error:  # the ledger never fails the application: said once, tried again later
            label = catalogue.label if catalogue is not None else record_class.__name__
            self._say(label, f"cannot record the use of its models in {label}: {type(error).__name__}: {error}")
            return
        if replaced:
            more = f" and {len(replaced) - 1} more" if len(replaced) > 1 else ""
            self._say(("damaged", catalogue.label), f"a damaged ledger record in {catalogue.label}:"
                      f" {replaced[0].text}{more}; replaced by the use this process saw", end="recording goes on")

    def _say(self, what, text, end="the application goes on without it"):
        if what in self._said:
            return
        self._said.add(what)
        try:
            print(f"orna_models ledger: {' '.join(text.split())}; {end}", file=self.err or sys.stderr, flush=True)
        except Exception:  # stderr closed: there is nobody to tell
            pass

    def _after_fork(self):
        """In a child made by fork: the parent's thread is not there; the child records as its own process."""
        self._flushing = threading.Lock()
        self._thread = None
        if not self._stopping.is_set():
            self.start()


# The one recorder of the process, as the extension's one observer is.
_recorder = None


def record_use(service, role="reader", *, env="", interval=None, clock=time.time):
    """Records from now on which versions this process rebuilds, as `service` in `role` (reader or writer).

    `interval` is the seconds between writes (default: ORNA_LEDGER_INTERVAL, else 60); `clock` gives
    the time (seconds since the epoch). A recorder already running is stopped, after its last write.
    """
    global _recorder
    recorder = Recorder(service, role, env, interval, clock)
    stop_recording()
    recorder.start()  # first: a recorder without its thread would queue what it hears for ever
    _recorder = recorder
    observe(recorder.observe)
    return recorder


def stop_recording():
    """Stops recording, after one last write of what was seen."""
    global _recorder
    recorder, _recorder = _recorder, None
    if recorder is None:
        return
    if observer() == recorder.observe:
        observe(None)
    recorder.stop()


def recording():
    """The recorder of this process, or None."""
    return _recorder


def interval_from_environment():
    text = os.environ.get(INTERVAL_ENVIRONMENT)
    if text is None:
        return DEFAULT_INTERVAL
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not INTERVALS[0] <= value <= INTERVALS[1]:
        _tell(f"{INTERVAL_ENVIRONMENT}={_shown(text)} is not a number of seconds from {INTERVALS[0]:g} to"
              f" {INTERVALS[1]:g}; writing once every {DEFAULT_INTERVAL:g} s")
        return DEFAULT_INTERVAL
    return value


def record_from_environment():
    """Starts recording when ORNA_LEDGER asks for it; a value it cannot read is said, and nothing is recorded."""
    text = os.environ.get(ENVIRONMENT, "")
    service, _, role = text.partition(":")
    if not service.strip() or (role and role not in ROLES):
        _tell(f"{ENVIRONMENT}={_shown(text)} is neither SERVICE nor SERVICE:writer; nothing is recorded")
        return None
    damage = name_damage(service.strip(), "the service's name")
    if damage is not None:
        _tell(f"{ENVIRONMENT}: {damage}; nothing is recorded")
        return None
    try:
        return record_use(service.strip(), role or "reader")
    except Exception as error:  # no thread to be had, say: the import of orna_models goes on all the same
        _tell(f"cannot record as {ENVIRONMENT} asks: {type(error).__name__}: {' '.join(str(error).split())};"
              " nothing is recorded")
        return None


def _shown(text):
    """A value of the environment as a message shows it: quoted, escaped, and cut when it is long."""
    return repr(text) if len(text) <= 200 else repr(text[:200]) + "…"


def _tell(text):
    try:
        print(f"orna_models ledger: {text}", file=sys.stderr, flush=True)
    except Exception:  # stderr closed: there is nobody to tell
        pass


def _at_exit():
    stop_recording()


def _after_fork_in_child():
    if _recorder is not None:
        _recorder._after_fork()


atexit.register(_at_exit)
os.register_at_fork(after_in_child=_after_fork_in_child)
