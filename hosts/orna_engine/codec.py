"""The tagged JSON encoding of stored documents, shared by the engines that keep JSON.

Values JSON holds as they are stay plain. The few it cannot become tagged
objects, recognised by their key "$": tuples, dictionaries whose keys are not
all texts (or that hold the key "$"), ordered dictionaries (whose order and type
are part of their value), byte strings, and the floats that a JSON number would
not give back exactly on every reader: NaN, the infinities, -0.0, and the
integral floats of 10^16 and more, which Python writes as `1e+16` and a server's
JSON type keeps as the integer it equals. A byte string is not written into the
JSON: it is appended to a list the caller keeps (to store as a real binary
value) and the JSON holds only its number "seq". Rows written before floats and
ordered dictionaries were tagged decode as they always did.
"""
import collections
import json
import math
import threading

__all__ = ["encode", "decode", "scalar_entries", "too_deep"]

_TAG = "$"


def encode(value, blobs):
    """JSON-ready form of a stored value; byte strings are appended to `blobs`."""
    if isinstance(value, float):
        return value if _plain_float(value) else {_TAG: "float", "repr": _float_text(value)}
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, bytes):
        blobs.append(value)
        return {_TAG: "bytes", "seq": len(blobs) - 1}
    if isinstance(value, list):
        return [encode(item, blobs) for item in value]
    if isinstance(value, tuple):
        return {_TAG: "tuple", "items": [encode(item, blobs) for item in value]}
    if isinstance(value, collections.OrderedDict):
        return {_TAG: "ordereddict", "items": _pairs(value, blobs)}
    if isinstance(value, dict):
        if _TAG not in value and all(type(key) is str for key in value):
            return {key: encode(item, blobs) for key, item in value.items()}
        return {_TAG: "dict", "items": _pairs(value, blobs)}
    raise TypeError(f"cannot store a value of type {type(value).__name__}")


def _pairs(mapping, blobs):
    return [[encode(key, blobs), encode(item, blobs)] for key, item in mapping.items()]


def decode(value, blob):
    """Stored value back from its JSON form; `blob(seq)` gives a byte string."""
    if isinstance(value, list):
        return [decode(item, blob) for item in value]
    if not isinstance(value, dict):
        return value
    tag = value.get(_TAG)
    if tag is None:
        return {key: decode(item, blob) for key, item in value.items()}
    if tag == "bytes":
        return blob(value["seq"])
    if tag == "tuple":
        return tuple(decode(item, blob) for item in value["items"])
    if tag == "float":
        return _float(value["repr"])
    if tag == "ordereddict":
        return collections.OrderedDict((decode(key, blob), decode(item, blob)) for key, item in value["items"])
    return {decode(key, blob): decode(item, blob) for key, item in value["items"]}


def too_deep(text):
    """Whether the JSON text nests too deep to decode even on a fresh stack, that of a new thread.

    A RecursionError met deep in the caller's own recursion (a class rebuilt through its loads)
    is the caller's, not the row's: only a row that fails here too is damaged.
    """
    outcome = []

    def attempt():
        try:
            decode(json.loads(text), lambda seq: b"")
        except RecursionError:
            outcome.append(True)
        except Exception:  # damaged otherwise, which the caller's error already says
            pass

    thread = threading.Thread(target=attempt, name="orna-decode-check")
    thread.start()
    thread.join()
    return bool(outcome)


def _plain_float(value):
    """Whether every JSON reader gives the float back from its plain number, sign and type kept."""
    if not math.isfinite(value) or (value == 0 and math.copysign(1.0, value) < 0):
        return False
    return abs(value) < 1e16


def _float_text(value):
    # repr() writes every NaN as "nan"; float() reads the sign of "-nan" back.
    if math.isnan(value) and math.copysign(1.0, value) < 0:
        return "-nan"
    return float.__repr__(value)


def _float(text):
    if type(text) is not str:
        raise TypeError(f"a tagged float holds a {type(text).__name__}, not a text")
    return float(text)


def scalar_entries(document):
    """(name, value) of each top-level entry that JSON holds as a plain scalar, for an index.

    Each value is given as `decode` will give it back: None, bool, int, float or str, with a
    subclass (an IntEnum member, say) turned into its base type, as the JSON text holds it.
    """
    entries = []
    for name, value in document.items():
        if type(name) is not str:
            continue
        if value is None or type(value) in _PLAIN:
            entries.append((name, value))
            continue
        base = next((kind for kind in _AS_BASE if isinstance(value, kind)), None)
        if base is not None:
            entries.append((name, _AS_BASE[base](value)))
    return entries


_PLAIN = (bool, int, float, str)
# bool cannot be subclassed, so only these three have subclasses to turn into their base.
_AS_BASE = {int: int.__int__, float: float.__float__, str: str.__str__}
