"""The ledger of use, kept beside the records and their history on the catalogue's own engine.

One collection named after the catalogue's collection C, `C.ledger`, holds one document a use:
keyed by (service, env, role, domain, model, version), with the domain and the model at the top,
where the file's engine indexes them, so the uses of one model (or of a domain) are one read. A
write of several uses is one transaction that reads the documents of their keys and saves each
merged (see `model.ledger.merged`), so processes that record the same use at once lose nothing.

Each document also names the UTC day of its use's last sighting, beside its domain, in one text
entry (`last_day`) that every write keeps up to date, so the uses that can be live in a window are
read a day at a time: a few equality lookups whatever the ledger has ever recorded. A ledger
written before that entry is read whole until a write settles it: the write gives every sound
document the entry and then saves the layout's marker, which the readers look up first; while a
damaged record stands, no marker is written and the domain is read whole, as before.

Every document read back is hostile until checked whole: its entries and theirs, each of its kind,
names a table or a log can show, sightings in order and not ahead of the reader's clock by more
than FUTURE_SKEW, its hosts within their bounds, its key that of its use. One that fails is
Damaged: the reads name it (a gate refuses rather than take its use for absent), and a write of
its key replaces it by the use the writer saw, never merged with what it holds, so it invents no use.
"""
import datetime
import json
import time
from dataclasses import dataclass, field

import orna_engine

from ..errors import CatalogueError
from ..model.ledger import (CURRENT, DIGEST, FUTURE_SKEW, HOST_COUNT, HOST_NAME_LIMIT, HOST_NAMES, ROLES, Use,
                            host_digest, is_version, merged, name_damage, time_of, time_text)
from ..model.texts import shown
from .access import Catalogue, read
from .address import redact
from .history import Store

# Characters of a damaged record's identifier that a message shows.
SHOWN_RECORD = 120
# The most days a read of the uses since a time looks up one by one (a window of 31 days and the
# day ahead that a sighting may be); a longer span reads the domain (or the model) whole.
DAY_READS = 33
# The layout marker's identifier and entry: no use's key, which is a JSON list.
LAYOUT_ID = "layout"
LAYOUT = {"layout": "last_day"}


@dataclass(frozen=True)
class Damaged:
    """A stored ledger document that is not a sound use: its identifier as a message shows it, and why."""

    record: str
    reason: str
    doc_id: object = field(default=None, compare=False, repr=False)  # as the engine stores it, for a removal

    @property
    def text(self):
        return f"{self.record} ({self.reason})"


class Ledger:
    """The ledger collection of one catalogue."""

    def __init__(self, catalogue):
        self.catalogue = catalogue
        self.engine = catalogue.record_class._engine
        self.collection = f"{catalogue.record_class.get_collection_name(self.engine)}.ledger"

    def read(self, domain, model=None):
        """(uses, damaged records) of a model, or of every model of a domain for None: one read."""
        criteria = {"domain": domain} if model is None else {"domain": domain, "model": model}
        now = time.time()
        uses, damaged = [], []
        for document in read(self.catalogue.label, self.engine.find, self.collection, criteria):
            found = _checked(document, now)
            (damaged if isinstance(found, Damaged) else uses).append(found)
        return uses, damaged

    def uses_since(self, domain, since, model=None):
        """The uses of a model (or of a domain's models) whose last sighting can be at or after
        `since`: every one that is, and some earlier ones of its first day. CatalogueError naming
        a damaged record read, as `uses_of`.

        A sighting is believed up to FUTURE_SKEW ahead of this reader's clock, so the days read run
        from that of `since` to that of the clock plus FUTURE_SKEW: a host whose clock is ahead, or
        a reader whose clock went back, still finds the use. Each day is one lookup; a span of more
        than DAY_READS days, or a ledger not yet settled (see `settle`), is read whole."""
        now = time.time()
        days = _days(since, now + FUTURE_SKEW)
        if days is None or not self.settled():
            return [use for use in self.uses_of(domain, model) if use.last_seen >= since]
        uses, damaged = [], []
        for day in days:
            criteria = {"last_day": _last_day(domain, day)}
            if model is not None:
                criteria["model"] = model
            for document in read(self.catalogue.label, self.engine.find, self.collection, criteria):
                found = _checked(document, now)
                (damaged if isinstance(found, Damaged) else uses).append(found)
        if damaged:
            raise CatalogueError(damage_text(self.catalogue.label, damaged))
        return [use for use in uses if use.last_seen >= since]

    def settled(self):
        """Whether every use of the ledger names the day of its last sighting: its marker is stored.
        A marker the engine cannot decode is taken for none, which only makes the reads whole."""
        try:
            return read(self.catalogue.label, self.engine.load, self.collection, LAYOUT) is not None
        except CatalogueError:
            return False

    def settle(self):
        """Gives each sound document written before the day entry that entry, and stores the marker
        when no damaged record is left; the caller holds the transaction. One read of the whole
        ledger, once: a settled ledger is left as it is."""
        if self.settled():
            return
        try:
            documents = self.engine.find(self.collection, {})
        except _UNDECODABLE:  # a row no use can be read from: read whole until it is replaced or removed
            return
        now, sound = time.time(), True
        for document in documents:
            if isinstance(document, dict) and document.get("_id") == LAYOUT_ID:
                continue
            use = _checked(document, now)
            if isinstance(use, Damaged):
                sound = False
            elif "last_day" not in document:
                self.engine.save(self.collection, document["key"], _document(document["key"], use))
        if sound:
            self.engine.save(self.collection, LAYOUT_ID, dict(LAYOUT))

    def uses_of(self, domain, model=None):
        """Every recorded use of a model (or of a domain's models): one read. CatalogueError naming a
        damaged record: what reads this judges by every use, and cannot tell whether that one is live."""
        uses, damaged = self.read(domain, model)
        if damaged:
            raise CatalogueError(damage_text(self.catalogue.label, damaged))
        return uses

    def add(self, uses):
        """Records the uses, each merged with the sound one stored under its key; the caller holds the
        transaction. A damaged document of a key is replaced by the use: the Damaged replaced."""
        combined = {}  # one use of a key (two contents no version holds are both the current one's)
        for use in uses:
            combined[_id(use)] = merged(combined.get(_id(use)), use)
        # In one order of keys, so two recorders sharing keys lock their rows in the same order.
        keys = sorted(combined)
        uses = [combined[key] for key in keys]
        replaced = []
        for key, use, stored in zip(keys, uses, self._stored(keys)):
            if isinstance(stored, Damaged):
                replaced.append(stored)
                stored = None
            self.engine.save(self.collection, key, _document(key, merged(stored, use)))
        self.settle()
        return replaced

    def damaged_of(self, domain, model):
        """The damaged records of a model: those its reads name, and the rows of its keys the engine
        cannot decode. One scan of the ledger."""
        found = []

        def undecodable(doc_id, reason):
            if _names_model(doc_id, domain, model):
                found.append(Damaged(_shown_record(doc_id), f"the engine cannot decode it: {reason}", doc_id))

        now = time.time()
        for document in read(self.catalogue.label, lambda: list(self.engine.scan(self.collection,
                                                                                 damaged=undecodable))):
            if isinstance(document, dict) and (document.get("domain"), document.get("model")) == (domain, model):
                checked = _checked(document, now)
                if isinstance(checked, Damaged):
                    found.append(checked)
        return found

    def remove(self, damaged):
        """Removes the damaged records; the caller holds the transaction."""
        for item in damaged:
            self.engine.remove(self.collection, item.doc_id)

    def _stored(self, keys):
        """For each key, its stored use, Damaged, or None."""
        now = time.time()
        try:
            documents = self._documents(keys)
        except CatalogueError:  # a row the engine cannot decode spoils the batch: each key on its own
            documents = [read(self.catalogue.label, self._one, key) for key in keys]
        return [document if document is None or isinstance(document, Damaged) else _checked(document, now)
                for document in documents]

    def _documents(self, keys):
        """The documents stored under the keys, by identifier where the engine can: what a save replaces."""
        if not keys:
            return []
        by_id = getattr(self.engine, "load_ids", None)
        if callable(by_id):
            return read(self.catalogue.label, by_id, self.collection, keys)
        criteria = [{"key": key} for key in keys]
        batch = getattr(self.engine, "load_many", None)
        if callable(batch):
            return read(self.catalogue.label, batch, self.collection, criteria)
        return [read(self.catalogue.label, self.engine.load, self.collection, item) for item in criteria]

    def _one(self, key):
        by_id = getattr(self.engine, "load_ids", None)
        try:
            return by_id(self.collection, [key])[0] if callable(by_id) else self.engine.load(self.collection,
                                                                                               {"key": key})
        except _UNDECODABLE as error:
            return Damaged(_shown_record(key), f"the engine cannot decode it: {error.reason}", key)


_UNDECODABLE = getattr(orna_engine, "DamagedRecord", ())


def damage_text(label, damaged):
    """One line naming the first damaged record of a read, and how many more there are."""
    more = f" and {len(damaged) - 1} more" if len(damaged) > 1 else ""
    return (f"a damaged ledger record in {label}: {damaged[0].text}{more}; its use cannot be told live or gone,"
            " so nothing is judged by the ledger until it is recorded again or removed (ledger remove-damaged)")


def catalogue_of(record_class):
    """The catalogue whose records are those of `record_class`, named by its engine's file or server."""
    engine = record_class._engine
    collection = record_class.get_collection_name(engine)
    where = getattr(engine, "path", None) or getattr(engine, "dsn", None)
    label = redact(where) if isinstance(where, str) else f"{record_class.__name__} ({engine.__name__})"
    return Catalogue(label, record_class, collection)


def record(catalogue, uses):
    """Records the uses in one transaction of the catalogue's engine: the Damaged records replaced."""
    store = Store(catalogue)
    with store.transaction():
        return Ledger(catalogue).add(uses)


def versions_of(store, wanted):
    """{(domain, model, fingerprint): version} for the (domain, model, fingerprint) triples wanted.

    A content is the version of the head of its model when the head holds it, else the latest
    version that holds it (a record restored or left behind by a later publish), else CURRENT: a
    stored record no version holds. The heads are one read a domain; the versions of a model are
    read only when its head does not hold the content.
    """
    wanted = list(wanted)
    heads = store.heads_of({domain for domain, _, _ in wanted})
    found, series = {}, {}
    for domain, model, fingerprint in wanted:
        head = heads.get((domain, model))
        if head is not None and head.fingerprint == fingerprint:
            found[domain, model, fingerprint] = head.number
            continue
        if head is not None and (domain, model) not in series:
            series[domain, model] = store.entries(domain, model)
        numbers = [entry.version.number for entry in series.get((domain, model), ())
                   if entry.version.fingerprint == fingerprint]
        found[domain, model, fingerprint] = max(numbers, default=CURRENT)
    return found


def _id(use):
    return json.dumps([use.service, use.env, use.role, use.domain, use.model, use.version])


def _document(key, use):
    last_seen = time_text(use.last_seen)
    return {"key": key, "domain": use.domain, "model": use.model, "last_day": _last_day(use.domain, last_seen[:10]),
            "use": {"service": use.service, "env": use.env, "role": use.role, "version": use.version,
                    "first_seen": time_text(use.first_seen), "last_seen": last_seen, "hosts": list(use.hosts),
                    "host_ids": list(use.counted), "host_count": use.host_count}}


def _last_day(domain, day):
    """The day entry of the uses of `domain` last seen on `day` (YYYY-MM-DD): the domain and the day
    in one text, so that one lookup of the index is narrowed by both."""
    return json.dumps([domain, day])


def _days(since, until):
    """The UTC days (YYYY-MM-DD) from that of `since` to that of `until`, or None past DAY_READS of them."""
    try:
        first, last = (datetime.datetime.fromtimestamp(moment, datetime.timezone.utc).date()
                       for moment in (since, until))
    except (ValueError, OverflowError, OSError):  # a window reaching before the first year
        return None
    count = (last - first).days + 1
    if count > DAY_READS:
        return None
    return [(first + datetime.timedelta(days=offset)).isoformat() for offset in range(max(count, 0))]


# A document as first written, and as written now, naming the day of its last sighting.
_ENTRIES = {"_id", "key", "domain", "model", "use"}
_DAY_ENTRIES = _ENTRIES | {"last_day"}
# A use as first written, naming every host it was seen on, and as written now, bounded.
_NAMING_EVERY_HOST = {"service", "env", "role", "version", "first_seen", "last_seen", "hosts"}
_BOUNDED = _NAMING_EVERY_HOST | {"host_ids", "host_count"}
_HEX = frozenset("0123456789abcdef")


def _checked(document, now):
    """The use a stored document holds, or Damaged saying why it holds none."""
    try:
        return _use(document, now)
    except ValueError as error:
        name = document.get("_id") if isinstance(document, dict) else None
        return Damaged(_shown_record(name), str(error), name)


def _names_model(doc_id, domain, model):
    """Whether a ledger record's identifier is the key of a use of domain/model."""
    try:
        key = json.loads(doc_id) if isinstance(doc_id, str) and len(doc_id) <= 10_000 else None
    except ValueError:
        return False
    return isinstance(key, list) and len(key) == 6 and key[3:5] == [domain, model]


def _shown_record(name):
    if not isinstance(name, str):
        return "a record without an identifier"
    return shown(name if len(name) <= SHOWN_RECORD else name[:SHOWN_RECORD] + "…")


def _use(document, now):
    if not isinstance(document, dict) or document.keys() not in (_ENTRIES, _DAY_ENTRIES):
        raise ValueError("not a ledger record: its entries are not key, domain, model and use (and last_day)")
    inner = document["use"]
    if not isinstance(inner, dict) or inner.keys() not in (_NAMING_EVERY_HOST, _BOUNDED):
        raise ValueError("its use lacks an entry or holds one of its own")
    for what, text in (("its service", inner["service"]), ("its env", inner["env"])):
        damage = name_damage(text, what)
        if damage is not None:
            raise ValueError(damage)
    if not inner["service"].strip():
        raise ValueError("its service is blank")
    if not (isinstance(document["domain"], str) and isinstance(document["model"], str)):
        raise ValueError("its domain or model is not a text")
    if not (isinstance(inner["role"], str) and inner["role"] in ROLES):
        raise ValueError("its role is neither reader nor writer")
    if not is_version(inner["version"]):
        raise ValueError("its version is neither a number from 1 nor current")
    first, last = _time(inner["first_seen"], "its first sighting"), _time(inner["last_seen"], "its last sighting")
    if first > last:
        raise ValueError("its first sighting is after its last")
    if last > now + FUTURE_SKEW:
        raise ValueError(f"its last sighting is in the future: {time_text(last)}")
    hosts, counted, beyond = _hosts(inner)
    use = Use(inner["service"], inner["role"], inner["env"], document["domain"], document["model"],
              inner["version"], first, last, hosts, counted, beyond)
    if not (document["key"] == _id(use) and document["_id"] == document["key"]):
        raise ValueError("its key is not that of its use")
    if "last_day" in document and document["last_day"] != _last_day(use.domain, inner["last_seen"][:10]):
        raise ValueError("its last_day is not the domain and the day of its last sighting")
    return use


def _time(text, what):
    try:
        return time_of(text)
    except (ValueError, OverflowError):
        raise ValueError(f"{what} is not a UTC time") from None


def _hosts(inner):
    """(the hosts named, the digests counted, the count beyond them) of a stored use."""
    hosts = inner["hosts"]
    if not (isinstance(hosts, list) and hosts):
        raise ValueError("its hosts are not a list of names")
    for host in hosts:
        damage = name_damage(host, "a host's name", HOST_NAME_LIMIT)
        if damage is not None:
            raise ValueError(damage)
    if len(set(hosts)) != len(hosts):
        raise ValueError("it names a host twice")
    if "host_ids" not in inner:  # written before uses were bounded: every host named, sorted
        counted = sorted({host_digest(host) for host in hosts})
        beyond = len(counted) if len(counted) > HOST_COUNT else 0
        return tuple(hosts[:HOST_NAMES]), () if beyond else tuple(counted), beyond
    counted, count = inner["host_ids"], inner["host_count"]
    if not (isinstance(counted, list) and len(counted) <= HOST_COUNT
            and all(isinstance(item, str) and len(item) == DIGEST and set(item) <= _HEX for item in counted)
            and counted == sorted(set(counted))):
        raise ValueError(f"its host digests are not at most {HOST_COUNT} distinct digests in order")
    if len(hosts) > HOST_NAMES:
        raise ValueError(f"it names more than {HOST_NAMES} hosts")
    exact = type(count) is int and count == len(counted) and all(host_digest(host) in counted for host in hosts)
    if not (exact or (counted == [] and type(count) is int and count > HOST_COUNT)):
        raise ValueError("its host count is not that of its hosts")
    return tuple(hosts), tuple(counted), 0 if exact else count
