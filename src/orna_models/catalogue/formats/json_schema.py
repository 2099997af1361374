"""The JSON Schema (draft 2020-12) of the display data of a tree's records.

Each model is an entry of "$defs" under its name; the document is a reference to the root's. What
a field admits comes from its class through FIELD_SCHEMAS, keyed by the dotted class name, whose
values are plain functions (field description, context) -> schema fragment: a field class of the
user's own is supported by adding an entry. The field's parameters then add what they say about
its values (description, default, examples, enum), and a field that is not required admits null.

Parameters are canonical values (see `canonical`): plain ones go into the schema as they are; a
tagged one (a tuple, a byte string, an enum member...) has no faithful JSON form in display data,
so its keyword is left out rather than written wrong.
"""
import copy
import json
import urllib.parse
from dataclasses import dataclass

from ..model.description import require_readable

DIALECT = "https://json-schema.org/draft/2020-12/schema"
# Canonical tags of collections: choices given as one of these allow their items all the same.
_COLLECTION_TAGS = ("$tuple", "$set", "$frozenset")


@dataclass(frozen=True)
class SchemaContext:
    """What a field's schema function may need beside the field itself."""

    model_names: frozenset  # the models of the tree, each with an entry in $defs
    field_schemas: dict  # the mapping in use, for the schema of a list's items


def _constant(schema):
    return lambda field, context: dict(schema)


def list_schema(field, context):
    item = field.item_field()
    if item is None:
        return {"type": "array"}
    return {"type": "array", "items": value_schema(item, context)}


def embedded_schema(field, context):
    held = field.held_class()
    return {"type": "object"} if held is None else held_model_schema(held, context)


def external_schema(field, context):
    # Display data holds the referenced record's identifier, which the engine makes a text.
    schema = {"type": "string"}
    held = field.held_class()
    if held is not None:
        schema["x-orna-reference"] = held
    return schema


def unknown_schema(field, context):
    return {"x-orna-field-class": field.field_class}


FIELD_SCHEMAS = {
    "orna_fields.StringField": _constant({"type": "string"}),
    "orna_fields.BooleanField": _constant({"type": "boolean"}),
    "orna_fields.DictField": _constant({"type": "object"}),
    "orna_fields.ByteField": _constant({"type": "string", "contentEncoding": "base64"}),
    "orna_engine.ListField": list_schema,
    "orna_engine.EmbeddedDocumentField": embedded_schema,
    "orna_engine.ExternalField": external_schema,
}


def schema_document(models, field_schemas=FIELD_SCHEMAS):
    """The schema of the root model's display data (models in dump order, root last).

    Raises NotCanonical, naming the model and field, for parameters that could not be read.
    """
    require_readable(models)
    context = SchemaContext(frozenset(model.name for model in models), field_schemas)
    return {
        "$schema": DIALECT,
        "$ref": model_ref(models[-1].name),
        "$defs": {model.name: model_schema(model, context) for model in models},
    }


def to_json_schema(models):
    """The schema as text: the same tree gives the same bytes."""
    return json.dumps(schema_document(models), indent=2, ensure_ascii=False) + "\n"


def model_ref(name):
    """The reference to a model's entry: a JSON pointer, escaped, in a URI fragment."""
    token = name.replace("~", "~0").replace("/", "~1")
    return "#/$defs/" + urllib.parse.quote(token, safe="")


def model_schema(model, context):
    schema = {"type": "object", "title": model.name}
    description = model.settings.get("description")
    if isinstance(description, str) and description:
        schema["description"] = description
    schema["properties"] = {field.name: property_schema(field, context) for field in model.fields}
    schema["required"] = [field.name for field in model.fields if is_required(field)]
    return schema


def property_schema(field, context):
    """The schema of a field's entry in the display data."""
    schema = _constraint(field, context)
    if not is_required(field):
        # An unset value is None in display data.
        schema = {"anyOf": [schema, {"type": "null"}]}
    return {**_annotations(field), **schema}


def value_schema(field, context):
    """The schema of one value of a field, such as a list's item."""
    return {**_annotations(field), **_constraint(field, context)}


def is_required(field):
    return _params(field).get("required") is True


def held_model_schema(name, context):
    """The schema of a record of the named model held in display data: its entry in $defs."""
    if name not in context.model_names:
        # A stored tree may lack a held model; a reference to no entry would fail every validation.
        return {"type": "object", "x-orna-missing-model": name}
    return {"$ref": model_ref(name)}


def _constraint(field, context):
    function = context.field_schemas.get(field.field_class, unknown_schema)
    schema = dict(function(field, context))
    choices = _choices(_params(field).get("choices"))
    if choices:
        schema["enum"] = choices
    return schema


def _annotations(field):
    params = _params(field)
    notes = {}
    if isinstance(field.description, str) and field.description:
        notes["description"] = field.description
    if params.get("default") is not None and _plain(params["default"]):
        notes["default"] = copy.deepcopy(params["default"])
    if params.get("sample") is not None and _plain(params["sample"]):
        notes["examples"] = [copy.deepcopy(params["sample"])]
    return notes


def _params(field):
    """The field's own parameters (a list field's are its list parameters)."""
    params = field.own_params()
    return params if isinstance(params, dict) else {}


def _choices(value):
    if isinstance(value, dict) and len(value) == 1 and next(iter(value)) in _COLLECTION_TAGS:
        value = next(iter(value.values()))
    # A copy: descriptions may share their parameters, and a schema is the caller's to change.
    return copy.deepcopy(value) if isinstance(value, list) and _plain(value) else None


def _plain(value):
    """True for a canonical value that holds no tagged value: its JSON is the value itself."""
    if isinstance(value, list):
        return all(_plain(item) for item in value)
    if isinstance(value, dict):
        return all(not key.startswith("$") and _plain(item) for key, item in value.items())
    return True
