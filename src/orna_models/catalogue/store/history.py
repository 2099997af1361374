"""The published versions of each model, kept beside the records on the catalogue's own engine.

Collections named after the catalogue's collection C hold them, written only through the engine
contract (`save`, `load`, `find`), so history lives wherever the records do:

- `C.versions`: one document a version, keyed by (domain, model, number), holding the model's
  canonical text, its fingerprint, the tree fingerprint of the publish, time, origin, lineage,
  waived rules and reason, the version numbers of the classes its fields held then and (from
  when versions record it) of every class of its tree, and the fingerprint of the head it made;
- `C.heads`: one document a model: its latest number and fingerprint, the number of the version
  that started its lineage (`since`), and what the gate needs of its current lineage: the
  (number, fingerprint) of the latest version of each distinct content, and from three such
  contents on, their summary (`summary`: what binds its parts kept apart, a few numbers and
  digests), so a publish reads one small document a model and a few versions whatever their
  number. A head of pairs alone (a short lineage, or one written before summaries) has the gate
  read the texts of those versions, all models' in one call;
- `C.fingerprints`: one document a model whose head has a summary: the fingerprints of the contents
  it sums up, kept apart so that the full gate never reads them; a publish that adds a version
  does, and one that judges forward against the versions live readers use;
- `C.summaries`: one document a model whose head has a summary: the tables of the parts of its
  contents, read by the full gate and by a publish that adds a version, all models' in one call
  (a head written before they were kept apart holds them in its summary's text);
- `C.modes`: the compatibility mode of a domain (model "") or of one model (None once unset);
- `C.mode_changes`: one document a change of a mode: when, by whom, why, from what to what;
- `C.retirements`: one document a retirement of a model's versions up to a number: when, by
  whom, why; the latest is in force, and the gate compares with none of those versions.

Everything read back is checked like an imported file: its layout, and each text against its
fingerprint; and a history against its head (`check_histories` on the gate's path, in a few
versions a model; `histories` whole), so a damaged one is refused, never read as no history.
"""
import dataclasses
import functools
import json
import socket
import uuid
from dataclasses import asdict, dataclass

from ..errors import CatalogueError
from ..formats.baseline_file import head_of
from ..gate.compare import Comparisons, compare_models
from ..gate.lineage import places
from ..gate.summary import SUMMARISED_FROM, Stored
from ..gate.summary import row as summary_row
from ..gate.summary import rows as summary_rows
from ..gate.summary import summarise, with_version
from ..gate.verdict import Compared, Summarised, judge
from ..model.canonical import DuplicateKey, canonical_text, loads, sha256
from ..model.description import description, tree_fingerprint
from ..model.live import dump_order
from ..model.modes import MODES
from ..model.schema import check_layout, export_document
from ..model.texts import shown
from ..model.versions import (Entry, Head, ModeChange, Retirement, Version, lineage_damage, lineage_start, user_name,
                              utc_now)
from .access import read
from .verifications import is_run


_MODE_CHANGE_ENTRIES = {"domain", "model", "mode", "previous", "time", "user", "host", "message"}


class Store:
    """The history collections of one catalogue, on the catalogue's engine."""

    def __init__(self, catalogue):
        self.catalogue = catalogue
        self.engine = catalogue.record_class._engine
        base = catalogue.record_class.get_collection_name(self.engine)
        self.versions, self.heads, self.modes = f"{base}.versions", f"{base}.heads", f"{base}.modes"
        self.mode_changes = f"{base}.mode_changes"
        self.retirements = f"{base}.retirements"
        self.fingerprints = f"{base}.fingerprints"
        self.summaries = f"{base}.summaries"
        self._kept = {}  # model key -> the text of the fingerprints its summary keeps apart, as read
        self._tables = {}  # model key -> the text of the tables its summary keeps apart, as read

    def _read(self, call, *args):
        return read(self.catalogue.label, call, *args)

    def transaction(self):
        begin = getattr(self.engine, "transaction", None)
        if not callable(begin):
            raise CatalogueError(f"the engine {self.engine.__name__} of {self.catalogue.label} has no transactions:"
                                 " publishing needs one to store history and records together")
        return begin()

    # Heads and versions.

    def heads_of(self, domains):
        """The head of every model with history in the given domains, by key."""
        found = {}
        for domain in sorted(set(domains)):
            for document in self._read(self.engine.find, self.heads, {"domain": domain}):
                head = self._head(document)
                found[head.key] = head
        return found

    def _head(self, document):
        return _head(document, self.catalogue.label, self._fingerprints_of, self._tables_of)

    def read_fingerprints(self, heads):
        """Reads the fingerprints that the summaries of `heads` keep apart (None and heads of pairs
        are passed over), all in one call where the engine can, for each summary to take when it
        needs them."""
        self._read_kept([head.key for head in heads if head is not None and head.summary is not None])

    def read_summaries(self, heads):
        """Reads the tables that the summaries of `heads` keep apart (None, heads of pairs and
        summaries that hold their tables are passed over), all in one call where the engine can,
        for each summary to take when it is decoded."""
        self._read_apart([head.key for head in heads if head is not None and head.summary is not None
                          and head.summary.tables_apart], self.summaries, "summary", self._tables)

    def _read_kept(self, keys):
        self._read_apart(keys, self.fingerprints, "fingerprints", self._kept)

    def _read_apart(self, keys, collection, entry, into):
        """Reads into `into` the text each model of `keys` keeps apart in `collection` (None where
        there is none), those not read yet."""
        keys = [key for key in dict.fromkeys(keys) if key not in into]
        for key, document in zip(keys, self._documents(keys, collection)):
            inner = document.get(entry) if isinstance(document, dict) else None
            into[key] = inner.get("text") if isinstance(inner, dict) else None

    def _fingerprints_of(self, key):
        self._read_kept([key])
        return self._kept[key]

    def _tables_of(self, key):
        self._read_apart([key], self.summaries, "summary", self._tables)
        return self._tables[key]

    def check_histories(self, keys, heads=None):
        """The heads of the models `keys` (by key) that have history, each with the number that
        started its lineage (`Head.since`); raises CatalogueError naming the model whose history is
        damaged.

        `heads` are the heads found by their domains (`heads_of`), read when not given. The check
        reads a few versions a model, all models' in one call where the engine can, whatever the
        length of their histories: the version the head names and the one after it (a head behind
        its versions), the version that started its lineage and the one before (a lineage started
        without a waiver), and version 1 of a model without a head (versions that no head accounts
        for). A head written before heads kept where its lineage started, in a lineage after the
        first, has its versions read whole.
        """
        keys = list(dict.fromkeys(keys))
        if not keys or not callable(getattr(self.engine, "find", None)):
            return {}  # an engine that cannot search holds no history: publishing reads heads by search
        if heads is None:
            heads = self.heads_of(domain for domain, _ in keys)
        wanted = {key: _numbers_checked(heads.get(key)) for key in keys}
        places = list(dict.fromkeys((*key, number) for key, numbers in wanted.items() for number in numbers))
        documents = dict(zip(places, self._documents(places)))
        checked = {}
        for key in keys:
            head = heads.get(key)
            if head is None:
                if documents[(*key, 1)] is not None:
                    raise self._unheaded(key)
                continue
            self._check_head(head, documents[(*key, head.number)])
            if documents[(*key, head.number + 1)] is not None:
                raise self.damaged(key, f"version {head.number + 1} is stored, but its head names version"
                                        f" {head.number}")
            since = head.started
            if since is None:
                since = lineage_start(self._whole(key, head))
            elif not _starts_lineage(head, since, documents.get((*key, since)), documents.get((*key, since - 1))):
                raise self.damaged(key, history_damage(self.series(*key), head)
                                   or f"its head has lineage {head.lineage} start at version {since}, which its"
                                      " versions do not show")
            checked[key] = dataclasses.replace(head, since=since)
        return checked

    def damaged(self, key, what):
        """The error of a model whose history is damaged, saying what is wrong."""
        return CatalogueError(f"the history of {shown(key[0])}/{shown(key[1])} in {self.catalogue.label} is"
                              f" damaged: {what}")

    def _unheaded(self, key):
        """The error of a model with versions and no head that its domain finds."""
        hidden = self._read(self.engine.load, self.heads, {"_id": _id(*key)}) is not None
        return self.damaged(key, "its head is not found by its domain (its index entry was changed)" if hidden
                            else "it has versions but no head")

    def _whole(self, key, head):
        """The versions of a model, checked whole against its head."""
        found = self.series(*key)
        damage = history_damage(found, head)
        if damage is not None:
            raise self.damaged(key, damage)
        return [entry.version for entry in found]

    def histories(self, keys):
        """{key: [Entry, ...] oldest first} of the models `keys`, each history checked whole against
        its head: every version is accounted for by a head its domain finds, and the reverse."""
        keys = list(dict.fromkeys(keys))
        heads = self.heads_of(domain for domain, _ in keys)
        self.read_fingerprints(heads.get(key) for key in keys)
        self.read_summaries(heads.get(key) for key in keys)
        found = {}
        for key in keys:
            entries = found[key] = self.series(*key)
            if entries and key not in heads:
                raise self._unheaded(key)
            damage = history_damage(entries, heads.get(key))
            if damage is not None:
                raise self.damaged(key, damage)
        return found

    def all_histories(self):
        """Every version of every model, by domain, model and number, found among the versions
        themselves (never through the heads alone), each history checked whole against its head."""
        series = {}
        for document in self._read(self.engine.find, self.versions, {}):
            entry = _entry(document, self.catalogue.label)
            series.setdefault((entry.domain, entry.name), []).append(entry)
        heads = {}
        for document in self._read(self.engine.find, self.heads, {}):
            head = self._head(document)
            heads[head.key] = head
        found = self.heads_of(domain for domain, _ in [*series, *heads])
        self.read_fingerprints(heads.values())
        self.read_summaries(heads.values())
        entries = []
        for key in sorted({*series, *heads}):
            history = _in_order(series.get(key, []), key, self)
            if key in heads and key not in found:
                raise self.damaged(key, "its head is not found by its domain (its index entry was changed)")
            damage = history_damage(history, heads.get(key))
            if damage is not None:
                raise self.damaged(key, damage)
            entries += history
        return entries

    def _check_head(self, head, document):
        inner = document.get("version") if isinstance(document, dict) else None
        if not isinstance(inner, dict):
            raise CatalogueError(f"the history head of {head.domain}/{head.model} in {self.catalogue.label}"
                                 f" names version {head.number}, which is not stored")
        if (inner.get("fingerprint"), inner.get("lineage")) != (head.fingerprint, head.lineage):
            raise CatalogueError(f"the history head of {head.domain}/{head.model} in {self.catalogue.label}"
                                 f" disagrees with its version {head.number} (fingerprint or lineage)")
        # A head that sums up other versions than its version was published with could leave out
        # versions the gate must compare with.
        recorded = inner.get("head")
        if recorded != head.digest and (recorded is not None or head.summary is not None):
            raise CatalogueError(f"the history head of {head.domain}/{head.model} in {self.catalogue.label}"
                                 f" disagrees with its version {head.number} (the versions it sums up)")

    def entry(self, domain, model, number):
        document = self._read(self.engine.load, self.versions, {"key": _id(domain, model, number)})
        if document is None:
            raise CatalogueError(f"{domain}/{model} has no version {number} in {self.catalogue.label}")
        return _entry(document, self.catalogue.label)

    def entries_numbered(self, domain, model, numbers):
        """The versions of a model with these numbers, read in one call where the engine can."""
        return self.entries_at([(domain, model, number) for number in numbers])

    def entries_at(self, keys):
        """The versions of (domain, model, number) keys, read in one call where the engine can."""
        found = self.stored_entries(keys)
        for domain, model, number in keys:
            if (domain, model, number) not in found:
                raise CatalogueError(f"{domain}/{model} has no version {number} in {self.catalogue.label}")
        return [found[key] for key in keys]

    def stored_entries(self, keys):
        """{key: Entry} of the (domain, model, number) keys stored, read in one call where the engine can."""
        keys = list(keys)
        return {key: _entry(document, self.catalogue.label)
                for key, document in zip(keys, self._documents(keys)) if document is not None}

    def _documents(self, keys, collection=None):
        """The version documents of (domain, model, number) keys (or the documents of another
        collection found by their key), None for one not stored."""
        collection = collection or self.versions
        criteria = [{"key": _id(*key)} for key in keys]
        if not criteria:
            return []
        batch = getattr(self.engine, "load_many", None)
        if callable(batch):
            return self._read(batch, collection, criteria)
        return [self._read(self.engine.load, collection, item) for item in criteria]

    def entries(self, domain, model):
        """The versions of a model, oldest first, its history checked whole against its head."""
        return self.histories([(domain, model)])[domain, model]

    def series(self, domain, model):
        """The versions of a model as stored, oldest first, numbered without gaps; not checked
        against its head."""
        documents = self._read(self.engine.find, self.versions, {"series": _id(domain, model)})
        return _in_order([_entry(document, self.catalogue.label) for document in documents], (domain, model), self)

    def write(self, written):
        """Saves (version entry, the head it makes) pairs; the caller holds the transaction."""
        self.require_new([entry for entry, _ in written])
        for entry, head in written:
            self.save_version(entry)
            self.save_head(head)

    def require_new(self, entries):
        """Raises CatalogueError when one of the versions is stored already: one read for them all."""
        keys = [(entry.domain, entry.name, entry.version.number) for entry in entries]
        for (domain, name, number), document in zip(keys, self._documents(keys)):
            if document is not None:
                raise CatalogueError(f"version {number} of {domain}/{name} is already stored in"
                                     f" {self.catalogue.label}: its history head is behind its versions, and a"
                                     " stored version is never overwritten")

    def save_version(self, entry):
        """Saves a version whose number `require_new` has found free."""
        version = entry.version
        key = _id(entry.domain, entry.name, version.number)
        # Only the entries that reads select by stand at the top, where the file's engine indexes
        # them, each naming few documents; the rest is nested, stored but not indexed. The text
        # is stored as bytes, as it is, and checked against the fingerprint when it is read. The
        # entries that are most often None are left out then, and read as None.
        optional = {"message": version.origin["message"], "reason": version.reason, "restores": version.restores,
                    "on_data": version.on_data, "readers": version.readers, "head": entry.digest,
                    "tree": _pins_json(entry.tree)}
        self.engine.save(self.versions, key, {"key": key, "series": _id(entry.domain, entry.name), "version": {
            "fingerprint": version.fingerprint, "text": canonical_text(version.model).encode("utf-8"),
            "tree_fingerprint": version.tree_fingerprint, "time": version.time,
            "user": version.origin["user"], "host": version.origin["host"],
            "lineage": version.lineage, "waived": list(version.waived),
            "held": _pins_json(entry.held),
            **{name: value for name, value in optional.items() if value is not None},
        }})

    def save_head(self, head):
        # A summary holds the contents: a head with one stores its text, and no pairs.
        contents = ({"summary": head.summary.text} if head.summary is not None
                    else {"contents": [list(pair) for pair in head.contents]})
        since = {} if head.since is None else {"since": head.since}
        key = _id(head.domain, head.model)
        if head.summary is not None:
            summary = head.summary.decoded
            self.engine.save(self.fingerprints, key, {"key": key, "domain": head.domain, "fingerprints": {
                "model": head.model, "lineage": head.lineage, "text": summary.fingerprints_text}})
            if summary.tables_text is not None:
                self.engine.save(self.summaries, key, {"key": key, "domain": head.domain, "summary": {
                    "model": head.model, "lineage": head.lineage, "text": summary.tables_text}})
        self.engine.save(self.heads, key, {
            "domain": head.domain, "head": {
                "domain": head.domain, "model": head.model, "number": head.number,
                "fingerprint": head.fingerprint, "lineage": head.lineage, **since, **contents,
            },
        })

    # Modes.

    def modes_of(self, domain):
        """{model name or "": mode} for the modes set in a domain ("" is the domain's own)."""
        found = {}
        for document in self._read(self.engine.find, self.modes, {"domain": domain}):
            model, mode = document.get("model"), document.get("mode")
            if not isinstance(model, str) or (mode is not None and mode not in MODES):
                raise CatalogueError(f"a damaged mode record in {self.catalogue.label}: {document.get('_id')!r}")
            if mode is not None:  # None: set once, then unset
                found[model] = mode
        return found

    def set_mode(self, domain, model, mode, message=None):
        """Stores a mode (None unsets it) and the record of its change; the caller holds the transaction."""
        if mode is not None and mode not in MODES:
            raise CatalogueError(f"unknown mode {mode!r}: use one of {', '.join(MODES)}")
        model = model or ""
        change = ModeChange(domain, model, mode, self.modes_of(domain).get(model), utc_now(), user_name(),
                            socket.gethostname(), message)
        self.write_mode(domain, model, mode)
        self.write_mode_change(change)
        return change

    def write_mode(self, domain, model, mode):
        self.engine.save(self.modes, _id(domain, model), {"domain": domain, "model": model, "mode": mode})

    def write_mode_change(self, change):
        """Stores the record of a change of a mode as it is (an import of a whole catalogue keeps them)."""
        self.engine.save(self.mode_changes, _id(change.domain, change.model, change.time, uuid.uuid4().hex),
                         {"domain": change.domain, "change": asdict(change)})

    def mode_changes_of(self, domain):
        """Every recorded change of a mode in a domain, oldest first."""
        found = []
        for document in self._read(self.engine.find, self.mode_changes, {"domain": domain}):
            inner = document.get("change") if isinstance(document, dict) else None
            if not (isinstance(inner, dict) and inner.keys() == _MODE_CHANGE_ENTRIES
                    and all(isinstance(inner[key], str) for key in ("domain", "model", "time", "user", "host"))
                    and all(inner[key] is None or inner[key] in MODES for key in ("mode", "previous"))
                    and (inner["message"] is None or isinstance(inner["message"], str))):
                raise CatalogueError(f"a damaged mode change record in {self.catalogue.label}: {_name(document)}")
            found.append(ModeChange(**inner))
        return sorted(found, key=lambda item: item.time)

    # Retirements.

    def write_retirement(self, retirement):
        """Stores a retirement as it is; the caller holds the transaction."""
        self.engine.save(self.retirements, _id(retirement.domain, retirement.model, retirement.upto),
                         {"domain": retirement.domain, "retirement": asdict(retirement)})

    def retirements_of(self, domain):
        """Every retirement recorded in a domain, by model and number."""
        found = []
        for document in self._read(self.engine.find, self.retirements, {"domain": domain}):
            inner = document.get("retirement") if isinstance(document, dict) else None
            if not (isinstance(inner, dict) and is_retirement(inner) and inner["domain"] == domain):
                raise CatalogueError(f"a damaged retirement record in {self.catalogue.label}: {_name(document)}")
            found.append(Retirement(**inner))
        return sorted(found, key=lambda item: (item.model, item.upto))

    def retired_of(self, domain):
        """{model: the version retired up to} of the models of a domain with a retirement."""
        return {item.model: item.upto for item in self.retirements_of(domain)}


_RETIREMENT = {"domain": str, "model": str, "upto": int, "time": str, "user": str, "host": str, "reason": str,
               "window": str}


def is_retirement(value):
    """Whether a stored retirement has its entries, each of its kind."""
    return (value.keys() == {*_RETIREMENT, "previous", "data"}
            and all(type(value[key]) is kind for key, kind in _RETIREMENT.items()) and value["upto"] >= 1
            and (value["previous"] is None or (type(value["previous"]) is int and 1 <= value["previous"] < value["upto"]))
            and (value["data"] is None or isinstance(value["data"], str)))


def _id(*parts):
    return json.dumps(parts)


def _in_order(entries, key, store):
    """A model's entries by number, which must run 1, 2, ... without a gap."""
    found = sorted(entries, key=lambda item: item.version.number)
    if [item.version.number for item in found] != list(range(1, len(found) + 1)):
        raise CatalogueError(f"the history of {key[0]}/{key[1]} in {store.catalogue.label} has gaps")
    return found


def _numbers_checked(head):
    """The version numbers `check_histories` reads of a model with this head (or none)."""
    if head is None:
        return [1]
    since = head.started
    # A head in lineage 1 starts at version 1, which the check of its lineage's start needs not read.
    return [head.number, head.number + 1, *((since, since - 1) if since is not None and since > 1 else ())]


def _starts_lineage(head, since, started, before):
    """Whether the head's lineage starts at version `since`, as the version documents at `since`
    and `since - 1` show (read for a lineage after the first): lineage 1 at version 1, a later one
    where a version records the rules it waived and why."""
    if (since == 1) != (head.lineage == 1):
        return False
    if since == 1:
        return True
    first, previous = _inner(started), _inner(before)
    if first is None or first.get("lineage") != head.lineage:
        return False
    waived, reason = first.get("waived"), first.get("reason")
    return (previous is not None and previous.get("lineage") == head.lineage - 1 and isinstance(waived, list)
            and bool(waived) and isinstance(reason, str) and bool(reason.strip()))


def _inner(document):
    inner = document.get("version") if isinstance(document, dict) else None
    return inner if isinstance(inner, dict) else None


def history_damage(entries, head):
    """What is wrong with a model's history, its entries (oldest first, numbered without gaps)
    against its head (None when it has none), or None when the head sums up exactly its versions."""
    if not entries:
        return None if head is None else f"its head names version {head.number}, which is not stored"
    if head is None:
        return "it has versions but no head"
    damage = lineage_damage([entry.version for entry in entries])
    if damage is not None:
        return damage
    latest = entries[-1]
    if head.number != latest.version.number:
        return f"version {latest.version.number} is stored, but its head names version {head.number}"
    rebuilt = head_of(head.domain, head.model, entries)
    if head.summary is None:  # a head of pairs, as written before summaries
        rebuilt = dataclasses.replace(rebuilt, pairs=rebuilt.contents, summary=None)
    elif rebuilt.summary is not None and summary_rows(head.summary.decoded) == summary_rows(rebuilt.summary):
        # The same versions, summed up in the layout of the publish that wrote them.
        rebuilt = dataclasses.replace(rebuilt, summary=head.summary)
    if head.since is None:  # a head written before heads kept where their lineage started
        rebuilt = dataclasses.replace(rebuilt, since=None)
    if rebuilt != head or latest.digest not in (None, head.digest):
        return "its head disagrees with its versions"
    return None


_HEAD_ENTRIES = {"domain": str, "model": str, "number": int, "fingerprint": str, "lineage": int}
_VERSION_ENTRIES = {"fingerprint": str, "text": bytes,
                    "tree_fingerprint": str, "time": str, "user": str, "host": str, "lineage": int, "waived": list,
                    "held": list}


def _require(document, nested, entries, what, label):
    """The document's nested entries, each of its kind, or CatalogueError naming the record."""
    inner = document.get(nested) if isinstance(document, dict) else None
    if not isinstance(inner, dict) or any(not isinstance(inner.get(key), kind) for key, kind in entries.items()):
        raise CatalogueError(f"a damaged {what} record in {label}: {_name(document)}")
    return inner


def _name(document):
    return repr(document.get("_id")) if isinstance(document, dict) else "not a document"


def _head(document, label, fingerprints, tables):
    """The Head a head document holds; `fingerprints(key)` and `tables(key)` give the texts of the
    fingerprints and of the tables its summary keeps apart."""
    head = _require(document, "head", _HEAD_ENTRIES, "history head", label)
    since = head.get("since")
    if not ((since is None or (type(since) is int and 1 <= since <= head["number"]))
            and document.get("_id", _id(head["domain"], head["model"])) == _id(head["domain"], head["model"])):
        raise CatalogueError(f"a damaged history head record in {label}: {_name(document)}")
    if isinstance(head.get("summary"), str) and "contents" not in head:
        key = head["domain"], head["model"]
        summary = Stored(head["summary"], *key, (head["number"], head["fingerprint"]),
                         f"{label}, the history head of {key[0]}/{key[1]}", lambda: fingerprints(key),
                         lambda: tables(key))
        pairs = ()
    else:
        summary, pairs = None, head.get("contents")
        if not (isinstance(pairs, list) and pairs and "summary" not in head and all(
                isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], int) and isinstance(pair[1], str)
                for pair in pairs)):
            raise CatalogueError(f"a damaged history head record in {label}: {_name(document)}")
        if tuple(pairs[-1]) != (head["number"], head["fingerprint"]):
            raise CatalogueError(f"a damaged history head record in {label}: {_name(document)}")
    return Head(head["domain"], head["model"], head["number"], head["fingerprint"], head["lineage"],
                tuple(tuple(pair) for pair in pairs), summary, since)


def _entry(document, label):
    inner = _require(document, "version", _VERSION_ENTRIES, "history version", label)
    domain, name, number = _key(document, label)
    where = f"{label}, version {number} of {domain}/{name}"
    try:
        text = inner["text"].decode("utf-8")
    except UnicodeDecodeError:
        raise CatalogueError(f"{where}: its text is not UTF-8") from None
    model = model_from_text(text, inner["fingerprint"], where)
    held = _pins(inner["held"], where)
    tree = None if inner.get("tree") is None else _pins(inner["tree"], where)
    message, reason, restores = inner.get("message"), inner.get("reason"), inner.get("restores")
    on_data, readers, head = inner.get("on_data"), inner.get("readers"), inner.get("head")
    if not (all(value is None or isinstance(value, str) for value in (message, reason, head))
            and (restores is None or isinstance(restores, int))
            and all(isinstance(rule, str) for rule in inner["waived"])
            and (on_data is None or is_on_data(on_data)) and (readers is None or is_readers(readers))):
        raise CatalogueError(f"{where}: damaged entries")
    version = Version(
        number=number, fingerprint=inner["fingerprint"], model=model, tree_fingerprint=inner["tree_fingerprint"],
        time=inner["time"], origin={"user": inner["user"], "host": inner["host"], "message": message},
        lineage=inner["lineage"], waived=list(inner["waived"]), reason=reason, restores=restores, on_data=on_data,
        readers=readers,
    )
    return Entry(domain, name, version, held, head, tree)


def _pins_json(pins):
    """{class name: [domain, number]} as stored: [[name, domain, number], ...] by name; None stays None."""
    return None if pins is None else [[name, *pin] for name, pin in sorted(pins.items())]


def _pins(stored, where):
    """The {class name: [domain, number]} of a stored list of pins, each checked."""
    if not isinstance(stored, list):
        raise CatalogueError(f"{where}: a damaged list of held versions")
    found = {}
    for pin in stored:
        if not (isinstance(pin, list) and len(pin) == 3 and isinstance(pin[0], str) and isinstance(pin[1], str)
                and isinstance(pin[2], int)):
            raise CatalogueError(f"{where}: a damaged list of held versions")
        found[pin[0]] = [pin[1], pin[2]]
    return found


_ON_DATA = {"store": str, "time": str, "documents": int, "rules": list}


def is_on_data(value):
    """Whether a stored record of an acceptance on data has its entries, each of its kind (and, from
    a migration's verification, the plan and the run)."""
    if not isinstance(value, dict):
        return False
    migration = value.get("migration")
    return (value.keys() - {"migration"} == _ON_DATA.keys()
            and all(type(value[key]) is kind for key, kind in _ON_DATA.items())
            and all(isinstance(rule, str) for rule in value["rules"])
            and ("migration" not in value or (isinstance(migration, dict) and migration.keys() == {"plan", "run"}
                                              and isinstance(migration["plan"], str)
                                              and (migration["run"] is None or is_run(migration["run"])))))


_READERS = {"window": str, "time": str, "live": list, "skipped": list, "uses": list}
_READER_USE = {"service": str, "role": str, "env": str, "last_seen": str}


def is_readers(value):
    """Whether a stored snapshot of the ledger a publish read has its entries, each of its kind."""
    def version(item):
        return item == "current" or (type(item) is int and item >= 1)

    return (isinstance(value, dict) and value.keys() == _READERS.keys()
            and all(type(value[key]) is kind for key, kind in _READERS.items())
            and all(version(item) for item in value["live"]) and all(type(item) is int for item in value["skipped"])
            and all(isinstance(use, dict) and use.keys() == {*_READER_USE, "version"} and version(use["version"])
                    and all(type(use[key]) is kind for key, kind in _READER_USE.items()) for use in value["uses"]))


def _key(document, label):
    """(domain, model, number) of a version document, from the key it is found by."""
    try:
        domain, name, number = loads(document.get("key"))
    except (TypeError, ValueError):
        raise CatalogueError(f"a damaged history version record in {label}: {_name(document)}") from None
    if not (isinstance(domain, str) and isinstance(name, str) and type(number) is int
            and document.get("series") == _id(domain, name)):
        raise CatalogueError(f"a damaged history version record in {label}: {_name(document)}")
    return domain, name, number


def model_from_text(text, fingerprint, where):
    """The canonical model object a stored text holds, checked as an imported file's model is."""
    try:
        model = loads(text)
    except DuplicateKey as error:
        raise CatalogueError(f"{where}: {error}") from None
    except json.JSONDecodeError as error:
        raise CatalogueError(f"{where}: not JSON: {error}") from None
    if sha256(text) != fingerprint:
        raise CatalogueError(f"{where}: the fingerprint does not match its content")
    document = _document([{**model, "fingerprint": fingerprint}] if isinstance(model, dict) else [model], fingerprint)
    check_layout(document, where)
    if canonical_text(model) != text:
        raise CatalogueError(f"{where}: its content is not in canonical form")
    return model


def _document(models, fingerprint):
    root = models[-1] if isinstance(models[-1], dict) else {}
    return export_document(root.get("domain"), root.get("name"), fingerprint, models)


def versions(catalogue, domain, model):
    """Every version of a model, oldest first."""
    return [item.version for item in Store(catalogue).entries(domain, model)]


def changes_between(a, b):
    """The changes from version `a` to version `b` (compare.Change rows), by the rules of `check`."""
    return compare_models(description(a.model), description(b.model))


def summary_after(store, head, entry, texts=None):
    """The summary of the lineage a new version `entry` continues (`head` its head), or starts
    (head None); None when a version of it has two fields of one name. `texts` are the canonical
    texts of its fields without their descriptions, when known."""
    version = entry.version
    added = summary_row(version.number, version.fingerprint, version.model, entry.held, texts)
    kept = [] if head is None else [pair for pair in head.contents if pair[1] != version.fingerprint]
    if len(kept) + 1 < SUMMARISED_FROM:
        return None
    if head.summary is not None:
        return with_version(head.summary.decoded, added)
    # A head of pairs: its versions are read once, and the summary begins.
    read = store.entries_numbered(head.domain, head.model, [number for number, _ in kept])
    return summarise([*(summary_row(item.version.number, item.version.fingerprint, item.version.model, item.held)
                        for item in read), added])


def summarised(store, head):
    """The lineage of a head with a summary, as the gate takes it: versions read only when asked."""
    summary = head.summary.decoded
    def held(pins):
        def lookup(name):
            pin = pins.get(name)
            return None if pin is None else description(store.entry(pin[0], name, pin[1]).version.model)
        return lookup

    def entries(field, mask):
        wanted = [(place, summary.numbers[place]) for place in places(mask)]
        found = store.entries_numbered(head.domain, head.model, [number for _, number in wanted])
        result = []
        for (place, number), stored in zip(wanted, found):
            entry = next((item for item in stored.version.model["fields"] if item["name"] == field), None)
            if entry is None or stored.version.fingerprint != summary.fingerprint(place):
                raise CatalogueError(f"the history head of {head.domain}/{head.model} in {store.catalogue.label}"
                                     f" disagrees with its version {number} (the summary of its lineage)")
            result.append((place, entry))
        return result

    return Summarised(summary, held, entries)


def lineages_compared(store, chosen):
    """The chosen versions of lineages of pairs as versions to compare with, read in one call.

    `chosen` maps a model's key to its (number, fingerprint) pairs to compare with and the
    descriptions already at hand (the candidate's, the stored record's) by fingerprint: equal
    fingerprints are equal contents, so only the texts of others are read, each held to the
    fingerprint its head gives it (a version rewritten whole, its text and fingerprint agreeing,
    is not the content that was published).
    """
    wanted = {(*key, number): fingerprint for key, (pairs, known) in chosen.items()
              for number, fingerprint in pairs if fingerprint not in known}
    read = {}
    for (domain, model, number), entry in zip(wanted, store.entries_at(list(wanted))):
        if entry.version.fingerprint != wanted[domain, model, number]:
            raise CatalogueError(f"the history head of {domain}/{model} in {store.catalogue.label} disagrees with"
                                 f" its version {number} (the contents it sums up)")
        read[domain, model, number] = description(entry.version.model)
    return {key: [Compared(number, fingerprint, known[fingerprint] if fingerprint in known else read[(*key, number)])
                  for number, fingerprint in pairs]
            for key, (pairs, known) in chosen.items()}


@dataclass(frozen=True)
class PublishedTree:
    """The tree of a published version: its entries in dump order (the root last), and None or the
    one line that says why it may not be the tree that was published."""

    entries: list
    doubt: object = None


def tree_at(catalogue, domain, model, number):
    """The tree of a published version as it was published: each held class at the version held then.

    A version records the versions of its whole tree. For one stored before that, a holder's own
    pins are the publish's where the holder was written by the same publish (at the same time);
    a class held through an older holder is taken at its latest version published by then. The
    tree rebuilt is confirmed by the version's tree fingerprint where it matches (the root of its
    publish), tried with the holders' pins alone first; a tree neither confirms nor pins comes
    with its doubt.
    """
    store = Store(catalogue)
    root = store.entry(domain, model, number)
    if root.tree is not None:
        return PublishedTree(_tree(store, root, lambda entry, name: root.tree.get(name, entry.held.get(name))))
    by_holders = _tree(store, root, lambda entry, name: entry.held.get(name))
    if _fingerprint(by_holders) == root.version.tree_fingerprint:
        return PublishedTree(by_holders)
    latest, guessed = {}, []

    def by_time(entry, name):
        pin = entry.held.get(name)
        if pin is None or entry is root or entry.version.time == root.version.time:
            return pin
        if (pin[0], name) not in latest:
            latest[pin[0], name] = max((item.version.number for item in store.entries(pin[0], name)
                                        if item.version.time <= root.version.time), default=pin[1])
        guessed.append(name)
        return [pin[0], latest[pin[0], name]]

    entries = _tree(store, root, by_time)
    if not guessed or _fingerprint(entries) == root.version.tree_fingerprint:
        return PublishedTree(entries)
    return PublishedTree(entries, f"version {number} of {domain}/{model} was stored before versions recorded their"
                                  " whole tree, and its tree fingerprint does not confirm the one rebuilt:"
                                  f" {', '.join(dict.fromkeys(guessed))} taken at the latest version published by"
                                  " then")


def _fingerprint(entries):
    return tree_fingerprint([description(entry.version.model) for entry in entries])


def _tree(store, root, pin_of):
    """The entries of `root`'s tree in dump order, each held class at the [domain, number] that
    `pin_of(holder entry, name)` gives (None: none published), each level of the tree read in one call."""
    read = {(root.domain, root.name, root.version.number): root}
    level = [root]
    while level:
        wanted = [key for key in dict.fromkeys((pin[0], name, pin[1]) for entry in level for name in entry.held
                                               for pin in [pin_of(entry, name)] if pin is not None)
                  if key not in read]
        found = store.stored_entries(wanted)
        read.update(found)
        level = list(found.values())
    store.check_histories(key[:2] for key in read)

    def child_of(entry, item):
        held = item.held_class()
        pin = pin_of(entry, held)
        if pin is None:
            raise CatalogueError(f"version {entry.version.number} of {entry.domain}/{entry.name} holds {held},"
                                 " of which no version was published")
        key = pin[0], held, pin[1]
        return read[key] if key in read else store.entry(*key)

    return dump_order(root, lambda entry: description(entry.version.model).fields, child_of)


def held_at(store, domain, model, number):
    """The classes that version `number` of a model held, by name: a lookup that reads them when
    asked, the version's pins once."""
    pins = functools.cache(lambda: store.entry(domain, model, number).held)
    def held(name):
        pin = pins().get(name)
        return None if pin is None else description(store.entry(pin[0], name, pin[1]).version.model)
    return held


def held_versions(store):
    """`held(domain, name, number)`: the description of version `number` of a class, each read once."""
    return functools.cache(lambda domain, name, number: description(store.entry(domain, name, number).version.model))


def replay(history, mode, held=None):
    """The versions of `history` (oldest first) that `mode` would have refused, with their offences.

    Each version is judged against the versions of its own lineage before it, as a publish is:
    through their summary, each distinct part of them compared once, so a history costs about
    its length, not its square (a lineage that has no summary, of few contents or with a version
    of two fields of one name, is compared with version by version). `history` holds Versions, or
    Entries whose pins tell the classes each version held, which `held(domain, name, number)`
    gives (see `held_versions`); without them, a change of what a field holds is judged as though
    they were not known.
    """
    def lookup(pins):
        if held is None or not pins:
            return None
        return lambda name: None if name not in pins else held(pins[name][0], name, pins[name][1])

    compare = Comparisons()
    described = {}  # number -> the description of that version
    lineages = {}  # lineage -> [the latest entry of each content, oldest first; their summary, or False: none]
    refused = []
    for entry in (item if isinstance(item, Entry) else Entry("", "", item, {}) for item in history):
        version = entry.version
        candidate = described[version.number] = description(version.model)
        kept, summary = lineages.get(version.lineage, ([], None))
        if summary:
            earlier = Summarised(summary, lookup, functools.partial(_fields_at, kept))
        else:
            earlier = [Compared(item.version.number, item.version.fingerprint, described[item.version.number],
                                lookup(item.held)) for item in kept]
        verdict = judge(candidate, earlier, mode, compare, held=lookup(entry.held))
        if verdict.offences:
            refused.append((version, verdict.offences))
        added = summary_row(version.number, version.fingerprint, version.model, entry.held)
        kept = [*(item for item in kept if item.version.fingerprint != version.fingerprint), entry]
        if summary:
            summary = with_version(summary, added) or False
        elif summary is None and len(kept) >= SUMMARISED_FROM:
            summary = summarise([summary_row(item.version.number, item.version.fingerprint, item.version.model,
                                             item.held) for item in kept]) or False
        lineages[version.lineage] = kept, summary
    return refused


def _fields_at(kept, field, mask):
    """(place, whole canonical entry) of the field named `field` in each version at the places of `mask`."""
    return [(place, next(item for item in kept[place].version.model["fields"] if item["name"] == field))
            for place in places(mask)]
