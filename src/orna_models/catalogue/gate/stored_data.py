"""Changes checked against the documents actually stored: how many each would break, and which.

The rules judge a change by its kind alone, so they assume the worst: a new required field breaks
even an empty collection. Where the application's documents are at hand, each data-dependent
change is tried on them instead. Every stored class of the tree is scanned once, in batches
(`scan` where the engine has it, `find` otherwise), and each document is tried by every probe of
its models: the stored class's own, and those of the embedded classes it holds, reached through
every path of fields, lists of them and nesting. The scan writes nothing and runs no code stored
in a document: values are only compared, and given to the new field's `from_storage`.

A document that is not what the model says (a text where an embedded document belongs, nesting
too deep to compare, a value the new field cannot take back) offends, with the reason; a probe
never raises. So does a row the engine cannot decode at all, where its `scan` takes `damaged`
and reports the row there instead of raising; an engine without it ends the scan with its error.
"""
import contextlib
import inspect
from dataclasses import dataclass, field

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BaseField, ByteField, DictField, StringField

from ..model.canonical import NotCanonical, canonical_text, to_json
from .registry import DATA_RULES

# The level of a change that a full scan of the stored documents finds no document broken by.
SAFE_LEVEL = "safe on stored data"
# How many offending documents a finding names, and how many distinct offending values it lists.
EXAMPLES = 5
VALUES = 10
VALUE_TEXT = 1000  # characters of the canonical text of a value --json gives whole
BATCH = 1000

# What a field of these classes stores, as the field library and the engine define them.
_KINDS = ((StringField, str), (DictField, dict), (ByteField, bytes), (EmbeddedDocumentField, dict), (ListField, list))


@dataclass
class DataFinding:
    """What the stored documents say of one change."""

    rule: str
    model: str
    field: object
    collections: list = field(default_factory=list)  # the collections scanned
    complete: bool = True  # False when a sample stopped a scan: the counts are lower bounds
    scanned: int = 0
    offending: int = 0
    examples: list = field(default_factory=list)  # the first offending documents: id, path, why
    values: dict = field(default_factory=dict)  # canonical text of an offending value -> [value, documents]
    _last: object = None  # the document counted last, so that one document counts once

    @property
    def safe(self):
        """No stored document offends, and every one was read."""
        return self.complete and self.offending == 0

    def offend(self, document, doc_id, path, why, value=None):
        first = self._last != document
        key = None if value is None else _canonical(value)
        if key is not None and (key in self.values or len(self.values) < VALUES):
            self.values.setdefault(key, [value, 0])[1] += first
        if not first:
            return
        self._last = document
        self.offending += 1
        if len(self.examples) < EXAMPLES:
            self.examples.append({"id": doc_id, "path": path, "why": why})

    def joined(self, other):
        """This finding and `other`, of the same change in other collections, as one."""
        values = dict(self.values)
        for value, count in other.values.items():
            if value in values or len(values) < VALUES:
                values[value] = values.get(value, 0) + count
        return DataFinding(self.rule, self.model, self.field, [*self.collections, *other.collections],
                           self.complete and other.complete, self.scanned + other.scanned,
                           self.offending + other.offending, [*self.examples, *other.examples][:EXAMPLES], values)

    def summary(self):
        """One line for people."""
        where = ", ".join(self.collections)
        if self.safe:
            return f"{SAFE_LEVEL}: none of {self.scanned:,} documents in {where} would break"
        bound = "" if self.complete else "at least "
        line = f"{bound}{self.offending:,} of {self.scanned:,} documents in {where} would break"
        if self.examples:
            first = self.examples[0]
            line += f"; first {first['id']!r} at {first['path']}: {first['why']}"
        if not self.complete:
            line += " (a sample: the counts are lower bounds)"
        return line

    def as_json(self):
        return {"summary": self.summary(), "collections": self.collections, "complete": self.complete,
                "scanned": self.scanned,
                "offending": self.offending, "safe": self.safe, "examples": self.examples,
                "values": [{**_as_json(value), "documents": count} for value, count in self.values.values()]}


@dataclass(frozen=True)
class _Probe:
    """The test of one change on each instance of one model in the documents of one collection."""

    finding: DataFinding
    paths: list  # from a document to the instances: steps (field name, is a list)
    test: object  # (instance dict) -> None, why it offends, or (why, offending value)


def check_stored_data(root, changes, engine, sample=None):
    """A DataFinding for each data-dependent change of the tree that `root` reaches, by change index.

    `changes` are the rules' changes from the stored records to the live tree; `engine` holds the
    application's documents; `sample` caps the documents read from each collection.
    """
    tree = _Tree(root)
    findings = {}
    scans = {}  # collection -> probes
    for index, change in enumerate(changes):
        cls = tree.classes.get(change.model)
        if change.rule not in DATA_RULES or cls is None:
            continue
        test = _test(change, tree.fields(cls).get(change.field), cls)
        for stored, paths in tree.holders(cls):
            collection = _collection(change, stored, engine)
            if collection is None:
                continue
            finding = findings.setdefault(index, DataFinding(change.rule, change.model, change.field))
            finding.collections.append(collection)
            scans.setdefault(collection, []).append(_Probe(finding, paths, test))
    # One state of the store for every collection, where the engine keeps one: the file's batches
    # are statements of their own, which a writer between two of them would otherwise split.
    snapshot = getattr(engine, "snapshot", None)
    with snapshot() if callable(snapshot) else contextlib.nullcontext():
        for collection, probes in scans.items():
            _scan(engine, collection, probes, sample)
    return findings


def tree_classes(root):
    """Class name -> live class, for every document class the tree of `root` reaches."""
    return _Tree(root).classes


def _scan(engine, collection, probes, sample):
    rows = _Rows(collection, probes, sample)
    with contextlib.suppress(_SampleFull):
        for document in _documents(engine, collection, rows.damaged):
            rows.document(document)


class _SampleFull(Exception):
    """The sample is read: raised through the engine's scan, which it ends."""


class _Rows:
    """The rows of one collection as the probes meet them: documents, and rows the engine cannot read."""

    def __init__(self, collection, probes, sample):
        self.collection, self.probes, self.sample = collection, probes, sample
        self.seen = 0

    def _count(self):
        """Counts the next row; past the sample, every finding becomes a lower bound and the scan ends."""
        if self.sample is not None and self.seen == self.sample:
            for probe in self.probes:
                probe.finding.complete = False
            raise _SampleFull
        self.seen += 1

    def document(self, document):
        if not isinstance(document, dict):  # an engine that lets a damaged row through as it is
            self.damaged(None, f"it is {_kind(document)}, not a document")
            return
        self._count()
        doc_id = document.get("_id")
        for probe in self.probes:
            probe.finding.scanned += 1
            for where, instance in _instances(document, probe.paths):
                found = instance if isinstance(instance, str) else probe.test(instance)
                if found is not None:
                    why, value = (found, None) if isinstance(found, str) else found
                    path = where if isinstance(instance, str) else _path(where, probe.finding.field)
                    probe.finding.offend((self.collection, self.seen), doc_id, path, why, value)

    def damaged(self, doc_id, reason):
        """A row the engine cannot decode offends every probe: no class could read it."""
        self._count()
        for probe in self.probes:
            probe.finding.scanned += 1
            probe.finding.offend((self.collection, self.seen), doc_id, "(document)",
                                 f"the store cannot read it: {reason}")


def _documents(engine, collection, damaged):
    """The documents of the collection; rows that do not decode go to `damaged` where the engine's
    scan reports them, and end the scan with the engine's error where it does not."""
    scan = getattr(engine, "scan", None)
    if scan is None:
        return iter(engine.find(collection, {}))
    if _reports_damage(scan):
        return scan(collection, BATCH, damaged=damaged)
    return scan(collection, BATCH)


def _reports_damage(scan):
    try:
        return "damaged" in inspect.signature(scan).parameters
    except (TypeError, ValueError):  # a callable without a signature to read
        return False


class _Tree:
    """The live classes of a tree, walked through the field protocol only, each class read once."""

    def __init__(self, root):
        self._fields = {}
        self.classes = {}
        pending = [root]
        while pending:
            cls = pending.pop()
            if cls.__name__ not in self.classes:
                self.classes[cls.__name__] = cls
                pending.extend(held for item in self.fields(cls).values() for held, _ in _held_classes(item))

    def fields(self, cls):
        """Field name -> field object, read from the class's sample as the dump reads it."""
        if cls not in self._fields:
            sample = cls.get_sample()
            found = {}
            for name in sample.__dir__():
                try:
                    value = object.__getattribute__(sample, name)
                except AttributeError:
                    continue
                if isinstance(value, BaseField):
                    found[name] = value
            self._fields[cls] = found
        return self._fields[cls]

    def holders(self, cls):
        """(stored class, paths to the instances of `cls` in its documents) for each that holds it."""
        if issubclass(cls, Document):
            return [(cls, [()])]
        found = []
        for stored in self.classes.values():
            if issubclass(stored, Document):
                paths = list(self._paths(stored, cls, ()))
                if paths:
                    found.append((stored, paths))
        return found

    def _paths(self, holder, target, trail):
        # An embedded class may hold itself through a list: each class once on a path.
        for name, item in self.fields(holder).items():
            for held, is_list in _held_classes(item):
                if not issubclass(held, EmbeddedDocument) or held in (step[2] for step in trail):
                    continue
                path = (*trail, (name, is_list, held))
                if held is target:
                    yield path
                else:
                    yield from self._paths(held, target, path)


def _held_classes(field_object):
    """(document class, held through a list) for the class a field or its list's items hold."""
    for item, is_list in ((field_object, False), (_item(field_object), True)):
        held = getattr(item, "document_type_class", None) if item is not None else None
        if isinstance(held, type):
            yield held, is_list


def _item(field_object):
    item = getattr(field_object, "field", None) if isinstance(field_object, ListField) else None
    return item if isinstance(item, BaseField) else None


def _instances(document, paths):
    """(where, instance) for each instance the paths reach; a text in place of the instance says
    why the document does not hold what the path says it holds."""
    for path in paths:
        yield from _follow(document, path, "")


def _path(where, name):
    """How a finding names the place of a field: `customer.address.city`, `items[3].sku`."""
    if name is None:
        return where or "(document)"
    return f"{where}.{name}" if where else name


def _follow(value, path, where):
    if not path:
        yield where, value
        return
    (name, is_list, _), rest = path[0], path[1:]
    here = f"{where}.{name}" if where else name
    held = value.get(name)
    if held is None:
        return
    if not is_list:
        if isinstance(held, dict):
            yield from _follow(held, rest, here)
        else:
            yield here, f"{here} holds {_kind(held)}, not an embedded document"
        return
    if not isinstance(held, list):
        yield here, f"{here} holds {_kind(held)}, not a list"
        return
    for index, item in enumerate(held):
        at = f"{here}[{index}]"
        if isinstance(item, dict):
            yield from _follow(item, rest, at)
        elif item is not None:
            yield at, f"{at} holds {_kind(item)}, not an embedded document"


# One test a rule.

def _collection(change, stored, engine):
    """The collection whose documents the change is tried on."""
    if change.rule == "MODEL_COLLECTION_CHANGED":  # the documents the new class leaves behind
        return change.old if isinstance(change.old, str) else None
    return stored.get_collection_name(engine)


def _test(change, new_field, cls):
    name, rule = change.field, change.rule
    if rule in ("FIELD_ADDED_REQUIRED", "FIELD_NOW_REQUIRED"):
        return lambda instance: _missing(instance, name)
    if rule == "FIELD_REMOVED":
        return lambda instance: _dropped(instance, name)
    if rule == "FIELD_CHOICES_NARROWED":
        return _choices_test(name, new_field)
    if rule in ("FIELD_CLASS_CHANGED", "FIELD_ITEM_CHANGED"):
        return _readable_test(name, new_field, rule == "FIELD_ITEM_CHANGED")
    if rule == "MODEL_KEY_CHANGED":
        return _key_test(list(getattr(cls, "_key_fields", None) or []))
    return lambda instance: "it stays in the collection that the class no longer names"


def _missing(instance, name):
    if name not in instance:
        return f"{name} is missing"
    return f"{name} is None" if instance[name] is None else None


def _dropped(instance, name):
    value = instance.get(name)
    if value is None:
        return None
    return f"{name} holds {_show(value)}, which the new class drops", value


def _choices_test(name, new_field):
    choices = getattr(new_field, "choices", None)
    item = _item(new_field)
    on_items = choices is None and item is not None
    allowed = _canonical_set(getattr(item, "choices", None) if on_items else choices)

    def test(instance):
        value = instance.get(name)
        if value is None or allowed is None:
            return None
        for each in value if on_items and isinstance(value, list) else [value]:
            if each is not None and _canonical(each) not in allowed:
                return f"{name} holds {_show(each)}, outside the new choices", each
        return None

    return test


def _canonical_set(choices):
    try:
        return {_canonical(value) for value in choices}
    except TypeError:  # no container of values: nothing the data can be held against
        return None


def _readable_test(name, new_field, on_items):
    target = _item(new_field) if on_items else new_field

    def test(instance):
        value = instance.get(name)
        if value is None or target is None:
            return None
        if not on_items:
            why = _unreadable(target, value)
            return None if why is None else f"{name} {why}"
        if not isinstance(value, list):
            return f"{name} holds {_kind(value)}, not a list"
        for index, each in enumerate(value):
            why = _unreadable(target, each)
            if why is not None:
                return f"{name}[{index}] {why}"
        return None

    return test


def _unreadable(field_object, value):
    """Why the field cannot take `value` back as it is stored, or None."""
    if value is None:
        return None
    for field_class, kind in _KINDS:
        if isinstance(field_object, field_class) and not isinstance(value, kind):
            return f"holds {_kind(value)}, which a {type(field_object).__name__} never stores"
    if any(True for _ in _held_classes(field_object)):
        return None  # taking it back would load what it refers to: its kind is the test
    try:
        field_object.from_storage(value)
    except Exception as error:  # the new field refuses the stored value: that is the finding
        return f"cannot be read by {type(field_object).__name__}: {type(error).__name__}: {error}"
    return None


def _key_test(key_fields):
    first_of = {}

    def test(instance):
        key = _canonical([instance.get(name) for name in key_fields])
        doc_id = instance.get("_id")
        first = first_of.setdefault(key, doc_id)
        return None if first == doc_id else f"its new key equals that of {first!r}"

    return test


def _canonical(value):
    """The value's canonical text; a value too deep or too large for it stands for itself only."""
    try:
        return canonical_text(to_json(value))
    except (NotCanonical, RecursionError, TypeError, ValueError) as error:
        return f"(not comparable: {type(error).__name__} {id(value)})"


def _as_json(value):
    """An offending value as --json gives it: its JSON value, or the short text it is shown by when
    it has none or a long one (a stored value may be of any size)."""
    try:
        found = to_json(value)
        if len(canonical_text(found)) <= VALUE_TEXT:
            return {"value": found}
    except (NotCanonical, RecursionError, TypeError, ValueError):
        pass
    return {"value": None, "shown": _show(value)}


def _show(value, limit=60):
    try:
        text = repr(value)
    except RecursionError:
        text = f"a {type(value).__name__} nested too deep to show"
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _kind(value):
    return f"a {type(value).__name__}"
