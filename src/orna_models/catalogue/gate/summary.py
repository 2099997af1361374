"""What the gate needs of a lineage, kept in its head so that a transitive check reads no version.

The versions of a lineage share most of their parts, and no rule that can refuse a change reads a
field's description (a changed description is only FIELD_CHANGED). A summary therefore holds each
distinct part of the lineage's versions once, with the set of versions that hold it:

- `numbers`: the latest version of each distinct content, oldest first (what a head sums up as its
  contents), as runs of consecutive numbers; a version's place in them is its bit in every set below;
- `latest`: the fingerprint of the latest version, and `fingerprints_digest`, that of the text of
  every place's fingerprint (the base64 of their bytes, the shortest text of them), which is kept
  apart (`Summary.fingerprints_text`): the full gate never reads it, only a publish that adds a
  version does, and one with live readers at the places it compares, so what a check reads does
  not grow with the length of the lineage;
- `tables_digest`: the fingerprint of the text of the four tables below, kept apart too
  (`Summary.tables_text`): the full gate reads them, and a publish that adds a version; a head
  is read by every publish and holds only what is above, a few numbers whatever the lineage's length;
- `parts`: a model's kind, parent, module and settings;
- `fields`: a field's entry without its description;
- `orders`: the names of a version's fields, in their order;
- `held`: the versions of the classes a version's fields held ([name, domain, number]).

A set of versions is a bit mask over their places, stored as runs of places. The summary is stored
as its canonical text, each field entry in it as its own canonical text; the version a publish
writes records the text's fingerprint (`digest`), so a head whose summary is not the one its
latest version was published with does not pass `check_head`; the text binds what is kept apart
by their digests. A summary written before the tables were kept apart holds them in its own text,
and one written before the fingerprints were, holds them as `fingerprints` there too: each is
read as it is, and written apart at the next publish.
A lineage of fewer than SUMMARISED_FROM contents, or with a version that has two fields of one
name, has no summary: its head holds the (number, fingerprint) pairs, and the gate reads those versions.
"""
import base64
import functools
import re
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..model.canonical import DuplicateKey, canonical_text, digest, loads
from ..model.schema import check_layout, export_document
from .lineage import projection

_PART_KEYS = ("kind", "parent", "module", "settings")
_TABLES = ("parts", "fields", "orders", "held")
_ENTRIES = {"numbers", "latest", "fingerprints_digest", "tables_digest"}
# The entries of a summary written before its tables were kept apart.
_WHOLE_ENTRIES = {"numbers", "latest", "fingerprints_digest", *_TABLES}
# The entries of a summary written before its fingerprints were kept apart.
_INLINE_ENTRIES = {"numbers", "fingerprints", *_TABLES}
# A lineage of fewer contents is summed up by its (number, fingerprint) pairs: the gate knows or
# reads so few versions that a summary would cost more to keep than they cost to read.
SUMMARISED_FROM = 3
_HEX = re.compile("[0-9a-f]{64}")
# The most distinct contents a summary holds. Its fingerprints, kept apart, no longer bound what a
# damaged summary can claim, and every set of versions is an integer of a bit a place: a store
# edited to claim more is refused before anything that large is made.
PLACES_LIMIT = 1 << 20


@dataclass(frozen=True)
class Row:
    """One version as a summary holds it."""

    number: int
    fingerprint: str
    part: dict
    fields: tuple  # the field entries without their descriptions, in order
    held: tuple  # ([name, domain, number], ...) sorted by name
    texts: tuple = field(default=None, compare=False)  # the canonical texts of `fields`, when known


class _ByText:
    """A summary, decoded or not, is equal to another exactly when their stored texts are."""

    def __eq__(self, other):
        return isinstance(other, _ByText) and self.text == other.text

    __hash__ = None

    @property
    def digest(self):
        return digest(self.text)


@dataclass(frozen=True, eq=False)
class Summary(_ByText):
    """A lineage's summary."""

    numbers: tuple
    latest: str  # the fingerprint of the latest version
    parts: tuple  # (part, mask) ...
    fields: tuple  # (field entry without description, its canonical text, mask) ...
    orders: tuple  # (names, mask) ...
    held: tuple  # ({name: (domain, number)}, mask) ...
    text: str  # the stored form: canonical JSON
    # The text of every place's fingerprint as it is kept apart, given when asked (None when it is
    # not stored), and the digest it must have; a summary that holds it in its own text has no digest.
    stored_fingerprints: object = None
    fingerprints_digest: object = None
    where: str = ""
    # The text of its tables as it is kept apart, given when asked (already checked against the
    # summary), and the digest it has; None for a summary that holds them in its own text.
    stored_tables: object = None
    tables_digest: object = None

    @property
    def decoded(self):
        return self

    @functools.cached_property
    def fingerprints_text(self):
        """The base64 text of the fingerprints of every place, checked against the summary."""
        return _kept_text(None if self.stored_fingerprints is None else self.stored_fingerprints(),
                          self.fingerprints_digest, self.where)

    @property
    def tables_text(self):
        """The canonical text of its tables kept apart, or None when its own text holds them."""
        return None if self.stored_tables is None else self.stored_tables()

    @functools.cached_property
    def fingerprints(self):
        """The versions' fingerprints as the 32 bytes of each, one after another."""
        return _fingerprint_bytes(self.fingerprints_text, len(self.numbers), self.latest, self.where)

    def fingerprint(self, place):
        start = 32 * (place % len(self.numbers))
        return self.fingerprints[start:start + 32].hex()

    fingerprint_at = fingerprint

    @property
    def contents(self):
        return tuple((number, self.fingerprint(place)) for place, number in enumerate(self.numbers))

    def names_at(self, place):
        """The field names of the version at `place`, in order."""
        return next(names for names, mask in self.orders if mask >> place & 1)


class Stored(_ByText):
    """A summary as a head holds it: its text, decoded and checked when first needed.

    A publish that leaves a model unchanged needs only the fingerprint of the text, to hold the
    head to its latest version, so most heads of a publish are never decoded. `fingerprints()`
    and `tables()` give the texts of the fingerprints and of the tables kept apart, as stored (or None).
    """

    def __init__(self, text, domain, model, latest, where, fingerprints=lambda: None, tables=lambda: None):
        self.text, self._domain, self._model, self._latest, self._where = text, domain, model, latest, where
        self._fingerprints, self._tables = fingerprints, tables

    @functools.cached_property
    def decoded(self):
        return decode(self.text, self._domain, self._model, self._where, self._fingerprints, self._outer,
                      self._tables)

    @property
    def tables_apart(self):
        """Whether its tables are kept apart (and decoding it reads them)."""
        return self._outer.tables is not None

    @functools.cached_property
    def contents(self):
        """(number, fingerprint) of the latest version of each content, read without decoding the
        parts. The fingerprints kept apart are read for it, checked against the summary."""
        found = self.fingerprints
        return tuple((number, found[32 * place:32 * place + 32].hex()) for place, number in enumerate(self.numbers))

    @functools.cached_property
    def fingerprints(self):
        """The 32 bytes of the fingerprint of each place, one after another, read without decoding
        the parts: all a publish needs of the summary when it reads the few versions it compares
        with. The fingerprints kept apart are read for it, checked against the summary."""
        outer = self._outer
        return _fingerprint_bytes(_kept_text(outer.fingerprints(), outer.kept, self._where), len(outer.numbers),
                                  outer.latest, self._where)

    def fingerprint_at(self, place):
        """The fingerprint of the content at `place`, from its own part of the text kept apart: the
        text is checked against the summary (its digest, its length and its latest fingerprint)
        but decoded there alone, so that a few places cost the same in a lineage of any length."""
        if "fingerprints" in self.__dict__:
            return self.fingerprints[32 * place:32 * place + 32].hex()
        return _fingerprint_at(self._kept, place, self._where).hex()

    @functools.cached_property
    def _kept(self):
        """The text of the fingerprints kept apart, checked against the summary as a whole."""
        outer = self._outer
        text = _kept_text(outer.fingerprints(), outer.kept, self._where)
        count = len(outer.numbers)
        if not (isinstance(text, str) and text.isascii() and len(text) == 4 * -(-32 * count // 3)
                and _fingerprint_at(text, count - 1, self._where).hex() == outer.latest):
            raise CatalogueError(f"{self._where}: a damaged lineage summary: its fingerprints")
        return text

    @functools.cached_property
    def numbers(self):
        """The latest version of each content, oldest first, read without decoding the parts."""
        return tuple(self._outer.numbers)

    @functools.cached_property
    def _outer(self):
        """What `_outer` reads of the text, the latest version checked to be the head's."""
        found = _outer(self.text, _damaged(self._where), self._fingerprints)
        if (found.numbers[-1], found.latest) != self._latest:
            raise CatalogueError(f"{self._where}: a damaged lineage summary: its latest version is not the head's")
        return found


def row(number, fingerprint, model, held, texts=None):
    """The Row of a version: its canonical model and the pins of its held classes (name -> [domain,
    number]); `texts`, when given, the canonical texts of its fields without their descriptions."""
    return Row(number, fingerprint, {key: model[key] for key in _PART_KEYS},
               tuple(projection(item) for item in model["fields"]),
               tuple([name, *held[name]] for name in sorted(held)), texts)


def summarise(rows):
    """The summary of versions given oldest first, or None when one has two fields of one name."""
    tables = {table: {} for table in _TABLES}  # canonical text -> [value, mask]
    for place, item in enumerate(rows):
        if not _add(tables, place, item):
            return None
    return _stored(tables, [item.number for item in rows], b"".join(bytes.fromhex(item.fingerprint) for item in rows))


def _add(tables, place, item):
    """Adds the version at `place` to the groups of `tables`; False when it has two fields of one name."""
    names = [entry["name"] for entry in item.fields]
    if len(set(names)) != len(names):
        return False
    bit = 1 << place
    texts = item.texts or [canonical_text(entry) for entry in item.fields]
    for table, value, text in (("parts", item.part, None), ("orders", names, None), ("held", list(item.held), None),
                               *(("fields", entry, text) for entry, text in zip(item.fields, texts))):
        group = tables[table].setdefault(text or canonical_text(value), [value, 0])
        group[1] |= bit
    return True


def _stored(tables, numbers, fingerprints):
    """The Summary of groups by canonical text, its text and the text of its tables (which holds
    each field entry as its canonical text: read back, it is parsed, never encoded again)."""
    kept = base64.b64encode(fingerprints).decode("ascii")
    apart = canonical_text({table: [[text if table == "fields" else value, _runs(mask)]
                                    for text, (value, mask) in groups.items()] for table, groups in tables.items()})
    stored = {"numbers": _number_runs(numbers), "latest": fingerprints[-32:].hex(), "fingerprints_digest": digest(kept),
              "tables_digest": digest(apart)}
    grouped = {table: [(value, mask) for value, mask in groups.values()] for table, groups in tables.items()}
    return _summary(canonical_text(stored), numbers, stored["latest"], grouped, list(tables["fields"]), lambda: kept,
                    apart=lambda: apart, tables_digest=stored["tables_digest"])


def rows(summary):
    """The versions a summary holds, oldest first."""
    found = []
    for place, (number, fingerprint) in enumerate(summary.contents):
        part = next(value for value, mask in summary.parts if mask >> place & 1)
        entries = {entry["name"]: entry for entry, _, mask in summary.fields if mask >> place & 1}
        pins = next(value for value, mask in summary.held if mask >> place & 1)
        found.append(Row(number, fingerprint, part, tuple(entries[name] for name in summary.names_at(place)),
                         tuple([name, *pins[name]] for name in sorted(pins))))
    return found


def with_version(summary, item):
    """The summary once `item` is published: an earlier version of the same content gives way to it.

    The same as `summarise` of the versions it then holds; a new content joins the groups as
    they stand, without going through every version again.
    """
    if any(summary.fingerprint(place) == item.fingerprint for place in range(len(summary.numbers))):
        return summarise([*(kept for kept in rows(summary) if kept.fingerprint != item.fingerprint), item])
    tables = {
        "parts": {canonical_text(part): [part, mask] for part, mask in summary.parts},
        "fields": {text: [entry, mask] for entry, text, mask in summary.fields},
        "orders": {canonical_text(list(names)): [list(names), mask] for names, mask in summary.orders},
        "held": {},
    }
    for pins, mask in summary.held:
        value = [[name, *pins[name]] for name in sorted(pins)]
        tables["held"][canonical_text(value)] = [value, mask]
    if not _add(tables, len(summary.numbers), item):
        return None
    return _stored(tables, [*summary.numbers, item.number], summary.fingerprints + bytes.fromhex(item.fingerprint))


@dataclass(frozen=True)
class _Outer:
    """What a summary's text holds besides its tables, checked: the decoded object, its version
    numbers, the latest fingerprint, `fingerprints()` giving the text of every place's, and the
    digest that text must have (None for a summary that holds it in its own text); the digest of
    the text of its tables kept apart (None for one that holds them in its own text)."""

    stored: dict
    numbers: list
    latest: str
    fingerprints: object
    kept: object
    tables: object = None


def _damaged(where):
    def damaged(what):
        return CatalogueError(f"{where}: a damaged lineage summary: {what}")
    return damaged


def decode(text, domain, model, where, fingerprints=lambda: None, outer=None, tables=lambda: None):
    """The Summary stored as `text` for the lineage of domain/model, its layout checked;
    `fingerprints()` gives the text of its fingerprints kept apart, read only when asked, and
    `tables()` that of its tables kept apart; `outer`, what `_outer` read of the text already."""
    damaged = _damaged(where)
    outer = outer or _outer(text, damaged, fingerprints)
    stored, apart = outer.stored, None
    if outer.tables is not None:
        apart = tables()
        stored = {**stored, **_tables_apart(apart, outer.tables, damaged)}
    return _summary(text, outer.numbers, outer.latest,
                    *_tables(stored, domain, model, where, damaged, len(outer.numbers)),
                    outer.fingerprints, outer.kept, where, None if apart is None else lambda: apart, outer.tables)


def _tables_apart(text, kept, damaged):
    """The tables a summary keeps apart, from their text checked against the digest `kept`."""
    if not (isinstance(text, str) and digest(text) == kept):
        raise damaged("its tables are not the ones it sums up")
    try:
        found = loads(text)
    except (TypeError, ValueError, RecursionError):
        found = None
    if not isinstance(found, dict) or found.keys() != set(_TABLES):
        raise damaged("its tables are not the ones it sums up")
    return found


def _outer(text, damaged, fingerprints):
    """The _Outer of the summary stored as `text`, its layout checked but for its tables."""
    try:
        stored = loads(text)
    except DuplicateKey as error:
        raise damaged(str(error)) from None
    except (TypeError, ValueError, RecursionError):
        raise damaged("not JSON") from None
    if isinstance(stored, dict) and stored.keys() == _INLINE_ENTRIES:
        return _inline(stored, damaged)
    if not isinstance(stored, dict) or stored.keys() not in (_ENTRIES, _WHOLE_ENTRIES):
        raise damaged("not its layout")
    latest, kept, apart = stored["latest"], stored["fingerprints_digest"], stored.get("tables_digest")
    if not (isinstance(latest, str) and _HEX.fullmatch(latest) and isinstance(kept, str)):
        raise damaged("its fingerprints")
    if "tables_digest" in stored and not isinstance(apart, str):
        raise damaged("its tables are not the ones it sums up")
    return _Outer(stored, _numbers(stored["numbers"], damaged), latest, fingerprints, kept, apart)


def _inline(stored, damaged):
    """A summary written before its fingerprints were kept apart: they are in its text."""
    fingerprints = _digests(stored["fingerprints"])
    if not fingerprints or len(fingerprints) % 32:
        raise damaged("its fingerprints")
    numbers = _numbers(stored["numbers"], damaged, len(fingerprints) // 32)
    return _Outer(stored, numbers, fingerprints[-32:].hex(), lambda: stored["fingerprints"], None)


def _kept_text(text, kept, where):
    """The text of a summary's fingerprints, checked against the digest `kept` when it has one."""
    if kept is not None and not (isinstance(text, str) and digest(text) == kept):
        raise CatalogueError(f"{where}: a damaged lineage summary: its fingerprints are not the ones it sums up")
    return text


def _fingerprint_at(text, place, where):
    """The 32 bytes of the fingerprint at `place` of a text of fingerprints: the base64 of its
    bytes alone decoded (4 characters hold 3 bytes)."""
    first = 32 * place
    start = first // 3
    try:
        found = base64.b64decode(text[4 * start:4 * -(-(first + 32) // 3)], validate=True)
    except ValueError:
        found = b""
    found = found[first - 3 * start:first - 3 * start + 32]
    if len(found) != 32:
        raise CatalogueError(f"{where}: a damaged lineage summary: its fingerprints")
    return found


def _fingerprint_bytes(text, count, latest, where):
    """The 32 bytes of each of `count` fingerprints that `text` holds, the last `latest`."""
    found = _digests(text)
    if not found or len(found) != 32 * count or found[-32:].hex() != latest:
        raise CatalogueError(f"{where}: a damaged lineage summary: its fingerprints")
    return found


def _tables(stored, domain, model, where, damaged, count):
    """(groups of each table, the canonical texts of the fields') of a stored summary, checked."""
    tables = {}
    for table in _TABLES:
        groups = stored[table]
        if not isinstance(groups, list) or not all(isinstance(group, list) and len(group) == 2 for group in groups):
            raise damaged(table)
        tables[table] = [(value, _mask(runs, count, damaged)) for value, runs in groups]
    texts = [entry for entry, _ in tables["fields"]]
    tables["fields"] = [(_entry(entry, damaged), mask) for entry, mask in tables["fields"]]
    _check_values(tables, domain, model, where, damaged)
    _check_places(tables, count, damaged)
    return tables, texts


def _entry(text, damaged):
    """A field entry from its canonical text in a summary."""
    try:
        entry = loads(text) if isinstance(text, str) else None
    except (ValueError, RecursionError):
        entry = None
    if not isinstance(entry, dict):
        raise damaged("its parts")
    return entry


def _summary(text, numbers, latest, tables, field_texts, fingerprints, fingerprints_digest=None, where="",
             apart=None, tables_digest=None):
    """The Summary of (value, mask) groups of each table; `field_texts` the canonical texts of the fields'."""
    return Summary(
        numbers=tuple(numbers),
        latest=latest,
        parts=tuple(tables["parts"]),
        fields=tuple((entry, text, mask) for (entry, mask), text in zip(tables["fields"], field_texts)),
        orders=tuple((tuple(names), mask) for names, mask in tables["orders"]),
        held=tuple(({name: (domain, number) for name, domain, number in pins}, mask)
                   for pins, mask in tables["held"]),
        text=text,
        stored_fingerprints=fingerprints,
        fingerprints_digest=fingerprints_digest,
        where=where,
        stored_tables=apart,
        tables_digest=tables_digest,
    )


def _check_values(tables, domain, model, where, damaged):
    """Parts and field entries as an exported file holds them; names and pins of their kind."""
    parts = [part for part, _ in tables["parts"]]
    entries = [entry for entry, _ in tables["fields"]]
    if not parts or not all(isinstance(part, dict) and part.keys() == set(_PART_KEYS) for part in parts) or not all(
            isinstance(entry, dict) and "description" not in entry for entry in entries):
        raise damaged("its parts")
    fields = [{**entry, "description": None} for entry in entries]
    check_layout(export_document(domain, model, "0" * 64, [
        {"name": model, "domain": domain, **part, "fields": fields, "fingerprint": "0" * 64} for part in parts]),
        f"{where}: its lineage summary")
    for names, _ in tables["orders"]:
        if not (isinstance(names, list) and all(isinstance(name, str) for name in names)
                and len(set(names)) == len(names)):
            raise damaged("its orders of fields")
    for pins, _ in tables["held"]:
        if not (isinstance(pins, list) and all(
                isinstance(pin, list) and len(pin) == 3 and isinstance(pin[0], str) and isinstance(pin[1], str)
                and type(pin[2]) is int and pin[2] >= 1 for pin in pins)
                and [pin[0] for pin in pins] == sorted({pin[0] for pin in pins})):
            raise damaged("its held versions")


def _check_places(tables, count, damaged):
    """Every version has one part, one order and one set of held versions, and one entry for each
    name in its order."""
    every = (1 << count) - 1
    for table in ("parts", "orders", "held"):
        if not _partition([mask for _, mask in tables[table]], every):
            raise damaged(f"the versions of its {table}")
    named = {}
    for entry, mask in tables["fields"]:
        named.setdefault(entry["name"], []).append(mask)
    holding = {}
    for names, mask in tables["orders"]:
        for name in names:
            holding[name] = holding.get(name, 0) | mask
    if named.keys() != holding.keys() or not all(_partition(named[name], holding[name]) for name in named):
        raise damaged("the versions of its fields")


def _partition(masks, whole):
    """Whether `masks` are disjoint, none empty, and together `whole`."""
    union = 0
    for mask in masks:
        if not mask or union & mask:
            return False
        union |= mask
    return union == whole


def _runs(mask):
    """A mask as runs [start, length, ...] of set places."""
    if not mask:
        return []
    start = (mask & -mask).bit_length() - 1
    rest = mask >> start
    if not rest & (rest + 1):  # one run, as most are
        return [start, rest.bit_length()]
    text = bin(mask)[:1:-1]
    return [value for found in re.finditer("1+", text) for value in (found.start(), len(found.group()))]


def _mask(runs, count, damaged):
    if isinstance(runs, list) and len(runs) == 2 and type(runs[0]) is int and type(runs[1]) is int:  # one run
        start, length = runs
        if count is not None and not (0 <= start and 1 <= length and start + length <= count):
            raise damaged("a set of versions")
        return ((1 << length) - 1) << start
    if count is not None and not _is_runs(runs, count):
        raise damaged("a set of versions")
    mask = 0
    for start, length in zip(runs[::2], runs[1::2]):
        mask |= ((1 << length) - 1) << start
    return mask


def _is_runs(runs, count):
    if not (isinstance(runs, list) and runs and len(runs) % 2 == 0 and all(type(value) is int for value in runs)):
        return False
    end = -1
    for start, length in zip(runs[::2], runs[1::2]):
        if start <= end or length < 1 or start + length > count:
            return False
        end = start + length
    return True


def _number_runs(numbers):
    """Ascending version numbers as runs [first, count, ...] of consecutive ones."""
    runs = []
    for number in numbers:
        if runs and runs[-2] + runs[-1] == number:
            runs[-1] += 1
        else:
            runs += [number, 1]
    return runs


def _numbers(runs, damaged, count=None):
    """The version numbers runs hold, checked to be ascending numbers from 1 up (runs that pass
    `_is_runs` ascend): `count` of them when given, else at most PLACES_LIMIT."""
    if not (_is_runs(runs, float("inf")) and runs[0] >= 1
            and (sum(runs[1::2]) == count if count is not None else sum(runs[1::2]) <= PLACES_LIMIT)):
        raise damaged("its version numbers")
    numbers = []
    for first, length in zip(runs[::2], runs[1::2]):
        numbers.extend(range(first, first + length))
    return numbers


def _digests(text):
    """The bytes a summary's base64 text of fingerprints holds; None unless it is that text exactly
    (a text with anything else in it does not come back from the bytes read, so it is refused)."""
    try:
        found = base64.b64decode(text) if isinstance(text, str) and text.isascii() else None
    except ValueError:
        return None
    return found if found is not None and base64.b64encode(found).decode("ascii") == text else None
