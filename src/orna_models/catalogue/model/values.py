"""Canonical values turned back into the values stored parameters hold, through an allow-list.

Only what the catalogue's own decoder of stored parameters admits can come back: classes derived
from `BaseField` or `Base` (as classes, or as objects with their state), members of `enum.Enum`
subclasses, and the standard value types of the tags. The classes stand in the value as
`params` placeholders, so the value can be written as parameter bytes whether or not the
application's code is there.

A class name is data until the naming policy (`orna_models._naming.refusal`) allows its module:
a refused module refuses the value, and nothing is imported to find out. An allowed module is
imported and the name resolved as the rebuild resolves it (`orna_models._naming.resolve`: module
and class namespaces, a class's bases among them, and no attribute hook of the application runs):
what it finds must be a class of the right kind. A module that is not there, or a name it does
not hold, leaves the name unresolved, written as it stands.
"""
import base64
import binascii
import collections
import datetime
import decimal
import enum
import importlib
import re
import uuid

from orna_engine import Base
from orna_fields import BaseField
from orna_models._naming import refusal, resolve

from .canonical import NESTING_LIMIT, canonical_text
from .params import Global, Member, NewObject


class Refused(ValueError):
    """A canonical value that does not describe an admitted value."""


class ModuleBroken(Refused):
    """A class named in a module of the user's code that is there but fails to import: the code's
    fault, not the file's. `module` and `error` are the module and what its import raised."""

    def __init__(self, message, module, error):
        super().__init__(message)
        self.module, self.error = module, error


FIELD_OR_DOCUMENT = (BaseField, Base)


class ClassNames:
    """The classes and texts of the values of one file, each class name looked up once.

    Equal texts and byte strings come back as one object, and each enum member as one
    placeholder, so a pickle refers back to them as a dump's pickle refers back to the constants
    and members that the application's code shares.
    """

    def __init__(self, code_optional=False):
        # With `code_optional`, a class in a module that fails to import is one not found here, as
        # in a module that is not there: a catalogue is read without the application's code.
        self._code_optional = code_optional
        self._globals = {}
        self._members = {}
        self._shared = {}

    def get(self, dotted, kinds):
        """The placeholder of the class `dotted`, which must be one of `kinds` where it resolves."""
        if not isinstance(dotted, str):
            raise Refused(f"a class is named by a dotted text, not {_short(dotted)}")
        found = self._globals.get(dotted)
        if found is None:
            found = self._globals[dotted] = _lookup(dotted, self._code_optional)
            found.module, found.qualname = self.shared(found.module), self.shared(found.qualname)
        if found.found is not None and not (isinstance(found.found, type) and issubclass(found.found, kinds)):
            raise Refused(f"{dotted} is not a {' or '.join(kind.__name__ for kind in kinds)} class")
        return found

    def member(self, cls, written, value):
        """The placeholder of the member of `cls` whose value the file writes as `written`."""
        key = cls.dotted, canonical_text(written)
        if key not in self._members:
            self._members[key] = Member(cls, value)
        return self._members[key]

    def shared(self, value):
        """The one object of all equal texts (or byte strings)."""
        return self._shared.setdefault((type(value), value), value)


def from_json(value, names=None, depth=0):
    """The value a canonical value stands for (see `canonical.to_json`, its inverse).

    `names` keeps the classes and texts of one file; `depth` counts the arrays and objects
    around the value, as `to_json` counts them.
    """
    names = ClassNames() if names is None else names
    if isinstance(value, str):
        return names.shared(value)
    if not isinstance(value, (list, dict)):
        return value
    depth = _deeper(depth)
    if isinstance(value, list):
        return [from_json(item, names, depth) for item in value]
    tags = [key for key in value if key.startswith("$")]
    if not tags:
        return {names.shared(key): from_json(item, names, depth) for key, item in value.items()}
    if len(value) != 1 or tags[0] not in _DECODERS:
        raise Refused(f"unknown tagged value {_short(value)}")
    (tag, inner), = value.items()
    shape = _SHAPES[tag]
    if not isinstance(inner, shape) or (shape is dict and inner.keys() != _OBJECT_KEYS[tag]):
        raise Refused(f"malformed {tag} value {_short(inner)}")
    # A tag's array or object is one level further in.
    inner_depth = _deeper(depth) if shape is not str else depth
    try:
        return _DECODERS[tag](inner, names, inner_depth)
    except Refused:
        raise
    except (TypeError, ValueError, ArithmeticError, binascii.Error) as error:
        raise Refused(f"malformed {tag} value {_short(inner)}: {error}") from None


def _deeper(depth):
    if depth >= NESTING_LIMIT:
        raise Refused(f"a value nests deeper than the limit of {NESTING_LIMIT} arrays and objects")
    return depth + 1


def _short(value):
    text = ascii(value)
    return text if len(text) <= 60 else text[:59] + "…"


def _items(inner, names, depth):
    return [from_json(item, names, depth) for item in inner]


def _pairs(inner, names, depth):
    pairs = []
    for pair in inner:
        if not (isinstance(pair, list) and len(pair) == 2):
            raise Refused(f"a pair is an array of a key and a value, not {_short(pair)}")
        pairs.append(tuple(_items(pair, names, _deeper(depth))))
    return pairs


def _bytes(inner):
    return base64.b64decode(inner.encode("ascii"), validate=True)


def _float(inner):
    if inner not in ("nan", "-nan", "inf", "-inf"):
        raise Refused(f"$float holds {inner!r}, not nan, -nan, inf or -inf")
    return float(inner)


# The UTC offset that ends an ISO text, down to its microseconds.
_OFFSET = re.compile(r"([+-])(\d\d):(\d\d):(\d\d)\.(\d{6})\Z")


def _clock(parse):
    """The parser of a time or a datetime from its ISO text, its offset exact.

    `fromisoformat` of Python 3.11 drops the microseconds of an offset below one second
    ("+00:00:00.000001"), which `isoformat` writes.
    """
    def clock(text):
        value = parse(text)
        offset = _OFFSET.search(text)
        if offset is not None and value.tzinfo is not None:
            sign, hours, minutes, seconds, microseconds = offset.groups()
            exact = datetime.timedelta(hours=int(hours), minutes=int(minutes), seconds=int(seconds),
                                       microseconds=int(microseconds))
            exact = -exact if sign == "-" else exact
            if value.utcoffset() != exact:
                value = value.replace(tzinfo=datetime.timezone(exact))
        return value
    return clock


def _clock_full(parse):
    """The decoder of a time or a datetime with its fold and its time zone's own name."""
    def decode(inner, names, depth):
        value = parse(_plain(inner["isoformat"], str, "an ISO text"))
        fold, name = inner["fold"], inner["tzname"]
        if fold not in (0, 1) or type(fold) is not int:
            raise Refused(f"a fold is 0 or 1, not {_short(fold)}")
        if name is not None:
            if value.tzinfo is None:
                raise Refused(f"a time zone's name {_short(name)} for a time without a time zone")
            value = value.replace(tzinfo=_zone(value.utcoffset(), name))
        return value.replace(fold=fold)
    return decode


def _timezone(inner, names, depth):
    offset = _plain(inner["offset"], list, "[days, seconds, microseconds]")
    if len(offset) != 3 or not all(type(part) is int for part in offset):
        raise Refused(f"a time zone's offset is [days, seconds, microseconds], not {_short(offset)}")
    return _zone(datetime.timedelta(*offset), inner["name"])


def _zone(offset, name):
    if name is None:
        return datetime.timezone(offset)
    return datetime.timezone(offset, _plain(name, str, "a text"))


def _uuid_full(inner, names, depth):
    safe = inner["is_safe"]
    if type(safe) is not int or safe not in (0, -1):
        raise Refused(f"is_safe is 0 (safe) or -1 (unsafe), not {_short(safe)}")
    return uuid.UUID(_plain(inner["uuid"], str, "a UUID's text"), is_safe=uuid.SafeUUID(safe))


def _plain(value, kind, what):
    if not isinstance(value, kind):
        raise Refused(f"expected {what}, not {_short(value)}")
    return value


def _complex(inner, names, depth):
    parts = _items(inner, names, depth)
    if len(parts) != 2 or not all(type(part) in (int, float) for part in parts):
        raise Refused(f"$complex holds {_short(inner)}, not two numbers")
    return complex(*parts)


def _enum(inner, names, depth):
    cls = names.get(inner["class"], (enum.Enum,))
    return names.member(cls, inner["value"], from_json(inner["value"], names, depth))


def _object(inner, names, depth):
    return NewObject(names.get(inner["class"], FIELD_OR_DOCUMENT), from_json(inner["state"], names, depth))


def is_dotted(text):
    """True for a dotted name of at least two identifiers."""
    parts = text.split(".")
    return len(parts) >= 2 and all(part.isidentifier() for part in parts)


def _lookup(dotted, code_optional=False):
    if not is_dotted(dotted):
        raise Refused(f"{_short(dotted)} is not a dotted name of a class")
    parts = dotted.split(".")
    for split in range(len(parts) - 1, 0, -1):
        module_name = ".".join(parts[:split])
        reason = refusal(module_name)
        if reason is not None:
            raise Refused(f"{dotted} is refused: {reason}")
        try:
            module = _import(module_name, dotted)
        except ModuleBroken:
            if not code_optional:
                raise
            return Global(module_name, ".".join(parts[split:]), None)
        if module is None:
            continue
        # Not found in its module is no refusal: a document class rebuilt from stored records
        # keeps the module of its original, and a rebuild finds it by its stored record.
        qualname = ".".join(parts[split:])
        found = resolve(module, qualname)
        if found is None and resolve(module, parts[split]) is not None:
            raise Refused(f"{dotted} names nothing in module {module_name}")
        return Global(module_name, qualname, found)
    return Global(*_guess_split(parts))


def _import(module_name, dotted):
    """The module, or None when it is not there (as a module: `a.B` may be class B of module a)."""
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name == module_name or module_name.startswith(f"{error.name}."):
            return None
        raise ModuleBroken(f"{dotted}: module {module_name} fails to import: {error}", module_name, error) from None
    # The application's module: its failure to import is one line, even when it ends the
    # interpreter or stands for an interrupt.
    except (Exception, SystemExit, KeyboardInterrupt) as error:
        raise ModuleBroken(f"{dotted}: module {module_name} fails to import: {type(error).__name__}: {error}",
                           module_name, error) from None


def _guess_split(parts):
    """(module, qualified name) of a name no module here resolves.

    As Python names are written: the class name is the first part after the first that starts
    with a capital letter, so a class nested in a class (`app.Order.Status`) keeps its
    qualified name; without one, the last part.
    """
    split = next((index for index in range(1, len(parts)) if parts[index][:1].isupper()), len(parts) - 1)
    return ".".join(parts[:split]), ".".join(parts[split:])


# What each tag holds: a list, a text, or an object with exactly these keys.
_SHAPES = {tag: list for tag in ("$tuple", "$set", "$frozenset", "$complex", "$dict", "$ordereddict", "$timedelta")}
_SHAPES.update({tag: str for tag in ("$bytes", "$bytearray", "$float", "$date", "$time", "$datetime",
                                     "$decimal", "$uuid", "$class")})
_SHAPES.update({tag: dict for tag in ("$enum", "$object", "$time_full", "$datetime_full", "$timezone", "$uuid_full")})
_OBJECT_KEYS = {"$enum": {"class", "value"}, "$object": {"class", "state"},
                "$time_full": {"isoformat", "fold", "tzname"}, "$datetime_full": {"isoformat", "fold", "tzname"},
                "$timezone": {"offset", "name"}, "$uuid_full": {"uuid", "is_safe"}}


def _text(decode):
    return lambda inner, names, depth: decode(inner)


_DECODERS = {
    "$tuple": lambda inner, names, depth: tuple(_items(inner, names, depth)),
    "$set": lambda inner, names, depth: set(_items(inner, names, depth)),
    "$frozenset": lambda inner, names, depth: frozenset(_items(inner, names, depth)),
    "$bytes": lambda inner, names, depth: names.shared(_bytes(inner)),
    "$bytearray": _text(lambda inner: bytearray(_bytes(inner))),
    "$float": _text(_float),
    "$complex": _complex,
    "$dict": lambda inner, names, depth: dict(_pairs(inner, names, depth)),
    "$ordereddict": lambda inner, names, depth: collections.OrderedDict(_pairs(inner, names, depth)),
    "$enum": _enum,
    "$date": _text(datetime.date.fromisoformat),
    "$time": _text(_clock(datetime.time.fromisoformat)),
    "$datetime": _text(_clock(datetime.datetime.fromisoformat)),
    "$time_full": _clock_full(_clock(datetime.time.fromisoformat)),
    "$datetime_full": _clock_full(_clock(datetime.datetime.fromisoformat)),
    "$timedelta": lambda inner, names, depth: datetime.timedelta(*_items(inner, names, depth)),
    "$timezone": _timezone,
    "$decimal": _text(decimal.Decimal),
    "$uuid": _text(uuid.UUID),
    "$uuid_full": _uuid_full,
    "$class": lambda inner, names, depth: names.get(inner, FIELD_OR_DOCUMENT),
    "$object": _object,
}
