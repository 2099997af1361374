"""The stand-in engine and field library behave as orna_models expects of them."""
import pickle

import pytest

from orna_engine import (
    Document, EmbeddedDocument, EmbeddedDocumentField, ExternalField, ListField, ListRuntime,
    MetaDocument, RamEngine,
)
from orna_fields import BaseField, ByteField, DictField, StringField


class Item(EmbeddedDocument):
    name = StringField(sample="item")
    note = StringField()


class Catalogue(Document):
    _key_fields = ["domain_name", "model_name"]
    domain_name = StringField(description="Domain")
    model_name = StringField(description="Model")
    tags = ListField(field=StringField(), description="Tags")
    items = ListField(EmbeddedDocumentField(document_type=Item), default=[])


class Named(Catalogue):
    _meta = {"collection_name": "named"}
    extra = DictField(description="Extra")


class Shelf(Document):
    _key_fields = ["label"]
    label = StringField()
    catalogue = ExternalField(document_type=Catalogue)


@pytest.fixture(autouse=True)
def empty_store():
    RamEngine.clear()
    yield
    RamEngine.clear()


def rebuild(field):
    """Build a field back from its parameters, the way orna_models does."""
    params = dict(vars(field))
    params.pop("field_class", None)
    if "document_type_class" in params:
        params["document_type"] = params.pop("document_type_class")
    return type(field)(**params)


item_field = StringField(description="item")


@pytest.mark.parametrize("field, params", [
    (StringField(description="d", required=True, sample="s", choices=["s", "t"]),
     {"description": "d", "required": True, "sample": "s", "choices": ["s", "t"]}),
    (StringField(), {}),
    (ByteField(description="b"), {"description": "b"}),
    (ListField(field=item_field, description="Tags"),
     {"field": item_field, "field_class": StringField, "description": "Tags"}),
    (ListField(item_field, default=[]), {"field": item_field, "field_class": StringField, "default": []}),
    (EmbeddedDocumentField(document_type=Item, description="e"), {"document_type_class": Item, "description": "e"}),
    (ExternalField(document_type=Catalogue), {"document_type_class": Catalogue}),
])
def test_field_keeps_parameters_as_instance_attributes(field, params):
    assert vars(field) == params
    assert field.__dir__()[:len(params)] == list(params)
    assert not [name for name in params if hasattr(type(field), name)]
    assert field.runtime is False
    again = rebuild(field)
    assert type(again) is type(field) and vars(again) == vars(field)


def test_metaclass_collects_fields_in_order_and_leaves_them_on_the_class():
    assert list(Named._fields) == ["domain_name", "model_name", "tags", "items", "extra"]
    assert isinstance(Named.extra, DictField) and Named.tags is Catalogue.tags
    built = MetaDocument("Built", (Named,), {"size": StringField(), "_meta": {}})
    assert list(built._fields)[-2:] == ["extra", "size"]
    assert built.__module__ == __name__ and issubclass(built, Document)
    assert isinstance(built.size, BaseField)


def test_record_fields_read_and_write_as_attributes():
    record = Catalogue(domain_name="d")
    assert (record.domain_name, record.model_name, record.items) == ("d", None, [])
    assert record.items is not Catalogue(domain_name="d").items
    record.model_name = "m"
    assert record.model_name == "m"
    assert object.__getattribute__(record, "model_name") is Catalogue.model_name
    record._id = "x"
    assert record._id == "x"
    names = record.__dir__()
    assert names[:4] == ["domain_name", "model_name", "tags", "items"]
    assert len(names) == len(set(names)) and "save" in names
    with pytest.raises(TypeError, match="bogus"):
        Catalogue(bogus=1)


def test_sample_gives_sample_or_default_or_blank_values():
    sample = Named.get_sample()
    assert isinstance(sample, Named)
    assert sample.__dir__()[:5] == list(Named._fields)
    assert (sample.domain_name, sample.tags, sample.items, sample.extra) == ("", [], [], {})
    assert Item.get_sample().name == "item"
    assert isinstance(object.__getattribute__(sample, "items"), ListField)


@pytest.mark.parametrize("owner, name", [
    (Catalogue, "Catalogue"), (Catalogue(), "Catalogue"), (Named, "named"), (Named(), "named"),
])
def test_collection_name_comes_from_meta_or_class_name(owner, name):
    assert owner.get_collection_name(RamEngine) == name


def test_save_replaces_by_id_and_load_rebuilds_detached_records():
    record = Catalogue(domain_name="d", model_name="m", tags=["t"], items=[Item(name="a"), Item(name="b")])
    record._id = record.calculate_id()
    assert record._id == Catalogue(domain_name="d", model_name="m", tags=["u"]).calculate_id()
    assert record._id != Catalogue(domain_name="d", model_name="n").calculate_id()
    record.save()
    record.items[0].name = "changed"

    loaded = Catalogue.load(domain_name="d", model_name="m")
    assert loaded is not record and loaded._id == record._id
    assert isinstance(loaded.items, ListRuntime)
    assert [type(item) for item in loaded.items] == [Item, Item]
    assert [item.name for item in loaded.items] == ["a", "b"]
    assert pickle.loads(pickle.dumps(loaded.get_display_data()))["items"][1] == {"name": "b", "note": None}

    record.save()
    assert loaded.load(domain_name="d", model_name="m").items[0].name == "changed"
    assert len(RamEngine._collections["Catalogue"]) == 1
    assert Catalogue.load(domain_name="d", model_name="other") is None
    assert Named.load(domain_name="d", model_name="m") is None


def test_external_field_stores_a_reference_to_the_stored_record():
    target = Catalogue(domain_name="d", model_name="m")
    target.save()
    Shelf(label="s", catalogue=target).save()
    target.model_name = "renamed"
    assert Shelf.load(label="s").catalogue.model_name == "m"
