"""The canonical JSON form of catalogue values, and the fingerprints computed over it.

Values JSON holds stay plain: texts, finite numbers, booleans, null, lists, and dictionaries whose
keys are texts not starting with "$" (their keys sorted, so the order in which a field's parameters
were captured does not matter). Every other value becomes an object with a single key starting
with "$", a tag that names what it was. The same value always gives the same text, in any process
on any machine.

What every JSON reader holds is the limit of what is written: a value nests at most NESTING_LIMIT
levels of arrays and objects, an integer has at most INTEGER_DIGITS digits (the interpreter's own
default limit of conversion to text), and a text must be encodable as UTF-8 (no lone surrogates).
A value beyond these has no canonical form.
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


NESTING_LIMIT = 100
INTEGER_DIGITS = 4300
_INTEGER_BOUND = 10**INTEGER_DIGITS


_CANONICAL = json.JSONEncoder(sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


class DuplicateKey(ValueError):
    """A JSON object that gives one key twice: which of its values a reader takes is the reader's
    choice, so a text that shows one value to a reviewer could give another to the tools."""


def unique_keys(pairs):
    """The object of a JSON object's (key, value) pairs, as `json.loads(object_pairs_hook=...)`
    takes it; DuplicateKey when a key is given twice."""
    found = dict(pairs)
    if len(found) != len(pairs):
        seen = set()
        twice = next(key for key, _ in pairs if key in seen or seen.add(key))
        raise DuplicateKey(f"the key {json.dumps(twice, ensure_ascii=False)} is given twice in one object")
    return found


def loads(text):
    """The value of a JSON text, every object's keys given once (see `unique_keys`)."""
    return json.loads(text, object_pairs_hook=unique_keys)


def canonical_text(value):
    """Compact, key-sorted JSON text of a canonical value; NotCanonical when UTF-8 cannot encode it."""
    return encodable(_CANONICAL.encode(value))


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def digest(text):
    """The fingerprint a version records of its lineage's summary: SHA-256 of the text, in base64
    (a version stores it, so it is kept short)."""
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii").rstrip("=")


def encodable(text):
    """`text` itself; NotCanonical when UTF-8 cannot encode it (a lone surrogate)."""
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as error:
            around = ascii(text[max(0, error.start - 30):error.start + 10])
            raise NotCanonical(f"a text holds {text[error.start]!r}, which UTF-8 cannot encode (in {around})") from None
    return text


def to_json(value, depth=0):
    """The canonical form of a decoded parameter value (see `params.decode_params`).

    `depth` is the number of arrays and objects of the canonical form around the value.
    """
    if value is None or value is True or value is False:
        return value
    if isinstance(value, str):
        return encodable(value)
    if isinstance(value, int):
        if not -_INTEGER_BOUND < value < _INTEGER_BOUND:
            raise NotCanonical(f"an integer is beyond the limit of {INTEGER_DIGITS} digits")
        return int(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$float": _non_finite(value)}
    # By the value's class or its nearest base: stored settings come back as the engine's own
    # list and dict types.
    for cls in type(value).__mro__:
        encode = _ENCODERS.get(cls)
        if encode is not None:
            return encode(value, depth)
    if isinstance(value, type) and issubclass(value, Named):
        _inside(depth, 1)
        return {"$class": encodable(value.dotted)}
    raise NotCanonical(f"a value of type {type(value).__name__} has no canonical form")


def _inside(depth, levels):
    """The depth of what lies inside `levels` more arrays and objects, within the limit."""
    depth += levels
    if depth > NESTING_LIMIT:
        raise NotCanonical(f"a value nests deeper than the limit of {NESTING_LIMIT} arrays and objects")
    return depth


def _items(values, depth):
    return [to_json(item, depth) for item in values]


def _sorted_items(values, depth):
    return sorted(_items(values, depth), key=canonical_text)


def _pairs(value, depth):
    return [[to_json(key, depth), to_json(item, depth)] for key, item in value.items()]


def _dict(value, depth):
    if all(type(key) is str and not key.startswith("$") for key in value):
        inner = _inside(depth, 1)
        return {encodable(key): to_json(value[key], inner) for key in sorted(value)}
    # {"$dict": [[key, value], ...]}: three levels around each key and value.
    pairs = _pairs(value, _inside(depth, 3))
    return {"$dict": sorted(pairs, key=lambda pair: canonical_text(pair[0]))}


def _tagged(tag, levels, encode):
    """An encoder of {tag: encode(value, depth inside)}, `levels` arrays and objects deep."""
    return lambda value, depth: {tag: encode(value, _inside(depth, levels))}


def _call(value, depth):
    # A pickle writes an enum member as a call of its class with the member's value.
    if len(value.args) != 1:
        raise NotCanonical(f"a call of {value.callee!r} with {len(value.args)} arguments has no canonical form")
    return {"class": encodable(value.callee.dotted), "value": to_json(value.args[0], depth)}


def _instance(value, depth):
    if value.args:
        raise NotCanonical(f"an object of {value.cls!r} made with arguments has no canonical form")
    return {"class": encodable(value.cls.dotted), "state": to_json(value.state, depth)}


def _base64(data):
    return base64.b64encode(bytes(data)).decode("ascii")


def _non_finite(value):
    # A NaN's sign is kept (copysign reads it, a pickle holds it), so -nan is a value of its own.
    if math.isnan(value) and math.copysign(1.0, value) < 0:
        return "-nan"
    return repr(value)


# What an ISO text or a UUID's text leaves out is written only where a value holds it, so every
# other value keeps the short form it always had (and its fingerprint).

def _zone_name(tzinfo):
    """The name a fixed-offset time zone was given (`timezone(offset, "CET")`), else None."""
    if type(tzinfo) is not datetime.timezone:
        return None
    arguments = tzinfo.__getinitargs__()
    return encodable(arguments[1]) if len(arguments) > 1 else None


def _clock(tag):
    """The encoder of a time or a datetime: its ISO text, and its fold and its time zone's own
    name when it holds them, under `tag` + "_full"."""
    def encode(value, depth):
        name = _zone_name(value.tzinfo)
        if not value.fold and name is None:
            _inside(depth, 1)
            return {tag: value.isoformat()}
        _inside(depth, 2)
        return {f"{tag}_full": {"isoformat": value.isoformat(), "fold": value.fold, "tzname": name}}
    return encode


def _timezone(value, depth):
    _inside(depth, 3)
    offset = value.utcoffset(None)
    return {"$timezone": {"offset": [offset.days, offset.seconds, offset.microseconds], "name": _zone_name(value)}}


def _uuid(value, depth):
    # Whether the UUID was made in a way safe for multiprocessing: unknown unless its maker said.
    if value.is_safe is uuid.SafeUUID.unknown:
        _inside(depth, 1)
        return {"$uuid": str(value)}
    _inside(depth, 2)
    return {"$uuid_full": {"uuid": str(value), "is_safe": value.is_safe.value}}


_ENCODERS = {
    list: lambda value, depth: _items(value, _inside(depth, 1)),
    dict: _dict,
    # Its order is part of its value: kept as it is, not sorted.
    collections.OrderedDict: _tagged("$ordereddict", 3, _pairs),
    tuple: _tagged("$tuple", 2, _items),
    set: _tagged("$set", 2, _sorted_items),
    frozenset: _tagged("$frozenset", 2, _sorted_items),
    bytes: _tagged("$bytes", 1, lambda value, depth: _base64(value)),
    bytearray: _tagged("$bytearray", 1, lambda value, depth: _base64(value)),
    complex: _tagged("$complex", 2, lambda value, depth: [to_json(value.real, depth), to_json(value.imag, depth)]),
    datetime.date: _tagged("$date", 1, lambda value, depth: value.isoformat()),
    datetime.time: _clock("$time"),
    datetime.datetime: _clock("$datetime"),
    datetime.timedelta: _tagged("$timedelta", 2, lambda value, depth: [value.days, value.seconds, value.microseconds]),
    datetime.timezone: _timezone,
    # Its text keeps a NaN's sign and payload, and sNaN apart from NaN.
    decimal.Decimal: _tagged("$decimal", 1, lambda value, depth: str(value)),
    uuid.UUID: _uuid,
    Call: _tagged("$enum", 2, _call),
    Instance: _tagged("$object", 2, _instance),
}
