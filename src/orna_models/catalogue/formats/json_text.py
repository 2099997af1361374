"""JSON text read with every check a hostile file needs, and written one canonical line a value.

Read, a file's text must be what JSON holds (no NaN or Infinity, numbers within float range,
integers within INTEGER_DIGITS, texts UTF-8 can encode, nesting within a limit, no key given twice
in an object), checked before a validator walks it. Written, a model of a document lies on lines
of its own, one a field, so a diff of two files shows the fields that changed.
"""
import json
import math

from ..errors import CatalogueError
from ..model.canonical import INTEGER_DIGITS, DuplicateKey, NotCanonical, encodable, unique_keys
from ..model.schema import FILE_NESTING_LIMIT


class _NotJson(ValueError):
    """A number the file writes that JSON cannot hold."""


def _constant(text):
    raise _NotJson(f"{text} is no JSON value")


def _float(text):
    number = float(text)
    if not math.isfinite(number):
        raise _NotJson(f"the number {text[:40]} is beyond the range of a float")
    return number


def _int(text):
    if len(text.lstrip("-")) > INTEGER_DIGITS:
        raise _NotJson(f"an integer of {len(text.lstrip('-'))} digits is beyond the limit of {INTEGER_DIGITS}")
    return int(text)


def read_json(path, limit, data=None):
    """The parsed JSON text of a file, every text encodable and nesting within `limit`.

    With `data`, the file's bytes read elsewhere (from a git ref), `path` only names them.
    """
    try:
        if data is None:
            with open(path, "rb") as file:
                data = file.read()
        document = json.loads(data.decode("utf-8"), parse_constant=_constant, parse_float=_float, parse_int=_int,
                              object_pairs_hook=unique_keys)
    except OSError as error:
        raise CatalogueError(f"cannot read {path}: {error.strerror}") from None
    except (_NotJson, DuplicateKey) as error:
        raise CatalogueError(f"{path}: {error}") from None
    except RecursionError:
        raise CatalogueError(f"{path} nests deeper than the limit of {limit} arrays and objects") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise CatalogueError(f"{path} is not a JSON file: {error}") from None
    check_text(document, path, limit)
    return document


def check_text(document, path, limit=FILE_NESTING_LIMIT):
    """Every text encodable, and nesting within the limit (before a validator walks it)."""
    stack = [(document, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, str):
            _encodable(value, path)
            continue
        if not isinstance(value, (list, dict)):
            continue
        if depth > limit:
            raise CatalogueError(f"{path} nests deeper than the limit of {limit} arrays and objects")
        if isinstance(value, dict):
            for key in value:
                _encodable(key, path)
            value = value.values()
        stack.extend((item, depth + 1) for item in value)


def _encodable(text, path):
    try:
        encodable(text)
    except NotCanonical as error:
        raise CatalogueError(f"{path}: {error}") from None


def model_lines(model):
    """A model of the document on lines of its own: one an entry, one a field."""
    lines = [f"      {line(key)}: {line(value)}," for key, value in model.content.items() if key != "fields"]
    fields = ",\n".join(f"        {item.text}" for item in model.fields)
    lines.append(f'      "fields": [\n{fields}\n      ],' if fields else '      "fields": [],')
    lines.append(f'      "fingerprint": {line(model.fingerprint)}')
    return "    {\n" + "\n".join(lines) + "\n    }"


# One line, keys in the order the document was built (already canonical).
line = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode
