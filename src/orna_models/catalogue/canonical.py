"""The canonical JSON form of catalogue values, and the fingerprints computed over it.

Values JSON holds stay plain: texts, finite numbers, booleans, null, lists, and dictionaries whose
keys are texts not starting with "$" (their keys sorted, so the order in which a field's parameters
were captured does not matter). Every other value becomes an object with a single key starting
with "$", a tag that names what it was. The same value always gives the same text, in any process
on any machine.
"""
import base64
import collections
import datetime
import decimal
import hashlib
import json
import math
import uuid

from .params import Call, Instance, Named


class NotCanonical(ValueError):
    """A value the canonical form cannot express (it would be written lossily)."""


_CANONICAL = json.JSONEncoder(sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def canonical_text(value):
    """Compact, key-sorted JSON text of a canonical value."""
    return _CANONICAL.encode(value)


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def to_json(value):
    """The canonical form of a decoded parameter value (see `params.decode_params`)."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$float": repr(value)}
    # By the value's class or its nearest base: stored settings come back as the engine's own
    # list and dict types.
    for cls in type(value).__mro__:
        encode = _ENCODERS.get(cls)
        if encode is not None:
            return encode(value)
    if isinstance(value, type) and issubclass(value, Named):
        return {"$class": value.dotted}
    raise NotCanonical(f"a value of type {type(value).__name__} has no canonical form")


def _sorted_items(values):
    return sorted((to_json(item) for item in values), key=canonical_text)


def _dict(value):
    if all(type(key) is str and not key.startswith("$") for key in value):
        return {key: to_json(value[key]) for key in sorted(value)}
    pairs = [[to_json(key), to_json(item)] for key, item in value.items()]
    return {"$dict": sorted(pairs, key=lambda pair: canonical_text(pair[0]))}


def _call(value):
    # A pickle writes an enum member as a call of its class with the member's value.
    if len(value.args) != 1:
        raise NotCanonical(f"a call of {value.callee!r} with {len(value.args)} arguments has no canonical form")
    return {"$enum": {"class": value.callee.dotted, "value": to_json(value.args[0])}}


def _instance(value):
    if value.args:
        raise NotCanonical(f"an object of {value.cls!r} made with arguments has no canonical form")
    return {"$object": {"class": value.cls.dotted, "state": to_json(value.state)}}


def _base64(data):
    return base64.b64encode(bytes(data)).decode("ascii")


_ENCODERS = {
    list: lambda value: [to_json(item) for item in value],
    dict: _dict,
    collections.OrderedDict: _dict,
    tuple: lambda value: {"$tuple": [to_json(item) for item in value]},
    set: lambda value: {"$set": _sorted_items(value)},
    frozenset: lambda value: {"$frozenset": _sorted_items(value)},
    bytes: lambda value: {"$bytes": _base64(value)},
    bytearray: lambda value: {"$bytearray": _base64(value)},
    complex: lambda value: {"$complex": [to_json(value.real), to_json(value.imag)]},
    datetime.date: lambda value: {"$date": value.isoformat()},
    datetime.time: lambda value: {"$time": value.isoformat()},
    datetime.datetime: lambda value: {"$datetime": value.isoformat()},
    datetime.timedelta: lambda value: {"$timedelta": [value.days, value.seconds, value.microseconds]},
    decimal.Decimal: lambda value: {"$decimal": str(value)},
    uuid.UUID: lambda value: {"$uuid": str(value)},
    Call: _call,
    Instance: _instance,
}
