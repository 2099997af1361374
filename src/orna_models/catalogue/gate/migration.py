"""The operations that carry stored documents from the current versions of a tree to the live one.

The rules say what changed; `derive_operations` turns each data-dependent change into operations
on the stored documents (see `migration_ops`), one for every path at which the changed model is
stored: in its own collection, and inside each stored class that holds it, through embedded
fields, lists of them and nesting. What a change needs and the plan cannot know alone (the value
of a new required field without a default, where a dropped choice goes, how to convert a value
the standard conversions do not take) comes from the flags; a change left without its flag is
named with the flag to give, in `Derived.needed`.

Pure, like the rest of the gate: the live classes are read through the field protocol, and the
stored documents, where they are given, only through `simulate`.
"""
import json
from dataclasses import dataclass, field

from orna_engine import Document, ListField

from ..model.canonical import NotCanonical, canonical_text, to_json
from .compare import _choice_values, dropped_choices
from .migration_ops import apply_operations
from .stored_data import _item, _Tree, _unreadable

# The order in which a document meets the kinds: names first, so later operations find the
# fields where the new class has them; identifiers once the fields they are made of are there;
# the move last.
ORDER = ("rename", "drop", "convert", "map", "fill", "rekey", "move")
# How many identifiers the data of an operation names.
FIRST = 5


@dataclass
class Flags:
    """What the command line adds to the plan, each keyed by (model, field)."""

    renames: dict = field(default_factory=dict)  # (model, old field) -> new field
    sets: dict = field(default_factory=dict)  # (model, field) -> canonical value
    maps: dict = field(default_factory=dict)  # (model, field) -> [(old canonical value, new canonical value)]
    hooks: dict = field(default_factory=dict)  # (model, field) -> MODULE:FUNCTION


@dataclass
class Derived:
    collections: list  # {"collection", "model", "operations"} of each stored class with operations
    suggestions: list  # {"model", "old", "new", "flag"}: renames to confirm
    needed: list  # one line for each change that needs a flag, naming it
    code: dict  # name -> callable: the hooks and identifier functions the operations name


def derive_operations(root, changes, flags, engine, hooks=None):
    """The Derived operations for `changes` (from the current versions to the tree of `root`).

    `hooks` maps each MODULE:FUNCTION of `flags.hooks` to its function; `engine` names the
    collections (`get_collection_name`).
    """
    deriving = _Deriving(_Tree(root), flags, engine, hooks or {})
    deriving.run(changes)
    return Derived(deriving.collections(), deriving.suggestions, deriving.needed, deriving.code)


class _Deriving:
    def __init__(self, tree, flags, engine, hooks):
        self.tree, self.flags, self.engine = tree, flags, engine
        self.code = dict(hooks)
        self.suggestions, self.needed = [], []
        self.templates = []  # (model, template of an operation without its path)
        self.used = set()  # the flags some change took: (kind, model, field)
        self.moved = {}  # stored class name -> its old collection

    def run(self, changes):
        changes = self._renames(changes)
        for item in changes:
            if item.rule == "MODEL_COLLECTION_CHANGED" and isinstance(item.old, str):
                self.moved[item.model] = item.old
        for item in changes:
            if item.model in self.tree.classes:
                self._change(item)
        self._unused()

    # Renames: a removed and an added field alike but for their names.

    def _renames(self, changes):
        removed = {(item.model, item.field): item for item in changes if item.rule == "FIELD_REMOVED"}
        added = {(item.model, item.field): item for item in changes
                 if item.rule in ("FIELD_ADDED", "FIELD_ADDED_REQUIRED")}
        pairs = {}
        for (model, old), gone in removed.items():
            for (other, new), came in added.items():
                if other == model and _but_name(gone.old) == _but_name(came.new):
                    pairs[model, old, new] = (gone, came)
        taken = set()
        for (model, old, new), (gone, came) in pairs.items():
            flag = f"--rename {model}.{old}={new}"
            if self.flags.renames.get((model, old)) == new:
                self.used.add(("rename", model, old))
                self._add(model, {"kind": "rename", "model": model, "field": old, "to": new, "rule": "FIELD_REMOVED"})
                taken.update((id(gone), id(came)))
            else:
                self.suggestions.append({"model": model, "old": old, "new": new, "flag": flag})
        for (model, old), new in self.flags.renames.items():
            if (model, old, new) not in pairs:
                self.needed.append(f"--rename {model}.{old}={new}: {model} has no removed field {old} and added"
                                   f" field {new} that differ only in their names")
        return [item for item in changes if id(item) not in taken]

    # One change.

    def _change(self, item):
        model, name, rule = item.model, item.field, item.rule
        cls = self.tree.classes[model]
        live = self.tree.fields(cls).get(name) if name is not None else None
        base = {"model": model, "field": name, "rule": rule}
        if rule in ("FIELD_ADDED_REQUIRED", "FIELD_NOW_REQUIRED"):
            self._fill(base, live, item)
        elif rule == "FIELD_ADDED" and _required_with_default(item.new):
            self._fill(base, live, item)
        elif rule == "FIELD_CHANGED" and isinstance(item.new, dict) and item.new.get("required") and live is not None \
                and getattr(live, "default", None) is not None:
            self._fill(base, live, item)
        elif rule == "FIELD_REMOVED":
            self._add(model, {**base, "kind": "drop"})
        elif rule == "FIELD_CHOICES_NARROWED":
            self._map(base, live, item)
        elif rule in ("FIELD_CLASS_CHANGED", "FIELD_ITEM_CHANGED"):
            self._convert(base, live, rule == "FIELD_ITEM_CHANGED")
        elif rule == "MODEL_KEY_CHANGED" and issubclass(cls, Document):
            name = f"{cls.__module__}:{cls.__qualname__}"
            self.code[name] = _identifier(cls, self.tree.fields(cls))
            self._add(model, {**base, "kind": "rekey", "key_fields": list(item.new or []), "class": name})
        elif rule == "MODEL_COLLECTION_CHANGED" and isinstance(item.old, str):
            self._add(model, {**base, "kind": "move", "to": cls.get_collection_name(self.engine)})

    def _fill(self, base, live, item):
        model, name = base["model"], base["field"]
        key = (model, name)
        if key in self.flags.sets:
            self.used.add(("set", *key))
            self._add(model, {**base, "kind": "fill", "value": self.flags.sets[key]})
            return
        if key in self.flags.hooks:
            self.used.add(("hook", *key))
            self._add(model, {**base, "kind": "fill", "hook": self.flags.hooks[key]})
            return
        default = _stored_default(live)
        if default is not None:
            self._add(model, {**base, "kind": "fill", "value": default})
            return
        how = "new and required" if item.rule == "FIELD_ADDED_REQUIRED" else "now required"
        renames = [entry["flag"] for entry in self.suggestions if (entry["model"], entry["new"]) == key]
        self.needed.append(f"{model}.{name} is {how} without a default: give --set {model}.{name}=JSON or --hook"
                           f" {model}.{name}=MODULE:FUNCTION{''.join(f', or {flag}' for flag in renames)}")

    def _map(self, base, live, item):
        model, name = base["model"], base["field"]
        key = (model, name)
        allowed = _choice_list(item.new)
        given = self.flags.maps.get(key, [])
        if given:
            self.used.add(("map", *key))
        known = {canonical_text(value) for value in allowed} if allowed is not None else None
        for old, new in given:
            shown = f"--map {model}.{name}:{_json(old)}={_json(new)}"
            if known is not None and canonical_text(old) in known:
                self.needed.append(f"{shown}: {_json(old)} is among the new choices, and stays")
            if known is not None and canonical_text(new) not in known:
                self.needed.append(f"{shown}: {_json(new)} is not among the new choices")
        mapped = {canonical_text(old) for old, _ in given}
        dropped = dropped_choices(item.old, item.new) or []
        for value in dropped:
            if canonical_text(value) not in mapped:
                self.needed.append(f"{model}.{name}: the new choices drop {_json(value)}: give --map"
                                   f" {model}.{name}:{_json(value)}=JSON (a value among the new choices)")
        on_items = getattr(live, "choices", None) is None and _item(live) is not None
        self._add(model, {**base, "kind": "map", "on_items": on_items, "map": [list(pair) for pair in given],
                          "allowed": allowed})

    def _convert(self, base, live, on_items):
        model, name = base["model"], base["field"]
        key = (model, name)
        operation = {**base, "kind": "convert", "on_items": on_items}
        if key in self.flags.hooks:
            self.used.add(("hook", *key))
            self._add(model, {**operation, "hook": self.flags.hooks[key]})
            return
        target = _item(live) if on_items else live
        conversion = _conversion(live, target, on_items)
        if conversion == "as is":
            return
        if conversion is None:
            self.needed.append(f"{model}.{name}: no standard conversion gives what the new"
                               f" {type(target).__name__} reads: give --hook {model}.{name}=MODULE:FUNCTION")
            return
        self._add(model, {**operation, "conversion": conversion})

    def _add(self, model, template):
        self.templates.append((model, template))

    def _unused(self):
        for kind, flagged in (("set", self.flags.sets), ("hook", self.flags.hooks), ("map", self.flags.maps)):
            for model, name in flagged:
                if (kind, model, name) not in self.used:
                    self.needed.append(f"--{kind} {model}.{name}: no change of the plan takes it (a --set or --hook"
                                       " is for a field that became required, a --hook also for a changed class,"
                                       " a --map for narrowed choices)")

    # Every path at which each model is stored.

    def collections(self):
        by_collection = {}
        for model, template in self.templates:
            cls = self.tree.classes[model]
            for stored, paths in self.tree.holders(cls):
                collection = self.moved.get(stored.__name__) or stored.get_collection_name(self.engine)
                entry = by_collection.setdefault(collection, {"collection": collection, "model": stored.__name__,
                                                              "operations": []})
                for path in paths:
                    steps = [[name, is_list] for name, is_list, _ in path]
                    entry["operations"].append({**template, "path": steps})
        for entry in by_collection.values():
            entry["operations"].sort(key=lambda op: (ORDER.index(op["kind"]), canonical_text(op["path"]),
                                                     op["model"], op["field"] or ""))
        return [by_collection[name] for name in sorted(by_collection)]


def _but_name(entry):
    if not isinstance(entry, dict):
        return None
    return canonical_text({key: value for key, value in entry.items() if key != "name"})


def _own_params(entry):
    params = entry.get("list_params" if "list_params" in entry else "params") if isinstance(entry, dict) else None
    return params if isinstance(params, dict) else {}


def _required_with_default(entry):
    params = _own_params(entry)
    return bool(params.get("required")) and params.get("default") is not None


def _stored_default(live):
    """The canonical form of what the live field stores for its default, or None."""
    if live is None or getattr(live, "default", None) is None:
        return None
    try:
        return to_json(live.to_storage(live.default_value()))
    except (NotCanonical, RecursionError, TypeError, ValueError):
        return None


def _choice_list(choices):
    """The canonical values of choices, in their order, or None when they cannot be read as values."""
    if _choice_values(choices) is None:
        return None
    return choices if isinstance(choices, list) else next(iter(choices.values()))


# What each standard conversion gives, to see whether the new field reads it back as it is, and
# what it takes, which the new field must refuse (or the values need no conversion).
_PROBES = (("number_from_text", "12", (12, 2.5)), ("float_from_integer", 12, (12.0,)))
# Values of every kind a field may store: a new field that reads all of them back needs nothing.
_ANY = ("text", 1, 1.5, True, [1], {"a": 1}, b"x")


def _conversion(live, target, on_items):
    """The name of the standard conversion to the new field, "as is" when it reads every stored
    value as it is, or None when no standard conversion fits."""
    if target is None:
        return None
    if not on_items and isinstance(live, ListField):
        return "list_of_one"
    for name, taken, given in _PROBES:
        if _unreadable(target, taken) is not None and all(_reads_back(target, value) for value in given):
            return name
    if all(_unreadable(target, value) is None for value in _ANY):
        return "as is"
    return None


def _reads_back(target, value):
    """Whether the field takes `value` back and stores it again as it was: a lossless conversion."""
    if _unreadable(target, value) is not None:
        return False
    try:
        again = target.to_storage(target.from_storage(value))
    except Exception:  # the field's own conversions refuse it
        return False
    return type(again) is type(value) and again == value


def identifier_of(cls):
    """The function of a stored document that gives its identifier under the live class `cls`."""
    return _identifier(cls, _Tree(cls).fields(cls))


def _identifier(cls, fields):
    """The function of a stored document that gives its identifier under the class `cls`.

    Only the key fields are read back: the rest of the document is no part of its identifier, and
    a field of it may refuse a value that only a later operation of the plan converts. A None
    stored is no value, which no field is asked to read.
    """
    keys = [name for name in getattr(cls, "_key_fields", None) or () if name in fields]

    def identifier(document):
        values = {name: None if document[name] is None else fields[name].from_storage(document[name])
                  for name in keys if name in document}
        return cls(**values).calculate_id()

    return identifier


def _json(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


# The stored documents, given: what each operation would touch.

@dataclass
class OperationData:
    documents: int = 0
    first: list = field(default_factory=list)
    failing: int = 0
    first_failing: list = field(default_factory=list)  # {"id", "path", "why"}

    def as_json(self):
        return {"documents": self.documents, "first": self.first, "failing": self.failing,
                "first_failing": self.first_failing}


@dataclass
class CollectionData:
    scanned: int = 0
    operations: list = field(default_factory=list)  # OperationData, in the order of the operations
    collisions: list = field(default_factory=list)  # the first [first id, second id, their new id]
    colliding: int = 0  # the documents whose new identifier an earlier document has


def simulate(entry, documents, code):
    """What the operations of one collection entry would do to `documents`: a CollectionData.

    `documents` gives the stored documents, and (None, reason) for each row the engine cannot read.
    """
    operations = entry["operations"]
    data = CollectionData(operations=[OperationData() for _ in operations])
    new_ids = {}
    for document in documents:
        data.scanned += 1
        if isinstance(document, tuple):
            continue  # a row no operation can read: the run names it too
        doc_id = document.get("_id")
        outcome = apply_operations(operations, document, code)
        if outcome.failure is not None:
            index, where, why = outcome.failure
            found = data.operations[index]
            found.failing += 1
            if len(found.first_failing) < FIRST:
                found.first_failing.append({"id": doc_id, "path": where or "(document)", "why": why})
            continue
        for index in outcome.changed:
            found = data.operations[index]
            found.documents += 1
            if len(found.first) < FIRST:
                found.first.append(doc_id)
        for index, operation in enumerate(operations):
            if operation["kind"] == "move":
                found = data.operations[index]
                found.documents += 1
                if len(found.first) < FIRST:
                    found.first.append(doc_id)
        if any(operation["kind"] == "rekey" for operation in operations):
            new_id = outcome.document.get("_id")
            first = new_ids.setdefault(new_id, doc_id)
            if first != doc_id:
                data.colliding += 1
                if len(data.collisions) < FIRST:
                    data.collisions.append([first, doc_id, new_id])
    return data
