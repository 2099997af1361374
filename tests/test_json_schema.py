"""`export --format json-schema`: valid draft 2020-12 schemas that the records' display data meets."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
from jsonschema import Draft202012Validator

from orna_models.catalogue.formats.json_schema import FIELD_SCHEMAS, schema_document
from orna_models.catalogue.model.canonical import NotCanonical
from orna_models.catalogue.model.description import FieldDescription, ModelDescription

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")

# Every field kind the mapping knows, one the mapping does not, and parameters of every sort.
KINDS = """\
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ExternalField, ListField
from orna_fields import BaseField, BooleanField, ByteField, DictField, StringField


class Money(BaseField):
    "A field class of the application's own."


class Part(EmbeddedDocument):
    label = StringField(required=True)


class Supplier(Document):
    _key_fields = ["code"]
    code = StringField(required=True)


class Everything(Document):
    _key_fields = ["text"]
    text = StringField(description="A text", required=True, choices=("a", "b"), default="a", sample="b")
    flag = BooleanField(default=False)
    extra = DictField(sample={"k": [1, 2]})
    blob = ByteField(default=b"")
    part = EmbeddedDocumentField(document_type=Part, required=True)
    supplier = ExternalField(document_type=Supplier)
    parts = ListField(EmbeddedDocumentField(document_type=Part), required=True)
    suppliers = ListField(ExternalField(document_type=Supplier))
    flags = ListField(BooleanField(description="One flag", choices=[True]), description="Flags")
    matrix = ListField(ListField(StringField()))
    price = Money(description="Price")
    point = StringField(default=("x", "y"), choices={"x", "y"})
"""


def export(cwd, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "orna_models", "export", *args],
        capture_output=True, text=True, cwd=cwd, timeout=60, env=env,
    )


def exported_schema(cwd, target, *args):
    proc = export(cwd, target, "--domain", "sales", "--format", "json-schema", *args)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture
def kinds(tmp_path):
    (tmp_path / "kinds.py").write_text(KINDS)
    return tmp_path


@pytest.fixture(scope="module")
def shop_schema():
    return exported_schema(EXAMPLES, "shop:Order")


@pytest.fixture(scope="module")
def shop():
    sys.path.insert(0, EXAMPLES)
    try:
        import shop
    finally:
        sys.path.remove(EXAMPLES)
    return shop


def validator(schema):
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def test_the_example_tree_is_a_valid_schema_rooted_at_its_root(shop_schema):
    Draft202012Validator.check_schema(shop_schema)
    assert shop_schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert shop_schema["$ref"] == "#/$defs/Order"
    assert list(shop_schema["$defs"]) == ["Address", "Customer", "LineItem", "Order"]
    order = shop_schema["$defs"]["Order"]
    assert (order["type"], order["title"], order["description"]) == ("object", "Order", "A customer's order")
    assert order["required"] == ["number"]
    # A model without a description of its own has none in its schema.
    assert "description" not in shop_schema["$defs"]["Address"]


def records(shop):
    full = shop.Order(
        number="A-7", status="paid", tags=["gift", "fast"],
        customer=shop.Customer(name="Ada", address=shop.Address(street="1 Main Street", city="Lyon")),
        items=[shop.LineItem(sku="SKU-1", quantity="2"), shop.LineItem(sku="SKU-2")],
    )
    return {
        "full": full.get_display_data(),
        "defaults only": shop.Order(number="A-8").get_display_data(),
        "sample": shop.Order.get_sample().get_display_data(),
    }


@pytest.mark.parametrize("name", ["full", "defaults only", "sample"])
def test_display_data_of_the_example_records_validates(shop_schema, shop, name):
    validator(shop_schema).validate(records(shop)[name])


def _wrong_type(data):
    data["number"] = 7


def _missing_required(data):
    del data["number"]


def _required_unset(data):
    data["number"] = None


def _outside_choices(data):
    data["status"] = "lost"


def _nested_missing_required(data):
    del data["customer"]["address"]["city"]


def _item_missing_required(data):
    data["items"].append({"quantity": "3"})


def _item_wrong_type(data):
    data["tags"].append(3)


@pytest.mark.parametrize("spoil", [
    _wrong_type, _missing_required, _required_unset, _outside_choices, _nested_missing_required,
    _item_missing_required, _item_wrong_type,
])
def test_bad_display_data_fails(shop_schema, shop, spoil):
    data = records(shop)["full"]
    spoil(data)
    assert not validator(shop_schema).is_valid(data)


@pytest.fixture
def kinds_schema(kinds):
    return exported_schema(kinds, "kinds:Everything")


def test_every_field_kind_gives_a_valid_schema(kinds_schema):
    Draft202012Validator.check_schema(kinds_schema)
    assert list(kinds_schema["$defs"]) == ["Part", "Supplier", "Everything"]
    assert kinds_schema["$defs"]["Everything"]["required"] == ["text", "part", "parts"]


NULL = {"type": "null"}
PART = {"$ref": "#/$defs/Part"}
SUPPLIER_ID = {"type": "string", "x-orna-reference": "Supplier"}


@pytest.mark.parametrize("name, expected", [
    # Required: no null; a tuple of choices allows its items; plain default and sample kept.
    ("text", {"description": "A text", "default": "a", "examples": ["b"], "type": "string", "enum": ["a", "b"]}),
    ("flag", {"default": False, "anyOf": [{"type": "boolean"}, NULL]}),
    ("extra", {"examples": [{"k": [1, 2]}], "anyOf": [{"type": "object"}, NULL]}),
    # A byte string default has no JSON form: left out.
    ("blob", {"anyOf": [{"type": "string", "contentEncoding": "base64"}, NULL]}),
    ("part", PART),
    ("supplier", {"anyOf": [SUPPLIER_ID, NULL]}),
    ("parts", {"type": "array", "items": PART}),
    ("suppliers", {"anyOf": [{"type": "array", "items": SUPPLIER_ID}, NULL]}),
    # The item's own parameters describe the items.
    ("flags", {"description": "Flags", "anyOf": [
        {"type": "array", "items": {"description": "One flag", "type": "boolean", "enum": [True]}}, NULL]}),
    ("matrix", {"anyOf": [{"type": "array", "items": {"type": "array"}}, NULL]}),
    ("price", {"description": "Price", "anyOf": [{"x-orna-field-class": "kinds.Money"}, NULL]}),
    # A tuple default is left out; a set of choices allows its items.
    ("point", {"anyOf": [{"type": "string", "enum": ["x", "y"]}, NULL]}),
])
def test_each_field_kind_and_parameter(kinds_schema, name, expected):
    assert kinds_schema["$defs"]["Everything"]["properties"][name] == expected


def test_display_data_of_every_field_kind_validates(kinds, kinds_schema):
    code = textwrap.dedent("""\
        import base64, json, kinds
        supplier = kinds.Supplier(code="S1")
        supplier.save()
        record = kinds.Everything(
            text="b", flag=True, extra={"k": 1}, blob=b"\\x00\\xff", part=kinds.Part(label="p"),
            supplier=supplier, parts=[kinds.Part(label="q")], suppliers=[supplier], flags=[True],
            matrix=[["a"], []], price=12.5, point="x",
        )
        # Byte strings in the base64 form the schema names.
        print(json.dumps(record.get_display_data(), default=lambda data: base64.b64encode(data).decode()))
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=kinds, timeout=60)
    assert proc.returncode == 0, proc.stderr
    data = json.loads(proc.stdout)
    checker = validator(kinds_schema)
    checker.validate(data)
    assert not checker.is_valid({**data, "flags": [False]})
    assert not checker.is_valid({**data, "parts": [{}]})


def test_a_users_entry_in_the_mapping_is_used(kinds):
    # The user's module adds its field class to the mapping when it is imported.
    (kinds / "money.py").write_text(textwrap.dedent("""\
        from orna_models.catalogue.formats.json_schema import FIELD_SCHEMAS
        from kinds import Everything

        FIELD_SCHEMAS["kinds.Money"] = lambda field, context: {"type": "number", "minimum": 0}
        """))
    schema = exported_schema(kinds, "money:Everything")
    assert schema["$defs"]["Everything"]["properties"]["price"] == {
        "description": "Price", "anyOf": [{"type": "number", "minimum": 0}, NULL]}


def model(name, *fields, description=""):
    settings = {"description": description} if description else {}
    return ModelDescription("d", name, "m", "embedded", "m.Base", settings, tuple(fields))


def text_field(name, **params):
    return FieldDescription(name=name, field_class="orna_fields.StringField", description="", params=params)


def holding(name, held, field_class="orna_engine.EmbeddedDocumentField"):
    return FieldDescription(name=name, field_class=field_class, description="",
                            params={"document_type": {"module": "m", "class": held}})


def test_a_mapping_given_to_schema_document_replaces_the_default():
    models = [model("Root", text_field("a"))]
    mapping = {"orna_fields.StringField": lambda field, context: {"type": "string", "minLength": 1}}
    properties = schema_document(models, mapping)["$defs"]["Root"]["properties"]
    assert properties["a"] == {"anyOf": [{"type": "string", "minLength": 1}, NULL]}
    assert FIELD_SCHEMAS["orna_fields.StringField"](None, None) == {"type": "string"}


@pytest.mark.parametrize("name", ["Café", "a/b", "tilde~0", "with space", "per%cent"])
def test_references_to_awkward_model_names_resolve(name):
    models = [model(name, text_field("x", required=True)), model("Root", holding("held", name))]
    checker = validator(schema_document(models))
    assert checker.is_valid({"held": {"x": "yes"}})
    assert not checker.is_valid({"held": {"x": 1}})


def test_a_held_model_missing_from_a_stored_tree_still_validates():
    # A stored tree lacks the records of some held models: no reference to a missing entry.
    schema = schema_document([model("Root", holding("held", "Gone"))])
    assert schema["$defs"]["Root"]["properties"]["held"]["anyOf"][0] == {
        "type": "object", "x-orna-missing-model": "Gone"}
    checker = validator(schema)
    assert checker.is_valid({"held": {"anything": 1}})
    assert not checker.is_valid({"held": "text"})


def test_parameters_that_could_not_be_read_are_refused():
    broken = FieldDescription(name="b", field_class="orna_fields.StringField", description="",
                              params={"$pickle": "AAAA"}, problems=("parameters do not decode: bad",))
    with pytest.raises(NotCanonical, match="model d/Root: field 'b': parameters do not decode"):
        schema_document([model("Root", broken)])


def test_text_is_the_same_in_every_process(kinds):
    first = export(kinds, "kinds:Everything", "--domain", "d", "--format", "json-schema",
                   env={**os.environ, "PYTHONHASHSEED": "1"})
    second = export(kinds, "kinds:Everything", "--domain", "d", "--format", "json-schema",
                    env={**os.environ, "PYTHONHASHSEED": "2"})
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert first.stdout == second.stdout
    assert first.stdout.endswith("}\n")


def test_changing_a_schema_leaves_the_descriptions_alone():
    choices, default = ["a", "b"], {"k": ["v"]}
    models = [model("Root", text_field("a", choices=choices, default=default, sample=default))]
    schema = schema_document(models)
    entry = schema["$defs"]["Root"]["properties"]["a"]
    entry["anyOf"][0]["enum"].append("c")
    entry["default"]["k"].append("w")
    entry["examples"][0]["k"].append("x")
    assert models[0].fields[0].params == {"choices": ["a", "b"], "default": {"k": ["v"]}, "sample": {"k": ["v"]}}
