"""What the gate needs of a lineage, kept in its head so that a transitive check reads no version.

The versions of a lineage share most of their parts, and no rule that can refuse a change reads a
field's description (a changed description is only FIELD_CHANGED). A summary therefore holds each
distinct part of the lineage's versions once, with the set of versions that hold it:

- `numbers`, `fingerprints`: the latest version of each distinct content, oldest first (what a
  head sums up as its contents); a version's place in them is its bit in every set below;
- `parts`: a model's kind, parent, module and settings;
- `fields`: a field's entry without its description;
- `orders`: the names of a version's fields, in their order;
- `held`: the versions of the classes a version's fields held ([name, domain, number]).

A set of versions is a bit mask over their places, stored as runs of places. The summary is stored
as its canonical text; each version a publish writes records that text's fingerprint, so a head
whose summary is not the one its latest version was published with does not pass `check_head`.
A version with two fields of one name has no summary: its lineage is judged version by version.
"""
import json
import re
from dataclasses import dataclass

from .canonical import canonical_text, sha256
from .file_format import FORMAT_NAME, FORMAT_VERSION
from .import_file import check_layout
from .lineage import projection
from .source import CatalogueError

_PART_KEYS = ("kind", "parent", "module", "settings")
_TABLES = ("parts", "fields", "orders", "held")
_ENTRIES = {"numbers", "fingerprints", *_TABLES}
_HEX = re.compile("[0-9a-f]*")


@dataclass(frozen=True)
class Row:
    """One version as a summary holds it."""

    number: int
    fingerprint: str
    part: dict
    fields: tuple  # the field entries without their descriptions, in order
    held: tuple  # ([name, domain, number], ...) sorted by name


@dataclass(frozen=True)
class Summary:
    numbers: tuple
    fingerprints: str  # the fingerprints of the versions, one after another
    parts: tuple  # (part, mask) ...
    fields: tuple  # (field entry without description, its canonical text, mask) ...
    orders: tuple  # (names, mask) ...
    held: tuple  # ({name: (domain, number)}, mask) ...
    text: bytes  # the stored form

    @property
    def digest(self):
        return sha256(self.text.decode("utf-8"))

    def fingerprint(self, place):
        start = 64 * (place % len(self.numbers))
        return self.fingerprints[start:start + 64]

    @property
    def contents(self):
        return tuple((number, self.fingerprint(place)) for place, number in enumerate(self.numbers))

    def names_at(self, place):
        """The field names of the version at `place`, in order."""
        return next(names for names, mask in self.orders if mask >> place & 1)


def row(number, fingerprint, model, held):
    """The Row of a version: its canonical model and the pins of its held classes (name -> [domain, number])."""
    return Row(number, fingerprint, {key: model[key] for key in _PART_KEYS},
               tuple(projection(item) for item in model["fields"]),
               tuple([name, *held[name]] for name in sorted(held)))


def summarise(rows):
    """The summary of versions given oldest first, or None when one has two fields of one name."""
    tables = {table: {} for table in _TABLES}  # canonical text -> [value, mask]
    for place, item in enumerate(rows):
        names = [entry["name"] for entry in item.fields]
        if len(set(names)) != len(names):
            return None
        bit = 1 << place
        for table, value in (("parts", item.part), ("orders", names), ("held", list(item.held)),
                             *(("fields", entry) for entry in item.fields)):
            group = tables[table].setdefault(canonical_text(value), [value, 0])
            group[1] |= bit
    stored = {
        "numbers": _number_runs([item.number for item in rows]),
        "fingerprints": "".join(item.fingerprint for item in rows),
        **{table: [[value, _runs(mask)] for value, mask in groups.values()] for table, groups in tables.items()},
    }
    return _summary(canonical_text(stored).encode("utf-8"), stored)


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
    """The summary once `item` is published: an earlier version of the same content gives way to it."""
    return summarise([*(kept for kept in rows(summary) if kept.fingerprint != item.fingerprint), item])


def decode(text, domain, model, where):
    """The Summary stored as `text` for the lineage of domain/model, its layout checked."""
    def damaged(what):
        return CatalogueError(f"{where}: a damaged lineage summary: {what}")

    try:
        stored = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise damaged("not JSON") from None
    if not isinstance(stored, dict) or stored.keys() != _ENTRIES:
        raise damaged("not its layout")
    fingerprints = stored["fingerprints"]
    if not (isinstance(fingerprints, str) and fingerprints and len(fingerprints) % 64 == 0
            and _HEX.fullmatch(fingerprints)):
        raise damaged("its fingerprints")
    count = len(fingerprints) // 64
    _numbers(stored["numbers"], damaged, count)
    tables = {}
    for table in _TABLES:
        groups = stored[table]
        if not isinstance(groups, list) or not all(isinstance(group, list) and len(group) == 2 for group in groups):
            raise damaged(table)
        tables[table] = [(value, _mask(runs, count, damaged)) for value, runs in groups]
    _check_values(tables, domain, model, where, damaged)
    _check_places(tables, count, damaged)
    return _summary(text, stored, tables)


def _summary(text, stored, masks=None):
    fingerprints = stored["fingerprints"]
    if masks is None:
        masks = {table: [(value, _mask(runs, None, None)) for value, runs in stored[table]] for table in _TABLES}
    return Summary(
        numbers=tuple(_numbers(stored["numbers"], None, None)),
        fingerprints=fingerprints,
        parts=tuple(masks["parts"]),
        fields=tuple((entry, canonical_text(entry), mask) for entry, mask in masks["fields"]),
        orders=tuple((tuple(names), mask) for names, mask in masks["orders"]),
        held=tuple(({name: (domain, number) for name, domain, number in pins}, mask) for pins, mask in masks["held"]),
        text=text,
    )


def _check_values(tables, domain, model, where, damaged):
    """Parts and field entries as an exported file holds them; names and pins of their kind."""
    parts = [part for part, _ in tables["parts"]]
    entries = [entry for entry, _ in tables["fields"]]
    if not parts or not all(isinstance(part, dict) and part.keys() == set(_PART_KEYS) for part in parts) or not all(
            isinstance(entry, dict) and "description" not in entry for entry in entries):
        raise damaged("its parts")
    fields = [{**entry, "description": None} for entry in entries]
    check_layout({"format": FORMAT_NAME, "version": FORMAT_VERSION, "domain": domain, "root": model,
                  "fingerprint": "0" * 64,
                  "models": [{"name": model, "domain": domain, **part, "fields": fields, "fingerprint": "0" * 64}
                             for part in parts]}, f"{where}: its lineage summary")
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
    text = bin(mask)[:1:-1]
    return [value for found in re.finditer("1+", text) for value in (found.start(), len(found.group()))]


def _mask(runs, count, damaged):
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


def _numbers(runs, damaged, count):
    """The version numbers of runs; with `damaged`, checked to be `count` ascending numbers from 1 up."""
    if damaged is not None and not (_is_runs(runs, float("inf")) and sum(runs[1::2]) == count):
        raise damaged("its version numbers")
    numbers = [number for first, length in zip(runs[::2], runs[1::2]) for number in range(first, first + length)]
    if damaged is not None and (numbers[0] < 1 or any(a >= b for a, b in zip(numbers, numbers[1:]))):
        raise damaged("its version numbers")
    return numbers
