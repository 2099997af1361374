"""DataModel: meta capture, tree dump, persistence and class rebuilding."""

import pickle
import types
from typing import Type

import pytest

import orna_models.model as model
from conftest import run_python
from orna_engine import (
    Base,
    Document,
    EmbeddedDocument,
    EmbeddedDocumentField,
    MetaDocument,
    RamEngine,
)
from orna_fields import StringField
from orna_models.model import DataModel

# ---- the method table ----

DUMP_DOC = (
    "Dump models to\n\n"
    "        Args:\n"
    "            model_class: The model to be parsed\n"
    "            dumped: Dumped document model\n"
    "            domain_name: current domain name\n\n"
    "        Returns:\n"
    "            Dictionary of models\n"
    "        "
)

METHODS = [
    ("get_document_meta", True, {"model_sample": Document}, None, None),
    ("get_embedded_meta", True, {"model_sample": EmbeddedDocument}, None, None),
    (
        "dump_models",
        True,
        {"model_class": Type[Base], "dumped": dict, "domain_name": str},
        (None, ""),
        DUMP_DOC,
    ),
    (
        "upsert_models",
        True,
        {"model_class": Type[Base], "dumped": dict, "domain_name": str},
        (None, ""),
        None,
    ),
    ("load_embedded_meta", False, {"return": dict}, None, None),
    ("load_document_meta", False, {}, None, None),
    ("load_class", False, {"return": Type[Base]}, None, None),
]


def test_methods_follow_the_fields_in_order():
    names = list(vars(DataModel))
    start = names.index("field_list") + 1
    assert names[start : start + len(METHODS)] == [m[0] for m in METHODS]


@pytest.mark.parametrize("name, is_classmethod, annotations, defaults, doc", METHODS)
def test_method_table(name, is_classmethod, annotations, defaults, doc):
    raw = vars(DataModel)[name]
    assert isinstance(raw, classmethod) == is_classmethod
    function = raw.__func__ if is_classmethod else raw
    assert function.__name__ == name
    assert function.__qualname__ == "DataModel." + name
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert function.__defaults__ == defaults
    assert function.__doc__ == doc


# ---- meta capture ----


class Plain(Document):
    pass


class Declared(Document):
    _description = "orders"
    _domain_name = "sales"
    _logger_name = "orders.log"
    _key_fields = ["number"]
    _cluster_fields = ["region"]
    _partition_info = {"by": "year"}
    _privilege_keys = {"owner": ["owner"]}


def test_document_meta_defaults_are_fresh_per_call():
    first = DataModel.get_document_meta(Plain.get_sample())
    second = DataModel.get_document_meta(Plain.get_sample())
    assert list(first.items()) == [
        ("description", ""),
        ("domain_name", ""),
        ("logger_name", ""),
        ("collection_name", "Plain"),
        ("key_fields", []),
        ("cluster_fields", []),
        ("partition_info", {}),
        ("privilege_keys", {}),
    ]
    for key in ("key_fields", "cluster_fields", "partition_info", "privilege_keys"):
        assert first[key] is not second[key]


def test_document_meta_takes_declared_values_by_reference():
    sample = Declared.get_sample()
    sample._description = None  # an instance attribute wins over the class's, None included
    meta = DataModel.get_document_meta(sample)
    assert meta["description"] is None
    assert (meta["domain_name"], meta["logger_name"]) == ("sales", "orders.log")
    for key in ("key_fields", "cluster_fields", "partition_info", "privilege_keys"):
        assert meta[key] is getattr(Declared, "_" + key)


def test_collection_name_comes_from_the_sample_and_the_current_ram_engine(monkeypatch):
    seen = []
    sample = Plain.get_sample()
    sample.get_collection_name = lambda engine: seen.append(engine) or "from-sample"
    engine = object()
    monkeypatch.setattr(model, "RamEngine", engine)
    assert DataModel.get_document_meta(sample)["collection_name"] == "from-sample"
    assert seen == [engine]


def failing(error):
    def read(self):
        raise error

    return property(read)


@pytest.mark.parametrize("method", ["get_document_meta", "get_embedded_meta"])
def test_only_attribute_errors_select_a_default(method):
    class Quiet(EmbeddedDocument):
        _domain_name = failing(AttributeError("absent"))

    class Loud(EmbeddedDocument):
        _domain_name = failing(KeyError("broken"))

    capture = getattr(DataModel, method)
    assert capture(Quiet.get_sample())["domain_name"] == ""
    with pytest.raises(KeyError, match="broken"):
        capture(Loud.get_sample())


def test_a_failing_collection_name_passes_on():
    sample = Plain.get_sample()
    sample.get_collection_name = lambda engine: 1 / 0
    with pytest.raises(ZeroDivisionError):
        DataModel.get_document_meta(sample)


@pytest.mark.parametrize(
    "declared, expected",
    [
        ({}, {"domain_name": ""}),
        ({"_key_fields": []}, {"domain_name": "", "key_fields": []}),
        ({"_domain_name": None, "_table_name": ""}, {"table_name": ""}),
        (
            {"_fields_map": {}, "_table_name": {"t": 1}, "_key_fields": ["k"], "_domain_name": "d"},
            {"domain_name": "d", "table_name": {"t": 1}, "key_fields": ["k"], "fields_map": {}},
        ),
        ({"_domain_name": None}, {}),
    ],
)
def test_embedded_meta_leaves_out_none(declared, expected):
    cls = MetaDocument("Part", (EmbeddedDocument,), dict(declared))
    meta = DataModel.get_embedded_meta(cls.get_sample())
    assert list(meta.items()) == list(expected.items())
    for key, value in meta.items():
        assert value is declared.get("_" + key, value)


# ---- tree dump, with DataField replaced ----


class FakeDataField:
    """Stands for DataField in the module's globals; records each dump_field call."""

    def __init__(self):
        self.calls = []

    def dump_field(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("record", args[0])


@pytest.fixture
def fake_field(monkeypatch):
    fake = FakeDataField()
    monkeypatch.setattr(model, "DataField", fake)
    return fake


class Line(EmbeddedDocument):
    sku = StringField(description="Stock unit")
    qty = StringField()


def test_dump_builds_one_record_and_hands_fields_over(fake_field):
    dumped = DataModel.dump_models(Line, None, "shop")
    assert list(dumped) == ["Line"]
    record = dumped["Line"]
    assert type(record) is DataModel
    assert (record.domain_name, record.model_name, record.model_module) == (
        "shop",
        "Line",
        __name__,
    )
    assert (record.parent_module, record.parent_class) == ("orna_engine", "EmbeddedDocument")
    assert record.field_list == [("record", "sku"), ("record", "qty")]
    assert record.visibility == "protected" and record.parent_domain is None
    assert fake_field.calls == [
        (("sku", Line._fields["sku"], "shop", DataModel, dumped), {}),
        (("qty", Line._fields["qty"], "shop", DataModel, dumped), {}),
    ]
    assert fake_field.calls[0][0][1] is Line._fields["sku"]


def test_dump_extends_the_given_dict_and_stops_at_a_known_name(fake_field):
    class Unsampled(Document):
        @classmethod
        def get_sample(cls):
            raise AssertionError("not walked")

    given = {"Unsampled": "kept"}
    assert DataModel.dump_models(Unsampled, given, "") is given
    assert given == {"Unsampled": "kept"}
    given = {}
    assert DataModel.dump_models(Line, given, "d") is given and list(given) == ["Line"]


def test_dump_uses_the_containment_test_of_the_given_mapping(fake_field):
    class Everything(dict):
        def __contains__(self, key):
            return True

    given = Everything()
    assert DataModel.dump_models(Line, given, "d") is given and not given


def test_data_field_is_read_at_each_call(monkeypatch):
    for _ in range(2):
        fake = FakeDataField()
        monkeypatch.setattr(model, "DataField", fake)
        DataModel.dump_models(Line, None, "d")
        assert len(fake.calls) == 2


def sample_class(names, **attributes):
    """An embedded class whose sample lists `names` in its __dir__."""
    body = {"__dir__": lambda self: names(), **attributes}
    return MetaDocument("Listed", (EmbeddedDocument,), body)


def test_only_public_field_objects_are_dumped_read_past_attribute_hooks(fake_field):
    def guarded(self, name):
        if name in ("shown", "hidden"):
            raise AssertionError("read through the record's own hook")
        return object.__getattribute__(self, name)

    cls = sample_class(
        lambda: ["_private", "method", "number", "shown", "hidden"],
        _private=failing(RuntimeError("underscore name was read")),
        method=lambda self: None,
        number=3,
        shown=StringField(),
        hidden=StringField(),
        __getattribute__=guarded,
    )
    record = DataModel.dump_models(cls, None, "d")["Listed"]
    assert record.field_list == [("record", "shown"), ("record", "hidden")]


def test_all_names_are_listed_before_the_first_field_is_dumped(fake_field):
    progress = []

    def names():
        yield "a"
        yield "b"
        progress.append("listed")

    cls = sample_class(names, a=StringField(), b=StringField())
    original = fake_field.dump_field

    def dump_field(*args):
        assert progress == ["listed"]
        return original(*args)

    fake_field.dump_field = dump_field
    assert len(DataModel.dump_models(cls, None, "d")["Listed"].field_list) == 2


class Prefixed(str):
    def startswith(self, prefix):
        return True


@pytest.mark.parametrize(
    "names, error",
    [
        ([1], "'int' object has no attribute 'startswith'"),
        (["missing"], "missing"),
    ],
)
def test_bad_listed_names_fail_as_the_host_does(fake_field, names, error):
    with pytest.raises(AttributeError, match=error):
        DataModel.dump_models(sample_class(lambda: names), None, "d")


def test_a_name_tests_its_own_prefix(fake_field):
    cls = sample_class(lambda: [Prefixed("a")], a=StringField())
    assert DataModel.dump_models(cls, None, "d")["Listed"].field_list == []


@pytest.mark.parametrize(
    "own, given, expected",
    [
        ("own", "arg", "own"),
        ("", "arg", "arg"),
        (None, "arg", "arg"),
        ("own", "", "own"),
    ],
)
def test_effective_domain(fake_field, own, given, expected):
    cls = MetaDocument("Owned", (Document,), {"_domain_name": own, "f": StringField()})
    record = DataModel.dump_models(cls, None, given)["Owned"]
    assert record.domain_name == expected
    assert fake_field.calls[0][0][2] == expected


@pytest.mark.parametrize("given", ["", None])
def test_a_missing_domain_fails_before_any_field(fake_field, given):
    with pytest.raises(ValueError) as caught:
        DataModel.dump_models(Line, None, given)
    assert str(caught.value) == "Domain Name is mandatory for dumping model Line"
    assert fake_field.calls == []


def test_the_domain_message_shows_any_name_as_text(fake_field):
    sampled = []
    pseudo = types.SimpleNamespace(
        __name__=42,
        __module__="m",
        __bases__=(Base,),
        get_sample=lambda: sampled.append(1) or Line.get_sample(),
    )
    with pytest.raises(ValueError, match="^Domain Name is mandatory for dumping model 42$"):
        DataModel.dump_models(pseudo, None, "")
    assert sampled == [1]


class Recording(DataModel):
    """Logs which meta capture the dump chose."""

    chosen = []

    @classmethod
    def get_document_meta(cls, model_sample):
        cls.chosen.append("document")
        return super().get_document_meta(model_sample)

    @classmethod
    def get_embedded_meta(cls, model_sample):
        cls.chosen.append("embedded")
        return super().get_embedded_meta(model_sample)


class Both(Document, EmbeddedDocument):
    pass


class Neither(Base):
    name = StringField()


@pytest.mark.parametrize(
    "cls, chosen", [(Both, ["embedded"]), (Plain, ["document"]), (Neither, [])]
)
def test_meta_capture_by_kind_through_cls(fake_field, cls, chosen):
    Recording.chosen = []
    record = Recording.dump_models(cls, None, "d")[cls.__name__]
    assert type(record) is Recording
    assert Recording.chosen == chosen


def test_a_class_of_neither_kind_records_no_settings(fake_field):
    record = DataModel.dump_models(Neither, None, "d")["Neither"]
    assert record.collection_name is None and record.key_fields is None
    assert record.field_list == [("record", "name")]


def test_record_keywords_in_order_with_the_meta_between():
    seen = []

    class Capturing(DataModel):
        def __init__(self, **values):
            seen.append(list(values))
            super().__init__(**values)

    Capturing.dump_models(Plain, None, "d")
    assert seen == [
        [
            "domain_name",
            "model_name",
            "model_module",
            "parent_module",
            "parent_class",
            "description",
            "logger_name",
            "collection_name",
            "key_fields",
            "cluster_fields",
            "partition_info",
            "privilege_keys",
            "field_list",
        ]
    ]


class NoKeys:
    def pop(self, key, default):
        return default


@pytest.mark.parametrize("meta", [{"model_name": 1}, {"field_list": 1}, {1: 1}, NoKeys()])
def test_record_keywords_follow_the_call_rules(fake_field, meta):
    class Odd(DataModel):
        @classmethod
        def get_document_meta(cls, model_sample):
            return meta

    with pytest.raises(TypeError) as expected:
        values = dict(domain_name="d", model_name="Plain", model_module="m")
        Odd(**values, parent_module="p", parent_class="c", **meta, field_list=[])
    with pytest.raises(TypeError) as caught:
        Odd.dump_models(Plain, None, "d")
    assert str(caught.value) == str(expected.value)


# ---- persistence, with the dump replaced ----


class Logged:
    def __init__(self, name, log, fail=None):
        object.__setattr__(self, "log", log)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "fail", fail)

    def calculate_id(self):
        self.log.append(("id", self.name))
        return "id-" + self.name

    def __setattr__(self, key, value):
        self.log.append(("set", self.name, key, value))

    def save(self):
        self.log.append(("save", self.name))
        if self.fail:
            self.fail()
        return "ignored"


def dumping(log, result):
    class Persisting(DataModel):
        @classmethod
        def dump_models(cls, *args, **kwargs):
            log.append(("dump", args, kwargs))
            return result

    return Persisting


def test_upsert_dumps_then_identifies_and_saves_each_record():
    log = []
    dumped = {}
    dumped.update(a=Logged("a", log), b=Logged("b", log))
    assert dumping(log, dumped).upsert_models(Plain, dumped, "d") is None
    assert log == [
        ("dump", (Plain, dumped, "d"), {}),
        ("id", "a"),
        ("set", "a", "_id", "id-a"),
        ("save", "a"),
        ("id", "b"),
        ("set", "b", "_id", "id-b"),
        ("save", "b"),
    ]


def test_upsert_passes_the_defaults_on():
    log = []
    dumping(log, {}).upsert_models(Plain)
    assert log == [("dump", (Plain, None, ""), {})]


def test_a_failing_save_stops_the_rest():
    log = []

    def fail():
        raise OSError("disk")

    dumped = {"a": Logged("a", log), "b": Logged("b", log, fail), "c": Logged("c", log)}
    with pytest.raises(OSError, match="disk"):
        dumping(log, dumped).upsert_models(Plain, None, "d")
    assert ("save", "a") in log and ("save", "b") in log
    assert not [entry for entry in log if entry[1] == "c"]


def test_a_dict_changed_while_saving_fails_as_iteration_does():
    log = []
    dumped = {}
    dumped["a"] = Logged("a", log, lambda: dumped.setdefault("late", None))
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        dumping(log, dumped).upsert_models(Plain, None, "d")


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items", [[(1, 2, 3)], [("a",)], [5], [[]]])
def test_entries_unpack_as_a_for_loop_does(items):
    with pytest.raises((TypeError, ValueError)) as expected:
        for _name, _record in Items(items).items():
            pass
    with pytest.raises(type(expected.value)) as caught:
        dumping([], Items(items)).upsert_models(Plain, None, "d")
    assert str(caught.value) == str(expected.value)


# ---- class rebuilding, with field records replaced ----


class FieldRecord:
    """Stands for a DataField record: logs its rebuilding and the read of its name."""

    def __init__(self, name, value, log, effect=None):
        self._name, self._value, self._log, self._effect = name, value, log, effect

    def load_field(self, data_model):
        self._log.append(("load", self._name, data_model))
        if self._effect:
            self._effect()
        return self._value

    @property
    def field_name(self):
        self._log.append(("name", self._name))
        return self._name


@pytest.fixture
def built(monkeypatch):
    """MetaDocument as the module sees it, recording each call."""
    calls = []

    def record(*args, **kwargs):
        calls.append(types.SimpleNamespace(args=args, kwargs=kwargs, items=list(args[2].items())))
        return MetaDocument(*args, **kwargs)

    monkeypatch.setattr(model, "MetaDocument", record)
    return calls


def record_of(parent, fields=(), cls=DataModel, **values):
    module, _, name = parent.rpartition(".")
    return cls(
        domain_name="dom",
        model_name="Rebuilt",
        parent_module=module,
        parent_class=name,
        field_list=list(fields),
        **values,
    )


def test_fields_are_rebuilt_then_named_then_the_class_is_built(library, built):
    log = []
    a, b = StringField(), StringField()
    record = record_of(
        "orna_engine.EmbeddedDocument",
        [FieldRecord("a", a, log), FieldRecord("b", b, log)],
        table_name={"t": 1},
        key_fields=[],
    )
    cls = record.load_class()
    assert log == [("load", "a", record), ("name", "a"), ("load", "b", record), ("name", "b")]
    (call,) = built
    assert call.kwargs == {} and len(call.args) == 3
    assert call.args[0] == "Rebuilt" and call.args[1] == (EmbeddedDocument,)
    assert type(call.args[2]) is dict
    assert call.items == [
        ("a", a),
        ("b", b),
        ("_domain_name", "dom"),
        ("_table_name", {"t": 1}),
        ("_key_fields", []),
    ]
    assert call.items[3][1] is record.table_name
    assert library[("dom", "Rebuilt")] is cls
    assert issubclass(cls, EmbeddedDocument) and cls._fields == {"a": a, "b": b}


def test_a_stored_parent_gets_all_document_settings(library, built):
    record = record_of(
        "orna_engine.Document",
        description="orders",
        logger_name="orders.log",
        collection_name="things",
        key_fields=["k"],
    )
    cls = record.load_class()
    assert built[0].items == [
        ("_description", "orders"),
        ("_domain_name", "dom"),
        ("_logger_name", "orders.log"),
        ("_meta", {"collection_name": "things"}),
        ("_key_fields", ["k"]),
        ("_cluster_fields", None),
        ("_partition_info", None),
        ("_privilege_keys", None),
    ]
    assert cls.get_collection_name(RamEngine) == "things"


def test_a_parent_of_neither_kind_gets_no_settings(library, built):
    value = StringField()
    record_of("orna_engine.Base", [FieldRecord("a", value, [])]).load_class()
    assert built[0].items == [("a", value)] and built[0].args[1] == (Base,)


@pytest.mark.parametrize(
    "parent, expected",
    [("orna_engine.EmbeddedDocument", []), ("orna_engine.Document", [("_domain_name", None)])],
)
def test_a_domain_that_reads_as_none(library, built, parent, expected):
    record = record_of(parent)
    record.domain_name = None
    record.load_class()
    assert [item for item in built[0].items if item[0] == "_domain_name"] == expected


@pytest.mark.parametrize("error, default", [(AttributeError, ""), (KeyError, None)])
def test_record_settings_default_only_on_attribute_errors(library, error, default):
    class Guarded(DataModel):
        def __getattribute__(self, name):
            if name == "logger_name":
                raise error("logger_name")
            return super().__getattribute__(name)

    record = record_of("orna_engine.Document", cls=Guarded)
    if default is None:
        with pytest.raises(error):
            record.load_document_meta()
    else:
        assert record.load_document_meta()["_logger_name"] == default


def test_defaults_of_the_document_settings_are_fresh():
    class Bare(DataModel):
        def __getattribute__(self, name):
            if name in ("key_fields", "cluster_fields", "partition_info", "privilege_keys"):
                raise AttributeError(name)
            return super().__getattribute__(name)

    first, second = record_of("x.y", cls=Bare), record_of("x.y", cls=Bare)
    one, two = first.load_document_meta(), second.load_document_meta()
    assert one["_key_fields"] == [] and one["_partition_info"] == {}
    for key in ("_key_fields", "_cluster_fields", "_partition_info", "_privilege_keys"):
        assert one[key] is not two[key]
    assert one["_meta"] is not two["_meta"]


def test_settings_come_through_the_record_and_update_the_namespace(library, built):
    class Custom(DataModel):
        def load_document_meta(self):
            return [("a", "replaced"), ("_extra", 1)]

    first, second = StringField(), StringField()
    log = []
    fields = [FieldRecord("a", first, log), FieldRecord("b", first, log)]
    fields.append(FieldRecord("a", second, log))
    cls = record_of("orna_engine.Document", fields, cls=Custom).load_class()
    assert built[0].items == [("a", "replaced"), ("b", first), ("_extra", 1)]
    assert cls.b is first


def test_an_empty_field_list_gives_settings_alone(library, built):
    record_of("orna_engine.EmbeddedDocument").load_class()
    assert built[0].items == [("_domain_name", "dom")]


@pytest.mark.parametrize(
    "parent, error",
    [
        ("no_such_module_xyz.Thing", ModuleNotFoundError),
        ("orna_engine.NoSuchThing", AttributeError),
        ("builtins.len", TypeError),
    ],
)
def test_parent_failures_keep_what_the_fields_built(library, built, parent, error):
    held = object()
    effect = lambda: library.__setitem__(("dom", "Held"), held)  # noqa: E731
    record = record_of(parent, [FieldRecord("a", StringField(), [], effect)])
    with pytest.raises(error):
        record.load_class()
    assert library[("dom", "Held")] is held
    assert ("dom", "Rebuilt") not in library and built == []


def test_each_call_builds_anew_and_replaces_the_entry(library, built):
    record = record_of("orna_engine.EmbeddedDocument")
    first, second = record.load_class(), record.load_class()
    assert first is not second and len(built) == 2
    assert DataModel.load_class_from_library("dom", "Rebuilt") is second


def test_the_library_key_is_read_after_the_class_is_built(library, monkeypatch):
    record = record_of("orna_engine.EmbeddedDocument")

    def building(*args):
        record.domain_name, record.model_name = "later", "Later"
        return MetaDocument(*args)

    monkeypatch.setattr(model, "MetaDocument", building)
    cls = record.load_class()
    assert cls.__name__ == "Rebuilt"
    assert library[("later", "Later")] is cls and ("dom", "Rebuilt") not in library


def test_an_unhashable_key_fails_after_the_build(library, built):
    record = record_of("orna_engine.EmbeddedDocument")
    record.domain_name = ["unhashable"]
    with pytest.raises(TypeError, match="unhashable"):
        record.load_class()
    assert len(built) == 1


def test_import_module_is_read_at_each_call(library, monkeypatch):
    imported = []
    engine = __import__("orna_engine")
    monkeypatch.setattr(model, "import_module", lambda name: imported.append(name) or engine)
    record_of("anything.Document").load_class()
    assert imported == ["anything"]


# ---- through the engine: storage and collections ----


def stored_models():
    return RamEngine._collections.get("DataModel", {})


def test_a_rebuilt_class_stores_where_the_original_did(library, store):
    class Ledger(Document):
        _meta = {"collection_name": "ledger_entries"}

    DataModel.upsert_models(Ledger, None, "books")
    loaded = DataModel.load(domain_name="books", model_name="Ledger")
    assert loaded.collection_name == "ledger_entries"
    Rebuilt = loaded.load_class()
    assert Rebuilt is not Ledger and Rebuilt.get_collection_name(RamEngine) == "ledger_entries"
    Rebuilt().save()
    assert len(RamEngine._collections["ledger_entries"]) == 1


# ---- with the real DataField: trees of classes ----


def make_tree(side_domain=""):
    """Root reaches Branch and Side through its first two fields, Branch reaches Leaf and Side
    reaches Knot. The classes are local, so no module supplies them by name."""

    class Leaf(EmbeddedDocument):
        note = StringField(description="Note")

    class Branch(EmbeddedDocument):
        leaf = EmbeddedDocumentField(document_type=Leaf)

    class Knot(EmbeddedDocument):
        size = StringField()

    class Side(EmbeddedDocument):
        _domain_name = side_domain
        knot = EmbeddedDocumentField(document_type=Knot)

    class Root(Document):
        branch = EmbeddedDocumentField(document_type=Branch)
        side = EmbeddedDocumentField(document_type=Side)
        title = StringField(description="Title")

    return types.SimpleNamespace(Leaf=Leaf, Branch=Branch, Knot=Knot, Side=Side, Root=Root)


def test_a_tree_is_dumped_nested_classes_first():
    tree = make_tree(side_domain="own")
    dumped = DataModel.dump_models(tree.Root, None, "arg")
    assert list(dumped) == ["Leaf", "Branch", "Knot", "Side", "Root"]
    domains = {name: record.domain_name for name, record in dumped.items()}
    assert domains == {"Leaf": "arg", "Branch": "arg", "Knot": "own", "Side": "own", "Root": "arg"}
    fields = dumped["Root"].field_list
    assert [type(f) for f in fields] == [model.DataField] * 3
    assert [f.field_name for f in fields] == ["branch", "side", "title"]
    assert pickle.loads(fields[0].field_params)["document_type"] == {
        "module": __name__,
        "class": "Branch",
    }


def test_a_declared_domain_passes_to_the_classes_reached():
    tree = make_tree()
    tree.Root._domain_name = "declared"
    dumped = DataModel.dump_models(tree.Root, None, "given")
    assert {record.domain_name for record in dumped.values()} == {"declared"}


def test_a_class_reached_twice_is_walked_once():
    class Shared(EmbeddedDocument):
        x = StringField()

    first = Shared

    class Shared(EmbeddedDocument):  # noqa: F811 - another class of the same name
        y = StringField()

    class Holder(EmbeddedDocument):
        one = EmbeddedDocumentField(document_type=first)
        two = EmbeddedDocumentField(document_type=first)
        other = EmbeddedDocumentField(document_type=Shared)

    dumped = DataModel.dump_models(Holder, None, "d")
    assert list(dumped) == ["Shared", "Holder"]
    assert [f.field_name for f in dumped["Shared"].field_list] == ["x"]
    assert [f.field_name for f in dumped["Holder"].field_list] == ["one", "two", "other"]


def test_a_subclass_step_applies_to_the_whole_tree():
    class Tabled(DataModel):
        @classmethod
        def get_embedded_meta(cls, model_sample):
            return {**super().get_embedded_meta(model_sample), "table_name": {"t": "x"}}

    dumped = Tabled.dump_models(make_tree().Root, None, "d")
    assert all(type(record) is Tabled for record in dumped.values())
    tabled = [name for name, record in dumped.items() if record.table_name]
    assert tabled == ["Leaf", "Branch", "Knot", "Side"]


def stored_count(domain=None):
    return sum(1 for data in stored_models().values() if domain in (None, data["domain_name"]))


def test_upserting_replaces_records_per_domain_and_name(store):
    tree = make_tree()
    DataModel.upsert_models(tree.Root, None, "one")
    DataModel.upsert_models(tree.Root, None, "one")
    assert stored_count() == 5
    DataModel.upsert_models(tree.Root, None, "two")
    assert (stored_count("one"), stored_count("two"), stored_count()) == (5, 5, 10)
    root = DataModel.load(domain_name="two", model_name="Root")
    assert root._id == DataModel.dump_models(tree.Root, None, "two")["Root"].calculate_id()


def test_records_the_caller_already_held_are_saved_again(store):
    tree = make_tree()
    dumped = DataModel.dump_models(tree.Leaf, None, "one")
    dumped["Leaf"].model_name = "Renamed"
    DataModel.upsert_models(tree.Leaf, dumped, "other")
    assert DataModel.load(domain_name="one", model_name="Renamed") is not None
    assert stored_count() == 1


def test_a_missing_domain_saves_nothing(store):
    with pytest.raises(ValueError, match="mandatory"):
        DataModel.upsert_models(make_tree().Root)
    assert stored_count() == 0


@pytest.mark.parametrize("base", [EmbeddedDocument, Document, Base])
def test_rebuilding_each_kind_of_class(library, store, base):
    fields = {"name": StringField(description="Name")} if base is not Base else {}
    Original = MetaDocument("Kind", (base,), {"_domain_name": "", **fields})
    DataModel.upsert_models(Original, None, "kinds")
    library.clear()
    Rebuilt = DataModel.get_class("kinds", "Kind")
    assert Rebuilt is not Original and Rebuilt.__bases__ == (base,)
    assert list(Rebuilt._fields) == list(fields)
    declared = {k for k in vars(Rebuilt) if k.startswith("_") and not k.startswith("__")}
    expected = {
        EmbeddedDocument: {"_domain_name", "_fields"},
        Document: {"_description", "_domain_name", "_logger_name", "_meta", "_key_fields"}
        | {"_cluster_fields", "_partition_info", "_privilege_keys", "_fields"},
        Base: {"_fields"},
    }[base]
    assert declared == expected
    assert library == {("kinds", "Kind"): Rebuilt}


def test_held_classes_stored_as_records_enter_the_library_first(library, store):
    tree = make_tree()
    DataModel.upsert_models(tree.Root, None, "d")
    library.clear()
    Root = DataModel.get_class("d", "Root")
    assert list(library) == [("d", n) for n in ("Leaf", "Branch", "Knot", "Side", "Root")]
    assert Root._fields["branch"].document_type_class is library[("d", "Branch")]
    assert library[("d", "Branch")]._fields["leaf"].document_type_class is library[("d", "Leaf")]


@pytest.mark.parametrize(
    "change, error",
    [
        ({"parent_module": "no_such_module_xyz"}, ModuleNotFoundError),
        ({"parent_class": "NoSuchClass"}, AttributeError),
    ],
)
def test_a_missing_parent_keeps_the_classes_built_for_the_fields(library, store, change, error):
    tree = make_tree()
    DataModel.upsert_models(tree.Root, None, "d")
    library.clear()
    record = DataModel.load(domain_name="d", model_name="Root")
    for key, value in change.items():
        setattr(record, key, value)
    with pytest.raises(error):
        record.load_class()
    assert list(library) == [("d", n) for n in ("Leaf", "Branch", "Knot", "Side")]


# ---- in fresh interpreters ----

SHOP_MODELS = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import DictField, StringField


class Detail(EmbeddedDocument):
    note = StringField(description="Note", default="none")


class Line(EmbeddedDocument):
    _key_fields = ["sku"]
    sku = StringField(description="Stock unit", required=True)
    detail = EmbeddedDocumentField(document_type=Detail, description="Detail")
    labels = ListField(StringField(description="Label"), description="Labels")


class Address(EmbeddedDocument):
    _table_name = {"main": "addresses"}
    _fields_map = {}
    street = StringField(description="Street")


class Order(Document):
    _description = "Customer orders"
    _logger_name = "shop.orders"
    _meta = {"collection_name": "orders"}
    _key_fields = ["number"]
    _cluster_fields = ["region"]
    _partition_info = {"by": "year"}
    _privilege_keys = {"owner": ["owner"]}
    number = StringField(description="Order number", required=True, choices=["A", "B"])
    tags = ListField(StringField(), description="Tags")
    lines = ListField(EmbeddedDocumentField(document_type=Line), description="Lines")
    address = EmbeddedDocumentField(document_type=Address, description="Delivery")
    extra = DictField(description="Extra")
"""

ROUND_TRIP = """
import importlib, sys
sys.path.insert(0, {path!r})
import shop_models
from orna_engine import Document, RamEngine
from orna_models.model import BaseModel, DataField, DataModel

SETTINGS = ("_description", "_domain_name", "_logger_name", "_meta", "_key_fields",
            "_cluster_fields", "_partition_info", "_privilege_keys", "_table_name", "_fields_map")
NAMES = ("Detail", "Line", "Address", "Order")

def field_shape(field):
    params = DataField._get_params_from_field(field)
    for key, value in params.items():
        if key == "document_type_class":
            params[key] = value.__name__
        elif key == "field":
            params[key] = field_shape(value)
    return type(field), params

def shape(cls):
    settings = {{key: getattr(cls, key, None) for key in SETTINGS}}
    if issubclass(cls, Document):
        settings["collection"] = cls.get_collection_name(RamEngine)
    fields = [(name, field_shape(field)) for name, field in cls._fields.items()]
    return cls.__name__, cls.__bases__, settings, fields

originals = {{name: shape(getattr(shop_models, name)) for name in NAMES}}
for name, (_, _, settings, _) in originals.items():
    settings["_domain_name"] = "shop"  # the rebuilt classes declare the domain they came from
DataModel.upsert_models(shop_models.Order, None, "shop")

del sys.modules["shop_models"]
sys.path.remove({path!r})
importlib.invalidate_caches()
library = BaseModel._model_library
library.clear()

Order = DataModel.get_class("shop", "Order")
assert "shop_models" not in sys.modules
assert list(library) == [("shop", name) for name in NAMES], list(library)
for name in NAMES:
    rebuilt = shape(library[("shop", name)])
    assert rebuilt == originals[name], (name, rebuilt, originals[name])
Order(number="A").save()
assert list(RamEngine._collections["orders"]) == [repr(("A",))]
print("round trip ok")
"""


def test_a_tree_survives_the_round_trip_without_its_module(tmp_path):
    (tmp_path / "shop_models.py").write_text(SHOP_MODELS)
    proc = run_python(ROUND_TRIP.format(path=str(tmp_path)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "round trip ok"


DUMP_CYCLE = """
from orna_engine import EmbeddedDocument, EmbeddedDocumentField
from orna_models.model import DataModel

class A(EmbeddedDocument):
    pass

class B(EmbeddedDocument):
    a = EmbeddedDocumentField(document_type=A)

A.b = EmbeddedDocumentField(document_type=B)
try:
    DataModel.dump_models(A, None, "d")
except RecursionError:
    print("RecursionError")
"""

LOAD_CYCLE = """
import pickle
from orna_models.model import DataField, DataModel

def store(name, holds):
    params = pickle.dumps({"document_type": {"module": "gone_module_xyz", "class": holds}})
    field = DataField(field_name="other", module_name="orna_engine",
                      class_name="EmbeddedDocumentField", description="", field_params=params)
    record = DataModel(domain_name="cyc", model_name=name, parent_module="orna_engine",
                       parent_class="EmbeddedDocument", field_list=[field])
    record._id = record.calculate_id()
    record.save()

store("A", "B")
store("B", "A")
try:
    DataModel.get_class("cyc", "A")
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("script", [DUMP_CYCLE, LOAD_CYCLE], ids=["dump", "rebuild"])
def test_cycles_end_in_recursion_error(script):
    proc = run_python(script)
    assert proc.returncode >= 0, f"killed by signal {-proc.returncode}: {proc.stderr}"
    assert (proc.returncode, proc.stdout.strip()) == (0, "RecursionError"), proc.stderr
