"""The published versions of each model, kept beside the records on the catalogue's own engine.

Three collections named after the catalogue's collection C hold them, written only through the
engine contract (`save`, `load`, `find`), so history lives wherever the records do:

- `C.versions`: one document a version, keyed by (domain, model, number), holding the model's
  canonical text, its fingerprint, the tree fingerprint of the publish, time, origin, lineage,
  waived rules and reason, the version numbers of the classes its fields held then, and the
  fingerprint of the head it made;
- `C.heads`: one document a model: its latest number and fingerprint, and what the gate needs of
  its current lineage: the (number, fingerprint) of the latest version of each distinct content,
  and from three such contents on, their summary (`summary`: each distinct part of them once), so
  a publish reads one document a model and no version. A head of pairs alone (a short lineage,
  or one written before summaries) has the gate read the texts of those versions, all models'
  in one call;
- `C.modes`: the compatibility mode of a domain (model "") or of one model (None once unset);
- `C.mode_changes`: one document a change of a mode: when, by whom, why, from what to what;
- `C.retirements`: one document a retirement of a model's versions up to a number: when, by
  whom, why; the latest is in force, and the gate compares with none of those versions.

Everything read back is checked like an imported file: its layout, and each text against its
fingerprint.
"""
import json
import socket
import uuid
from dataclasses import asdict

from ..errors import CatalogueError
from ..gate.compare import compare_models
from ..gate.lineage import places
from ..gate.summary import SUMMARISED_FROM, Stored
from ..gate.summary import row as summary_row
from ..gate.summary import summarise, with_version
from ..gate.verdict import Compared, Summarised, judge
from ..model.canonical import canonical_text, sha256
from ..model.description import description
from ..model.live import dump_order
from ..model.modes import MODES
from ..model.schema import check_layout, export_document
from ..model.versions import Entry, Head, ModeChange, Retirement, Version, user_name, utc_now
from .access import read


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
                head = _head(document, self.catalogue.label)
                found[head.key] = head
        return found

    def check_heads(self, heads):
        """Raises CatalogueError unless the version each head names is stored with the head's content.

        A head is only a summary of its versions: one that names content its version does not
        hold would let a candidate pass as already published. The versions are read in one call
        where the engine can.
        """
        heads = list(heads)
        for head, document in zip(heads, self._documents([(head.domain, head.model, head.number) for head in heads])):
            self._check_head(head, document)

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

    def _documents(self, keys):
        """The version documents of (domain, model, number) keys, None for one not stored."""
        criteria = [{"key": _id(*key)} for key in keys]
        if not criteria:
            return []
        batch = getattr(self.engine, "load_many", None)
        if callable(batch):
            return self._read(batch, self.versions, criteria)
        return [self._read(self.engine.load, self.versions, item) for item in criteria]

    def entries(self, domain, model):
        documents = self._read(self.engine.find, self.versions, {"series": _id(domain, model)})
        found = sorted((_entry(document, self.catalogue.label) for document in documents),
                       key=lambda item: item.version.number)
        if [item.version.number for item in found] != list(range(1, len(found) + 1)):
            raise CatalogueError(f"the history of {domain}/{model} in {self.catalogue.label} has gaps")
        return found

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
                    "on_data": version.on_data, "readers": version.readers, "head": entry.digest}
        self.engine.save(self.versions, key, {"key": key, "series": _id(entry.domain, entry.name), "version": {
            "fingerprint": version.fingerprint, "text": canonical_text(version.model).encode("utf-8"),
            "tree_fingerprint": version.tree_fingerprint, "time": version.time,
            "user": version.origin["user"], "host": version.origin["host"],
            "lineage": version.lineage, "waived": list(version.waived),
            "held": [[name, *pin] for name, pin in sorted(entry.held.items())],
            **{name: value for name, value in optional.items() if value is not None},
        }})

    def save_head(self, head):
        # A summary holds the contents: a head with one stores its text, and no pairs.
        contents = ({"summary": head.summary.text} if head.summary is not None
                    else {"contents": [list(pair) for pair in head.contents]})
        self.engine.save(self.heads, _id(head.domain, head.model), {
            "domain": head.domain, "head": {
                "domain": head.domain, "model": head.model, "number": head.number,
                "fingerprint": head.fingerprint, "lineage": head.lineage, **contents,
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


def _head(document, label):
    head = _require(document, "head", _HEAD_ENTRIES, "history head", label)
    if isinstance(head.get("summary"), str) and "contents" not in head:
        summary = Stored(head["summary"], head["domain"], head["model"], (head["number"], head["fingerprint"]),
                         f"{label}, the history head of {head['domain']}/{head['model']}")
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
                tuple(tuple(pair) for pair in pairs), summary)


def _entry(document, label):
    inner = _require(document, "version", _VERSION_ENTRIES, "history version", label)
    domain, name, number = _key(document, label)
    where = f"{label}, version {number} of {domain}/{name}"
    try:
        text = inner["text"].decode("utf-8")
    except UnicodeDecodeError:
        raise CatalogueError(f"{where}: its text is not UTF-8") from None
    model = model_from_text(text, inner["fingerprint"], where)
    held = {}
    for pin in inner["held"]:
        if not (isinstance(pin, list) and len(pin) == 3 and isinstance(pin[0], str) and isinstance(pin[1], str)
                and isinstance(pin[2], int)):
            raise CatalogueError(f"{where}: a damaged list of held versions")
        held[pin[0]] = [pin[1], pin[2]]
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
    return Entry(domain, name, version, held, head)


_ON_DATA = {"store": str, "time": str, "documents": int, "rules": list}


def is_on_data(value):
    """Whether a stored record of an acceptance on data has its entries, each of its kind."""
    return (isinstance(value, dict) and value.keys() == _ON_DATA.keys()
            and all(type(value[key]) is kind for key, kind in _ON_DATA.items())
            and all(isinstance(rule, str) for rule in value["rules"]))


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
        domain, name, number = json.loads(document.get("key"))
    except (TypeError, ValueError):
        raise CatalogueError(f"a damaged history version record in {label}: {_name(document)}") from None
    if not (isinstance(domain, str) and isinstance(name, str) and type(number) is int):
        raise CatalogueError(f"a damaged history version record in {label}: {_name(document)}")
    return domain, name, number


def model_from_text(text, fingerprint, where):
    """The canonical model object a stored text holds, checked as an imported file's model is."""
    try:
        model = json.loads(text)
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
    fingerprints are equal contents, so only the texts of others are read.
    """
    wanted = [(*key, number) for key, (pairs, known) in chosen.items()
              for number, fingerprint in pairs if fingerprint not in known]
    read = {key: description(entry.version.model) for key, entry in zip(wanted, store.entries_at(wanted))}
    return {key: [Compared(number, fingerprint, known[fingerprint] if fingerprint in known else read[(*key, number)])
                  for number, fingerprint in pairs]
            for key, (pairs, known) in chosen.items()}


def tree_at(catalogue, domain, model, number):
    """The models of a published version's tree, in dump order: each held class at the version held then."""
    store = Store(catalogue)
    root = store.entry(domain, model, number)
    read = {(domain, model, number): root}
    level = [root]
    while level:  # the versions each level holds, in one read
        wanted = [key for key in dict.fromkeys((pin[0], name, pin[1]) for entry in level
                                               for name, pin in entry.held.items()) if key not in read]
        found = store.stored_entries(wanted)
        read.update(found)
        level = list(found.values())

    def child_of(entry, item):
        held = item.held_class()
        pin = entry.held.get(held)
        if pin is None:
            raise CatalogueError(f"version {entry.version.number} of {entry.domain}/{entry.name} holds {held},"
                                 " of which no version was published")
        key = pin[0], held, pin[1]
        return read[key] if key in read else store.entry(*key)

    return dump_order(root, lambda entry: description(entry.version.model).fields, child_of)


def held_at(store, domain, model, number):
    """The classes that version `number` of a model held, by name: a lookup that reads them when asked."""
    def held(name):
        pin = store.entry(domain, model, number).held.get(name)
        return None if pin is None else description(store.entry(pin[0], name, pin[1]).version.model)
    return held


def replay(history, mode, held=None):
    """The versions of `history` (oldest first) that `mode` would have refused, with their offences.

    Each version is judged against the versions of its own lineage before it, as a publish is.
    `held(number)` gives the lookup of the classes version `number` held (see `held_at`); without
    it, a change of what a field holds is judged as though they were not known.
    """
    def lookup(number):
        return None if held is None else held(number)

    refused = []
    for index, version in enumerate(history):
        earlier = [Compared(item.number, item.fingerprint, description(item.model), lookup(item.number))
                   for item in history[:index] if item.lineage == version.lineage]
        verdict = judge(description(version.model), earlier, mode, held=lookup(version.number))
        if verdict.offences:
            refused.append((version, verdict.offences))
    return refused
