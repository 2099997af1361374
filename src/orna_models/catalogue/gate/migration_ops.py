"""The operations of a migration plan, as pure functions of one stored document.

An operation is an entry of a plan (see `model/plan_schema.py`): a kind, the place of the
instances it applies to (`path`: the steps (field name, held through a list) from the document
to the instances of one model, as in `stored_data`), the field, and what the kind needs.
`apply_operations` gives the document in the new shape and leaves one already in it as it is, so
applying a plan twice changes nothing the second time: each kind changes only what is not yet
in the new shape (a fill only a missing or None value, a conversion only a value of the kind it
converts from, a map only a value it maps).

The engine's document is never changed: a change works on copies, made then, of the document and
of the embedded documents and lists on the way to what it changes; the rest is shared with the
engine's document, and a document already in the new shape costs no copy. A document an operation
cannot take (a value no conversion takes, a hook that raises, a text where an embedded document
belongs) is given back unchanged with the place and the reason: a run leaves it, and names it.

Hooks and the functions that compute identifiers are the application's own code: they come in
`code` (a name of the plan: a callable), which the caller imports as it decides; nothing here
imports anything.
"""
import copy
import re
from dataclasses import dataclass, field

from ..model.canonical import NESTING_LIMIT, canonical_text
from ..model.values import from_json
from .stored_data import _canonical, _kind, _show

# What a conversion's name means: a function of one stored value that gives it converted, gives
# a value already converted back as it is, and raises Unconvertible for anything else.
_INTEGER_TEXT = re.compile(r"-?(0|[1-9][0-9]*)")
_DECIMAL_TEXT = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")


# Copying, writing and archiving a document recurse once a level or two: a document nesting deeper
# than this, nearly as deep as a store reads at all, is left as it is rather than fail its batch.
DEPTH = 400


class Unconvertible(ValueError):
    """A stored value that an operation cannot take; the message says why, for the document's report."""


def _is_number(value):
    return type(value) in (int, float)


def number_from_text(value):
    """A text of a number to the number: "12" to 12, "2.5" to 2.5; a number stays as it is."""
    if _is_number(value):
        return value
    if not isinstance(value, str):
        raise Unconvertible(f"holds {_kind(value)}, not a text of a number")
    if _INTEGER_TEXT.fullmatch(value) and len(value) <= 4300:
        return int(value)
    if _DECIMAL_TEXT.fullmatch(value):
        number = float(value)
        if number == number and abs(number) != float("inf"):
            return number
    raise Unconvertible(f"holds the text {_show(value)}, which is no number")


def float_from_integer(value):
    """An integer to the float of the same value; a float stays as it is."""
    if type(value) is float:
        return value
    if type(value) is not int:
        raise Unconvertible(f"holds {_kind(value)}, not an integer")
    try:
        converted = float(value)
    except OverflowError:
        converted = None
    if converted is None or int(converted) != value:
        raise Unconvertible(f"holds {value}, which no float holds exactly")
    return converted


def list_of_one(value):
    """One value to a list of it; a list stays as it is."""
    return value if isinstance(value, list) else [value]


CONVERSIONS = {"number_from_text": number_from_text, "float_from_integer": float_from_integer,
               "list_of_one": list_of_one}


@dataclass(slots=True)  # one a stored document: slots make it cheaper to make and read
class Outcome:
    """What the operations make of one document."""

    document: dict  # the document in the new shape; the engine's own object when nothing changed
    changed: list = field(default_factory=list)  # the indexes of the operations that changed it
    archive: list = field(default_factory=list)  # (index, where, value) of each value dropped or mapped
    failure: tuple = None  # (index, where, why) of the operation that could not take it; then unchanged


class _Failed(Exception):
    def __init__(self, where, why):
        super().__init__(why)
        self.where, self.why = where, why


def apply_operations(operations, document, code=None):
    """The Outcome of the plan's operations (in their order) on one stored document.

    `code` maps the names a plan's operations give (MODULE:FUNCTION of a hook, MODULE:CLASS of the
    class that computes identifiers) to callables.
    """
    code = code or {}
    outcome = Outcome(document)
    owned = {}  # id -> container, of the copies this outcome made: the rest is the engine's
    for index, operation in enumerate(operations):
        work = _Work(outcome.document, owned)
        try:
            _KINDS[operation["kind"]](operation, work, code)
        except _Failed as failed:
            return Outcome(document, failure=(index, failed.where, failed.why))
        if work.changed:
            outcome.document = work.document
            outcome.changed.append(index)
            if work.archived:
                outcome.archive += [(index, where, value) for where, value in work.archived]
    return outcome


class _Work:
    """One operation on a document: the instances it reaches, and copies of what it changes."""

    __slots__ = ("document", "owned", "changed", "archived")

    def __init__(self, document, owned):
        self.document, self.owned = document, owned
        self.changed = False
        self.archived = []

    def instances(self, path):
        """[(where, instance)] for each instance the path reaches; a wrong kind on the way fails."""
        found = []
        _follow(self.document, path, "", found)
        return found

    def change(self, path, where):
        """The instance at `where`, changeable: it and the containers on the way to it are copies of
        this outcome's own, made at the first change of each. A document nesting deeper than DEPTH
        is left as it is: writing and archiving it would recurse past what a run can take."""
        if not self.changed and _nests_deeper(self.document, DEPTH):
            raise _Failed("(document)", f"it nests deeper than {DEPTH} levels, more than a run writes")
        self.changed = True
        self.document = instance = self._own(self.document)
        if not path:
            return instance
        found = []
        _follow(self.document, path, "", found, ())
        route = next((route for found_where, _, route in found if found_where == where), None)
        if route is None:
            raise AssertionError(f"{where} is not on the path")  # the copy holds what the original holds
        for key in route:
            instance[key] = instance = self._own(instance[key])
        return instance

    def own_field(self, instance, name):
        """The value of `instance[name]` (an instance `change` gave), a copy of this outcome's own."""
        instance[name] = self._own(instance[name])
        return instance[name]

    def _own(self, container):
        if id(container) in self.owned:
            return container
        copied = container.copy() if type(container) in (dict, list) else copy.copy(container)
        self.owned[id(copied)] = copied  # held, so that no other object takes its id
        return copied


def _nests_deeper(value, limit):
    stack = [(value, 0)]
    while stack:
        value, depth = stack.pop()
        items = value.values() if isinstance(value, dict) else value if isinstance(value, (list, tuple)) else ()
        if items and depth == limit:
            return True
        stack.extend((item, depth + 1) for item in items if isinstance(item, (dict, list, tuple)))
    return False


def _follow(value, path, where, found, route=None, step=0):
    """Appends (where, instance) to `found` for each instance the path reaches from `value` (its
    steps from `step` on); given `route` (the keys from the document to `value`), (where, instance,
    its keys from the document)."""
    if step == len(path):
        found.append((where, value) if route is None else (where, value, route))
        return
    name, is_list = path[step]
    here = f"{where}.{name}" if where else name
    held = value.get(name)
    if held is None:
        return
    if not is_list:
        if not isinstance(held, dict):
            raise _Failed(here, f"{here} holds {_kind(held)}, not an embedded document")
        _follow(held, path, here, found, None if route is None else (*route, name), step + 1)
        return
    if not isinstance(held, list):
        raise _Failed(here, f"{here} holds {_kind(held)}, not a list")
    for index, item in enumerate(held):
        at = f"{here}[{index}]"
        if isinstance(item, dict):
            _follow(item, path, at, found, None if route is None else (*route, name, index), step + 1)
        elif item is not None:
            raise _Failed(at, f"{at} holds {_kind(item)}, not an embedded document")


def _place(where, name):
    return f"{where}.{name}" if where else name


def _path(operation):
    return operation["path"]  # steps [name, is_list], taken as they come


# One function a kind: (operation, work, code), changing the work's document through `work.change`.

def _fill(operation, work, code):
    name, path = operation["field"], _path(operation)
    for where, instance in list(work.instances(path)):
        if instance.get(name) is not None:
            continue
        if "hook" in operation:
            value = _call(code, operation["hook"], _place(where, name), None, work.document)
            if value is None:
                raise _Failed(_place(where, name), f"the hook {operation['hook']} gave None")
        else:
            value = from_json(operation["value"])
        work.change(path, where)[name] = value


def _rename(operation, work, code):
    old, new, path = operation["field"], operation["to"], _path(operation)
    for where, instance in list(work.instances(path)):
        if old not in instance:
            continue
        target = work.change(path, where)
        value = target.pop(old)
        if target.get(new) is None:
            target[new] = value
        elif value is not None:  # both there: the new field's value stands, the old one is kept aside
            work.archived.append((_place(where, old), value))


def _drop(operation, work, code):
    name, path = operation["field"], _path(operation)
    for where, instance in list(work.instances(path)):
        if name in instance:
            value = work.change(path, where).pop(name)
            if value is not None:
                work.archived.append((_place(where, name), value))


def _map(operation, work, code):
    name, path = operation["field"], _path(operation)
    mapping = {canonical_text(old): new for old, new in operation["map"]}
    allowed = None if operation["allowed"] is None else {canonical_text(value) for value in operation["allowed"]}
    for where, instance in list(work.instances(path)):
        value = instance.get(name)
        if value is None:
            continue
        for index, item, there in _values(operation, value, _place(where, name)):
            text = _canonical(item)
            if text in mapping:
                target = work.change(path, where)
                new = from_json(mapping[text])
                if index is None:
                    target[name] = new
                else:
                    work.own_field(target, name)[index] = new
                work.archived.append((there, item))
            elif item is not None and allowed is not None and text not in allowed:
                raise _Failed(there, f"{there} holds {_show(item)}, outside the new choices, and no --map maps it")


def _convert(operation, work, code):
    name, path = operation["field"], _path(operation)
    for where, instance in list(work.instances(path)):
        value = instance.get(name)
        if value is None:
            continue
        places = _values(operation, value, _place(where, name))
        converted = [_converted(operation, item, there, work.document, code) for _, item, there in places]
        if not operation["on_items"]:
            converted = converted[0]
        if _canonical(converted) != _canonical(value) or type(converted) is not type(value):
            work.change(path, where)[name] = converted


def _values(operation, value, at):
    """(index in the list or None, value, where) of each value of the field the operation takes:
    the field's value, or each item of a list field's value for an operation on its items."""
    if not operation["on_items"]:
        return [(None, value, at)]
    if not isinstance(value, list):
        raise _Failed(at, f"{at} holds {_kind(value)}, not a list")
    return [(index, item, f"{at}[{index}]") for index, item in enumerate(value)]


def _converted(operation, value, at, document, code):
    if value is None:
        return None
    if "hook" not in operation:
        try:
            return CONVERSIONS[operation["conversion"]](value)
        except Unconvertible as error:
            raise _Failed(at, f"{at} {error}") from None
    converted = _call(code, operation["hook"], at, value, document)
    # Run again, the hook meets what it gave: it must give that back as it is.
    again = _call(code, operation["hook"], at, converted, document)
    if _canonical(again) != _canonical(converted):
        raise _Failed(at, f"the hook {operation['hook']} changes its own result again: it must give a"
                          " converted value back as it is")
    return converted


def _rekey(operation, work, code):
    new_id = _call(code, operation["class"], "_id", work.document)
    if not isinstance(new_id, str):
        raise _Failed("_id", f"the new identifier is {_kind(new_id)}, not a text")
    if work.document.get("_id") != new_id:
        work.change([], "")["_id"] = new_id


def _move(operation, work, code):
    """The document itself stays as it is: the run saves it in the new collection."""


_KINDS = {"fill": _fill, "rename": _rename, "drop": _drop, "map": _map, "convert": _convert, "rekey": _rekey,
          "move": _move}
KINDS = tuple(_KINDS)


def _call(code, name, at, *arguments):
    function = code.get(name)
    if function is None:
        raise _Failed(at, f"{name} was not given to this run")
    try:
        result = function(*arguments)
    except Exception as error:  # the application's code failed on this document: the document's report
        raise _Failed(at, f"{name} raised {type(error).__name__}: {_show(str(error))}") from None
    why = unstorable(result)
    if why is not None:  # written, it would fail the whole batch's transaction, on every resume too
        raise _Failed(at, f"{name} gave {why}, which no store holds")
    return result


# What every engine stores: JSON's values, byte strings, tuples, dictionaries of any such keys.
_STORED = (type(None), bool, int, float, str, bytes, list, tuple, dict)
# The stores write integers as decimal text, which Python gives for at most 4,300 digits.
_INTEGER_LIMIT = 10 ** 4300


def unstorable(value):
    """What in a value (a hook's, a plan's) no store holds (its type, a NUL in a text, too deep), or None."""
    stack = [(value, 0)]
    while stack:
        value, depth = stack.pop()
        if not isinstance(value, _STORED):
            return _kind(value)
        if isinstance(value, str) and "\x00" in value:
            return "a text holding NUL"
        if isinstance(value, int) and not -_INTEGER_LIMIT < value < _INTEGER_LIMIT:
            return "an integer of more than 4,300 digits"
        if isinstance(value, (list, tuple, dict)):
            if depth == NESTING_LIMIT:
                return f"a value nesting deeper than {NESTING_LIMIT} levels"
            items = [*value.keys(), *value.values()] if isinstance(value, dict) else value
            stack.extend((item, depth + 1) for item in items)
    return None
