"""The layout of a migration plan file, as a JSON Schema that every plan read must pass.

A plan is canonical JSON (see `canonical`): its head (what it migrates), the models of the tree
with the fingerprints of their current version (`from`, null for a model the catalogue does not
hold yet) and of the tree's (`to`), one entry for each collection with its operations (see
`gate/migration_ops.py`), the renames it suggests, and its own fingerprint, the SHA-256 of the
canonical text of everything else. Values it writes into documents are values a stored document
holds (the `storable` values of the file layout), so reading one back imports nothing.
"""
import jsonschema_rs

from .canonical import NESTING_LIMIT
from .schema import FILE_SCHEMA, _first_error

PLAN_FORMAT = "orna-migration-plan"
PLAN_VERSION = 1
# What the collections of the records of migration runs begin with: no plan reads or writes them.
RESERVED = "orna_migration."

_TEXT = {"type": "string"}
_NAME = {"type": "string", "minLength": 1}
_SHA256 = {"type": "string", "pattern": "^[0-9a-f]{64}$"}
_STORABLE = {"$ref": "#/$defs/storable"}
# MODULE:FUNCTION or MODULE:CLASS, as the command line gave it.
_CODE = {"type": "string", "pattern": r"^[A-Za-z_][\w.]*:[A-Za-z_]\w*$"}
# Identifiers as the store holds them: texts on the file and the server.
_IDS = {"type": "array"}


def _operation(kind, required, properties):
    """One kind of operation: its own entries beside those of every operation."""
    return {
        "type": "object",
        "required": ["kind", "model", "field", "rule", "path", *required],
        "additionalProperties": False,
        "properties": {
            "kind": {"const": kind},
            "model": _NAME,
            "field": {"type": ["string", "null"]},
            "rule": _NAME,
            # Each step goes one level into a stored document, which nests no deeper than the limit.
            "path": {"type": "array", "maxItems": NESTING_LIMIT, "items": {"type": "array", "prefixItems": [_NAME, {"type": "boolean"}],
                                                "minItems": 2, "maxItems": 2}},
            "data": {"$ref": "#/$defs/data"},
            **properties,
        },
    }


_FIELD_OPERATIONS = [
    {"allOf": [_operation("fill", ["value"], {"value": _STORABLE}), {"properties": {"field": _NAME}}]},
    {"allOf": [_operation("fill", ["hook"], {"hook": _CODE}), {"properties": {"field": _NAME}}]},
    _operation("rename", ["to"], {"to": _NAME}),
    _operation("drop", [], {}),
    _operation("map", ["on_items", "map", "allowed"], {
        "on_items": {"type": "boolean"},
        "map": {"type": "array", "items": {"type": "array", "prefixItems": [_STORABLE, _STORABLE],
                                           "minItems": 2, "maxItems": 2}},
        "allowed": {"anyOf": [{"type": "null"}, {"type": "array", "items": _STORABLE}]},
    }),
    _operation("convert", ["on_items", "conversion"], {
        "on_items": {"type": "boolean"},
        "conversion": {"enum": ["number_from_text", "float_from_integer", "list_of_one"]},
    }),
    _operation("convert", ["on_items", "hook"], {"on_items": {"type": "boolean"}, "hook": _CODE}),
    _operation("rekey", ["key_fields", "class"], {"key_fields": {"type": "array", "items": _TEXT}, "class": _CODE}),
    _operation("move", ["to"], {"to": _NAME}),
]

PLAN_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "orna migration plan, version 1",
    "type": "object",
    "required": ["format", "version", "domain", "target", "models", "collections", "suggestions", "fingerprint"],
    "additionalProperties": False,
    "properties": {
        "format": {"const": PLAN_FORMAT},
        "version": {"const": PLAN_VERSION},
        "domain": _TEXT,
        "target": _CODE,
        "models": {"type": "array", "minItems": 1, "items": {
            "type": "object", "required": ["name", "from", "to"], "additionalProperties": False,
            "properties": {"name": _NAME, "from": {"anyOf": [{"type": "null"}, _SHA256]}, "to": _SHA256},
        }},
        "collections": {"type": "array", "items": {
            "type": "object", "required": ["collection", "model", "operations"], "additionalProperties": False,
            "properties": {
                "collection": _NAME, "model": _NAME,
                "operations": {"type": "array", "minItems": 1, "items": {"oneOf": _FIELD_OPERATIONS}},
                "scanned": {"type": "integer", "minimum": 0},
            },
        }},
        "suggestions": {"type": "array", "items": {
            "type": "object", "required": ["model", "old", "new", "flag"], "additionalProperties": False,
            "properties": {"model": _NAME, "old": _NAME, "new": _NAME, "flag": _TEXT},
        }},
        "fingerprint": _SHA256,
    },
    "$defs": {
        "storable": FILE_SCHEMA["$defs"]["storable"],
        "data": {
            "type": "object", "required": ["documents", "first", "failing", "first_failing"],
            "additionalProperties": False,
            "properties": {
                "documents": {"type": "integer", "minimum": 0}, "first": _IDS,
                "failing": {"type": "integer", "minimum": 0},
                "first_failing": {"type": "array", "items": {
                    "type": "object", "required": ["id", "path", "why"], "additionalProperties": False,
                    "properties": {"id": {}, "path": _TEXT, "why": _TEXT},
                }},
            },
        },
    },
}

_VALIDATOR = jsonschema_rs.validator_for(PLAN_SCHEMA)


def plan_layout_error(document):
    """(path, message) of the first place where `document` departs from PLAN_SCHEMA, or None."""
    return _first_error(PLAN_SCHEMA, _VALIDATOR, document)
