"""Canonical values turned back into the values stored parameters hold, through an allow-list.

Only what the catalogue's own decoder of stored parameters admits can come back: classes derived
from `BaseField` or `Base` (as classes, or as objects with their state), members of `enum.Enum`
subclasses, and the standard value types of the tags. Anything else is refused before anything is
called, and a name is resolved through module and class dictionaries only, so no attribute hook
of the application runs.
"""
import base64
import binascii
import datetime
import decimal
import enum
import importlib
import uuid

from orna_engine import Base
from orna_fields import BaseField


class Refused(ValueError):
    """A canonical value that does not describe an admitted value."""


def from_json(value):
    """The value a canonical value stands for (see `canonical.to_json`, its inverse)."""
    if isinstance(value, list):
        return [from_json(item) for item in value]
    if not isinstance(value, dict):
        return value
    tags = [key for key in value if key.startswith("$")]
    if not tags:
        return {key: from_json(item) for key, item in value.items()}
    if len(value) != 1 or tags[0] not in _DECODERS:
        raise Refused(f"unknown tagged value {_short(value)}")
    (tag, inner), = value.items()
    shape = _SHAPES[tag]
    if not isinstance(inner, shape) or (shape is dict and inner.keys() != _OBJECT_KEYS[tag]):
        raise Refused(f"malformed {tag} value {_short(inner)}")
    try:
        return _DECODERS[tag](inner)
    except Refused:
        raise
    except (TypeError, ValueError, ArithmeticError, binascii.Error) as error:
        raise Refused(f"malformed {tag} value {_short(inner)}: {error}") from None


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:59] + "…"


def _pairs(inner):
    return [(from_json(key), from_json(item)) for key, item in inner]


def _bytes(inner):
    return base64.b64decode(inner.encode("ascii"), validate=True)


def _float(inner):
    if inner not in ("nan", "inf", "-inf"):
        raise Refused(f"$float holds {inner!r}, not nan, inf or -inf")
    return float(inner)


def resolve(dotted):
    """The object named by a dotted path: the longest importable module, then its dictionaries."""
    parts = dotted.split(".")
    for split in range(len(parts) - 1, 0, -1):
        module_name = ".".join(parts[:split])
        try:
            found = importlib.import_module(module_name)
        except ModuleNotFoundError as error:
            if error.name and module_name.startswith(error.name):
                continue
            raise
        for name in parts[split:]:
            found = vars(found).get(name) if hasattr(found, "__dict__") else None
        if found is not None:
            return found
    raise Refused(f"{dotted} cannot be found")


def _class(dotted, *kinds):
    if not isinstance(dotted, str):
        raise Refused(f"a class is named by a dotted text, not {_short(dotted)}")
    found = resolve(dotted)
    if not (isinstance(found, type) and issubclass(found, kinds)):
        raise Refused(f"{dotted} is not a {' or '.join(kind.__name__ for kind in kinds)} class")
    return found


def _enum(inner):
    return _class(inner["class"], enum.Enum)(from_json(inner["value"]))


def _object(inner):
    cls = _class(inner["class"], BaseField, Base)
    state = from_json(inner["state"])
    # What unpickling an object does: a new instance, then its state.
    instance = cls.__new__(cls)
    setstate = getattr(instance, "__setstate__", None)
    if setstate is not None:
        setstate(state)
    elif isinstance(state, dict):
        vars(instance).update(state)
    elif state is not None:
        raise Refused(f"an object of {inner['class']} cannot take the state {_short(state)}")
    return instance


# What each tag holds: a list, a text, or an object with exactly these keys.
_SHAPES = {tag: list for tag in ("$tuple", "$set", "$frozenset", "$complex", "$dict", "$timedelta")}
_SHAPES.update({tag: str for tag in ("$bytes", "$bytearray", "$float", "$date", "$time", "$datetime",
                                     "$decimal", "$uuid", "$class")})
_SHAPES.update({"$enum": dict, "$object": dict})
_OBJECT_KEYS = {"$enum": {"class", "value"}, "$object": {"class", "state"}}

_DECODERS = {
    "$tuple": lambda inner: tuple(from_json(item) for item in inner),
    "$set": lambda inner: {from_json(item) for item in inner},
    "$frozenset": lambda inner: frozenset(from_json(item) for item in inner),
    "$bytes": _bytes,
    "$bytearray": lambda inner: bytearray(_bytes(inner)),
    "$float": _float,
    "$complex": lambda inner: complex(*inner),
    "$dict": lambda inner: dict(_pairs(inner)),
    "$enum": _enum,
    "$date": datetime.date.fromisoformat,
    "$time": datetime.time.fromisoformat,
    "$datetime": datetime.datetime.fromisoformat,
    "$timedelta": lambda inner: datetime.timedelta(*inner),
    "$decimal": decimal.Decimal,
    "$uuid": uuid.UUID,
    "$class": lambda dotted: _class(dotted, BaseField, Base),
    "$object": _object,
}
