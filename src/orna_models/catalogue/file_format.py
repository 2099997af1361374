"""The layout of an exported catalogue file, as a JSON Schema that every imported file must pass.

The schema fixes the document, its models and their fields; the values inside parameters and
settings are canonical values (see `canonical`), whose tags the import checks as it decodes them.
"""
from .description import SETTINGS

FORMAT_NAME = "orna-catalogue"
FORMAT_VERSION = 1

_TEXT = {"type": "string"}
_DOTTED = {"type": "string", "pattern": r"^[^.].*\.[^.]+$"}
_SHA256 = {"type": "string", "pattern": "^[0-9a-f]{64}$"}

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
                "settings": {"type": "object", "propertyNames": {"enum": list(SETTINGS)}},
                "fields": {"type": "array", "items": {"$ref": "#/$defs/field"}},
                "fingerprint": _SHA256,
            },
        },
        "field": {
            "type": "object",
            "required": ["name", "class", "description", "params"],
            "additionalProperties": False,
            "properties": {
                "name": _TEXT,
                "class": _DOTTED,
                "description": {"type": ["string", "null"]},
                "params": {"type": "object"},
                "list_params": {"type": "object"},
            },
        },
    },
}
