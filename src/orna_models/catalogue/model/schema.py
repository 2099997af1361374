"""The layouts of an exported catalogue file and of a baseline file, as JSON Schemas that every
file read must pass, and the one builder of an exported document.

The schema fixes the document, its models and their fields, and the shape of each setting as a
dump gives it; the values inside parameters are canonical values (see `canonical`), whose tags the
import checks as it decodes them. A setting's values are those a stored document holds (texts,
numbers, booleans, null, lists, tuples, byte strings and dictionaries), so every engine stores them.
"""
import jsonschema_rs

from ..errors import CatalogueError
from .canonical import NESTING_LIMIT
from .description import SETTINGS
from .modes import MODES
from .texts import shown

FORMAT_NAME = "orna-catalogue"
FORMAT_VERSION = 1

_TEXT = {"type": "string"}
_DOTTED = {"type": "string", "pattern": r"^[^.].*\.[^.]+$"}
_SHA256 = {"type": "string", "pattern": "^[0-9a-f]{64}$"}
# The dump skips fields whose names start with an underscore.
_FIELD_NAME = {"type": "string", "minLength": 1, "pattern": "^[^_]"}


def _tagged(tag, inner):
    return {"type": "object", "required": [tag], "additionalProperties": False, "properties": {tag: inner}}


_PLAIN_KEYS = {"not": {"pattern": "^[$]"}}
_STORABLE = {"$ref": "#/$defs/storable"}
_PAIRS = {"type": "array", "items": {"type": "array", "minItems": 2, "maxItems": 2, "items": _STORABLE}}
_TEXTS = {"anyOf": [{"type": "array", "items": _TEXT}, _tagged("$tuple", {"type": "array", "items": _TEXT})]}
# An ordered dictionary keeps its order and its type in every engine, so a setting may be one.
_ORDERED = _tagged("$ordereddict", _PAIRS)
_MAPPING = {"anyOf": [
    {"type": "object", "propertyNames": _PLAIN_KEYS, "additionalProperties": _STORABLE},
    _tagged("$dict", _PAIRS),
    _ORDERED,
]}
_SETTING_SHAPES = {
    "collection_name": _TEXT, "description": _TEXT, "logger_name": _TEXT, "visibility": _TEXT,
    "parent_domain": _TEXT, "key_fields": _TEXTS, "cluster_fields": _TEXTS, "partition_info": _MAPPING,
    "privilege_keys": _MAPPING, "table_name": _MAPPING, "fields_map": _MAPPING,
}
assert set(_SETTING_SHAPES) == set(SETTINGS)

# The levels of arrays and objects around a parameter value: the document, its models, a model,
# its fields, a field; a setting's value lies one level less deep.
LAYOUT_LEVELS = 5
FILE_NESTING_LIMIT = NESTING_LIMIT + LAYOUT_LEVELS

FILE_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "orna model catalogue, version 1",
    "type": "object",
    "required": ["format", "version", "domain", "root", "fingerprint", "models"],
    "additionalProperties": False,
    "properties": {
        "format": {"const": FORMAT_NAME},
        "version": {"const": FORMAT_VERSION},
        "domain": _TEXT,
        "root": _TEXT,
        "fingerprint": _SHA256,
        "models": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/model"}},
    },
    "$defs": {
        "model": {
            "type": "object",
            "required": ["name", "domain", "module", "kind", "parent", "settings", "fields", "fingerprint"],
            "additionalProperties": False,
            "properties": {
                "name": _TEXT,
                "domain": _TEXT,
                "module": _TEXT,
                "kind": {"enum": ["stored", "embedded"]},
                "parent": _DOTTED,
                "settings": {"type": "object", "additionalProperties": False, "properties": _SETTING_SHAPES},
                "fields": {"type": "array", "items": {"$ref": "#/$defs/field"}},
                "fingerprint": _SHA256,
            },
        },
        "field": {
            "type": "object",
            "required": ["name", "class", "description", "params"],
            "additionalProperties": False,
            "properties": {
                "name": _FIELD_NAME,
                "class": _DOTTED,
                "description": {"type": ["string", "null"]},
                "params": {"type": "object"},
                "list_params": {"type": "object"},
            },
        },
        "storable": {"anyOf": [
            {"type": ["null", "boolean", "number", "string"]},
            {"type": "array", "items": _STORABLE},
            {"type": "object", "propertyNames": _PLAIN_KEYS, "additionalProperties": _STORABLE},
            _tagged("$tuple", {"type": "array", "items": _STORABLE}),
            _tagged("$bytes", _TEXT),
            _tagged("$dict", _PAIRS),
            _ORDERED,
            _tagged("$float", {"enum": ["nan", "inf", "-inf"]}),
        ]},
    },
}


_VALIDATOR = jsonschema_rs.validator_for(FILE_SCHEMA)


def layout_error(document):
    """(path, message) of the first place where `document` departs from FILE_SCHEMA, or None.

    The path is the list of keys and indexes to that place; the message is one line, cut short.
    """
    return _first_error(FILE_SCHEMA, _VALIDATOR, document)


def _first_error(schema, validator, document):
    # A file that passes allocates nothing; one that does not is narrowed down first.
    if validator.is_valid(document):
        return None
    path, error = _Narrowing(schema).first_error(schema, document, [])
    message = " ".join(error.message.split())
    return path + list(error.instance_path), message if len(message) <= 200 else message[:199] + "…"


class _Narrowing:
    """The first error of a document that fails a schema, found in memory bounded by the node at fault.

    The validator's errors each carry a copy of their instance, and an `anyOf` error the errors of
    every branch within it: asked of a whole file of wrong items, they would hold the file many
    times over. So the error is asked only of one node, the first in document order that fails
    while its children pass (its children's schemas set aside, or all of them passing), found by
    `is_valid`, which allocates nothing. Within an `anyOf` the branch to follow is the one whose
    own part of the node passes; with none or several, the node itself is at fault.
    """

    def __init__(self, schema):
        self._defs = schema.get("$defs", {})
        self._validators = {}  # by the id of a part of the schema, or of an own part made here
        self._own_parts = {}

    def first_error(self, schema, instance, path):
        """(path, error) of the first node under `instance` at fault, `instance` failing `schema`."""
        schema = self._resolved(schema)
        if "anyOf" in schema:
            branches = [branch for branch in schema["anyOf"] if self._passes(self._own_part(branch), instance)]
            if len(branches) != 1:
                return path, self._error(schema, instance)
            return self.first_error(branches[0], instance, path)
        own = self._own_part(schema)
        if not self._passes(own, instance):
            return path, self._error(own, instance)
        for key, child, child_schema in _children(schema, instance):
            if not self._passes(child_schema, child):
                return self.first_error(child_schema, child, [*path, key])
        return path, self._error(schema, instance)

    def _resolved(self, schema):
        while isinstance(schema, dict) and "$ref" in schema:
            schema = self._defs[schema["$ref"].rpartition("/")[2]]
        return schema

    def _own_part(self, schema):
        schema = self._resolved(schema)
        if id(schema) not in self._own_parts:
            self._own_parts[id(schema)] = _own_part(schema)
        return self._own_parts[id(schema)]

    def _passes(self, schema, instance):
        return self._validator(schema).is_valid(instance)

    def _error(self, schema, instance):
        return next(self._validator(schema).iter_errors(instance))

    def _validator(self, schema):
        if id(schema) not in self._validators:
            self._validators[id(schema)] = jsonschema_rs.validator_for(
                {"$schema": FILE_SCHEMA["$schema"], **schema, "$defs": self._defs} if isinstance(schema, dict) else schema)
        return self._validators[id(schema)]


def _own_part(schema):
    """`schema` with the schemas of the node's children set aside (each child passes)."""
    if not isinstance(schema, dict):
        return schema
    own = dict(schema)
    if "properties" in own:
        own["properties"] = {key: True for key in own["properties"]}
    for key in ("additionalProperties", "items"):
        if isinstance(own.get(key), dict):
            own[key] = True
    if "prefixItems" in own:
        own["prefixItems"] = [True] * len(own["prefixItems"])
    return own


def _children(schema, instance):
    """(key or index, child, the child's schema) of each child of `instance` in document order."""
    if isinstance(instance, dict):
        properties = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        for key, child in instance.items():
            child_schema = properties.get(key, extra)
            if isinstance(child_schema, dict):
                yield key, child, child_schema
    elif isinstance(instance, list):
        prefix = schema.get("prefixItems", [])
        items = schema.get("items", True)
        for index, child in enumerate(instance):
            child_schema = prefix[index] if index < len(prefix) else items
            if isinstance(child_schema, dict):
                yield index, child, child_schema


def where(path):
    """A path of keys and indexes written as in Python: .models[0].name"""
    return "".join(f"[{part!r}]" if isinstance(part, int) else f".{part}" for part in path)


def export_document(domain, root, fingerprint, models):
    """The document of an exported tree: its head, then its models (each with its fingerprint)."""
    return {"format": FORMAT_NAME, "version": FORMAT_VERSION, "domain": domain, "root": root,
            "fingerprint": fingerprint, "models": models}


def check_layout(document, path):
    """Raises CatalogueError, naming `path` and the place, unless `document` is an exported tree
    of this version that passes FILE_SCHEMA, its root last."""
    if not isinstance(document, dict) or document.get("format") != FORMAT_NAME:
        raise CatalogueError(f"{path} is not an {FORMAT_NAME} file")
    _check_version_and_layout(document, path, FORMAT_VERSION, layout_error)
    root = document["models"][-1]
    if (root["domain"], root["name"]) != (document["domain"], document["root"]):
        raise CatalogueError(f"{path}: the last model is {model_key(root)}, not the root "
                             f"{shown(document['domain'])}/{shown(document['root'])}")


def model_key(model):
    """domain/name of a model of a document, as a message shows it."""
    return f"{shown(model['domain'])}/{shown(model['name'])}"


# A whole catalogue in one file: its records, every published version and the modes.
BASELINE_NAME = "orna-catalogue-baseline"
BASELINE_VERSION = 1
# A version's model lies one level deeper than a model of the records.
BASELINE_NESTING_LIMIT = FILE_NESTING_LIMIT + 1

_COUNT = {"type": "integer", "minimum": 1}
_OPTIONAL_TEXT = {"type": ["string", "null"]}
_ZERO_OR_MORE = {"type": "integer", "minimum": 0}
_MIGRATION = {"type": "object", "additionalProperties": False, "required": ["plan", "run"], "properties": {
    "plan": _SHA256,
    "run": {"anyOf": [{"type": "null"}, {
        "type": "object", "additionalProperties": False,
        "required": ["id", "state", "scanned", "changed", "failed", "started", "seconds"],
        "properties": {"id": _TEXT, "state": _TEXT, "scanned": _ZERO_OR_MORE, "changed": _ZERO_OR_MORE,
                       "failed": _ZERO_OR_MORE, "started": _TEXT, "seconds": {"type": "number", "minimum": 0}}}]},
}}
# [class name, its domain, its version number] of each class held.
_PINS = {"type": "array",
         "items": {"type": "array", "prefixItems": [_TEXT, _TEXT, _COUNT], "minItems": 3, "maxItems": 3}}
_MODEL = {"$ref": "#/$defs/model"}
# A version a use names: its number, or "current" for a stored record no version holds.
_USED = {"anyOf": [_COUNT, {"const": "current"}]}

BASELINE_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "orna model catalogue baseline, version 1",
    "type": "object",
    "required": ["format", "version", "collection", "models", "versions", "modes", "mode_changes"],
    "additionalProperties": False,
    "properties": {
        "format": {"const": BASELINE_NAME},
        "version": {"const": BASELINE_VERSION},
        "collection": {"type": "string", "minLength": 1},
        "models": {"type": "array", "items": _MODEL},
        "versions": {"type": "array", "items": {"$ref": "#/$defs/version"}},
        "modes": {"type": "array", "items": {"$ref": "#/$defs/mode"}},
        "mode_changes": {"type": "array", "items": {"$ref": "#/$defs/mode_change"}},
        # Left out by a catalogue that never retired a version.
        "retirements": {"type": "array", "items": {"$ref": "#/$defs/retirement"}},
    },
    "$defs": {
        **FILE_SCHEMA["$defs"],
        "version": {
            "type": "object",
            "required": ["domain", "model", "number", "time", "user", "host", "message", "lineage", "waived",
                         "reason", "restores", "tree_fingerprint", "held", "content"],
            "additionalProperties": False,
            "properties": {
                "domain": _TEXT,
                "model": _TEXT,
                "number": _COUNT,
                "time": _TEXT,
                "user": _TEXT,
                "host": _TEXT,
                "message": _OPTIONAL_TEXT,
                "lineage": _COUNT,
                "waived": {"type": "array", "items": _TEXT},
                "reason": _OPTIONAL_TEXT,
                "restores": {"anyOf": [_COUNT, {"type": "null"}]},
                "tree_fingerprint": _SHA256,
                # The pins of each class a field held.
                "held": _PINS,
                # The same of every class of its tree, however deep (absent in versions stored before).
                "tree": _PINS,
                # Breaking changes accepted because no stored document broke under them.
                "on_data": {"type": "object", "additionalProperties": False,
                            "required": ["store", "time", "documents", "rules"],
                            "properties": {"store": _TEXT, "time": _TEXT, "documents": {"type": "integer", "minimum": 0},
                                           "rules": {"type": "array", "items": _TEXT},
                                           # A migration's verification: its plan and run.
                                           "migration": _MIGRATION}},
                # The ledger as a publish with --readers live read it (see history.is_readers).
                "readers": {"type": "object", "additionalProperties": False,
                            "required": ["window", "time", "live", "skipped", "uses"],
                            "properties": {
                                "window": _TEXT, "time": _TEXT, "live": {"type": "array", "items": _USED},
                                "skipped": {"type": "array", "items": _COUNT},
                                "uses": {"type": "array", "items": {
                                    "type": "object", "additionalProperties": False,
                                    "required": ["service", "role", "env", "version", "last_seen"],
                                    "properties": {"service": _TEXT, "role": {"enum": ["reader", "writer"]},
                                                   "env": _TEXT, "version": _USED, "last_seen": _TEXT}}}}},
                "content": _MODEL,
            },
        },
        "mode": {
            "type": "object",
            "required": ["domain", "model", "mode"],
            "additionalProperties": False,
            "properties": {"domain": _TEXT, "model": _TEXT, "mode": {"enum": list(MODES)}},
        },
        # A mode set (or unset: null) on a domain (model "") or a model: when, by whom and why.
        "mode_change": {
            "type": "object",
            "required": ["domain", "model", "mode", "previous", "time", "user", "host", "message"],
            "additionalProperties": False,
            "properties": {"domain": _TEXT, "model": _TEXT, "mode": {"enum": [*MODES, None]},
                           "previous": {"enum": [*MODES, None]}, "time": _TEXT, "user": _TEXT, "host": _TEXT,
                           "message": _OPTIONAL_TEXT},
        },
        # Versions 1 to upto of a model retired: when, by whom, why, and what was consulted.
        "retirement": {
            "type": "object",
            "required": ["domain", "model", "upto", "previous", "time", "user", "host", "reason", "window", "data"],
            "additionalProperties": False,
            "properties": {"domain": _TEXT, "model": _TEXT, "upto": _COUNT, "previous": {"anyOf": [_COUNT, {"type": "null"}]},
                           "time": _TEXT, "user": _TEXT, "host": _TEXT, "reason": _TEXT, "window": _TEXT,
                           "data": _OPTIONAL_TEXT},
        },
    },
}

_BASELINE_VALIDATOR = jsonschema_rs.validator_for(BASELINE_SCHEMA)


def baseline_layout_error(document):
    """(path, message) of the first place where `document` departs from BASELINE_SCHEMA, or None."""
    return _first_error(BASELINE_SCHEMA, _BASELINE_VALIDATOR, document)


def check_baseline_layout(document, path):
    """Raises CatalogueError, naming `path` and the place, unless `document` is a baseline file of
    this version that passes BASELINE_SCHEMA."""
    found = document.get("format") if isinstance(document, dict) else None
    if found == FORMAT_NAME:
        raise CatalogueError(f"{path} holds one exported tree, not a whole catalogue: export --all writes one")
    if found != BASELINE_NAME:
        raise CatalogueError(f"{path} is neither a catalogue file nor an {BASELINE_NAME} file")
    _check_version_and_layout(document, path, BASELINE_VERSION, baseline_layout_error)


def _check_version_and_layout(document, path, version, first_error):
    if document.get("version") != version:
        raise CatalogueError(f"{path} has version {document.get('version')!r}; this reads version {version}")
    error = first_error(document)
    if error is not None:
        place, message = error
        raise CatalogueError(f"{path}: {where(place) or 'the document'}: {message}")
