"""DataField: capture of field parameters, the field dump and the rebuilding of fields."""
import collections
import datetime
import decimal
import enum
import inspect
import os
import pickle
import types
import uuid

import pytest

import orna_models.model as model
from conftest import run_python
from orna_engine import EmbeddedDocument, EmbeddedDocumentField, ListField, ListRuntime
from orna_fields import BaseField, ByteField, StringField
from orna_models.model import BaseModel, DataField


# ---- small fakes ----


class Probe(BaseField):
    """A field whose `__dir__()` lists exactly the names it is given (its params by default)."""

    def __init__(self, names=None, **params):
        super().__init__(**params)
        object.__setattr__(self, "_names", list(params) if names is None else list(names))

    def __dir__(self):
        return self._names


class CountingRuntime(Probe):
    """Counts the reads of `runtime`, which the instance sets through `is_runtime`."""

    @property
    def runtime(self):
        self.__dict__["_runtime_reads"] = self.__dict__.get("_runtime_reads", 0) + 1
        return self.__dict__.get("_is_runtime", False)


class NoRuntime(Probe):
    @property
    def runtime(self):
        raise AttributeError("runtime")


class WithClassNames(Probe):
    limit = 5

    def helper(self):
        return 1

    @property
    def computed(self):
        return "from the property"


class Raising(Probe):
    @property
    def broken(self):
        raise RuntimeError("broken read")

    @property
    def _private(self):
        raise RuntimeError("never read")


class Recorder(BaseField):
    """A field class that records the keyword arguments of each construction."""

    built = []

    def __init__(self, **params):
        type(self).built.append(list(params.items()))
        super().__init__(**params)


class Item(EmbeddedDocument):
    name = StringField(sample="item")


class Shown(EmbeddedDocument):
    """An engine record whose display data is a marker list holding another record."""

    def get_display_data(self):
        return ["shown", Item()]


class DocList(Shown, list):
    """An engine record that is also a list."""


class Pair(tuple):
    pass


class Items(list):
    pass


class LyingPair(tuple):
    def __len__(self):
        return 3


class Colour(enum.Enum):
    RED = "red"


class Refusing(enum.Enum):
    """An enum whose own lookup of a value it lacks refuses as the decoder does."""

    RED = "red"

    @classmethod
    def _missing_(cls, value):
        raise pickle.UnpicklingError(f"no colour {value!r}") from KeyError(value)


class NotAField:
    pass


class BadKeys(EmbeddedDocument):
    """Decodes to a non-mapping whose `keys` fails with AttributeError."""

    def __contains__(self, key):
        return False

    def keys(self):
        raise AttributeError("keys")


class BadItem(EmbeddedDocument):
    """Decodes to a mapping whose lookups fail with KeyError."""

    def __contains__(self, key):
        return False

    def keys(self):
        return ["a"]

    def __getitem__(self, key):
        raise KeyError(key)


class Touch:
    """Pickles as a call that would create a file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (eval, (f"open({self.path!r}, 'w').close()",))


class FakeModel:
    """A data_model that records the lookups of the field rebuilding."""

    def __init__(self, domain="dom", library=None, runtime=None, stored=None):
        self.calls = []
        self.domain_name = domain
        self.library = library or {}
        self.runtime = runtime or {}
        self.stored = stored

    def load_class_from_library(self, domain_name, class_name):
        self.calls.append(("library", domain_name, class_name))
        return self.library.get((domain_name, class_name))

    def load_class_from_runtime(self, module_name, class_name):
        self.calls.append(("runtime", module_name, class_name))
        if (module_name, class_name) in self.runtime:
            return self.runtime[module_name, class_name]
        return BaseModel.load_class_from_runtime(module_name, class_name)

    def load(self, *args, **kwargs):
        self.calls.append(("load", args, kwargs))
        return self.stored


class StoredRecord:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def load_class(self, *args):
        assert args == ()
        self.calls += 1
        return self.result


class DumpingModel:
    """A model record class whose `dump_models` records its calls and fills `dumped`."""

    def __init__(self, events):
        self.events = events

    def dump_models(self, *args, **kwargs):
        self.events.append(("dump_models", args, kwargs))
        document_class, dumped, _ = args
        dumped[document_class.__name__] = "record of " + document_class.__name__
        return "ignored"


def record(module_name, class_name, field_params, list_params=None, description="d"):
    values = dict(field_name="f", module_name=module_name, class_name=class_name,
                  field_params=field_params, description=description)
    if list_params is not None:
        values["list_params"] = list_params
    return DataField(**values)


def params_of(field):
    return DataField._get_params_from_field(field)


def same_field(rebuilt, original):
    """Same type and parameters, in order; a rebuilt field is always given a description first."""
    assert type(rebuilt) is type(original)
    got, want = dict(vars(rebuilt)), dict(vars(original))
    if isinstance(want.get("field"), BaseField):
        same_field(got.pop("field"), want.pop("field"))
    if list(got)[:1] == ["description"] and list(want)[:1] != ["description"]:
        want = {"description": want.pop("description", ""), **want}
    assert list(got.items()) == list(want.items())


# ---- the method table ----


LOAD_FIELD_CLASS_DOC = """Get class of field EmbeddedDocumentField or ExternalField

        Args:
            class_name: Class Name
            module_name: Module Name
            data_model: document model

        Returns
            Document class
        """


def test_method_table():
    body = vars(DataField)
    names = ["_get_param_from_value", "_get_params_from_field", "dump_field", "load_field_class",
             "load_field"]
    assert [n for n in body if n in names or n == "list_params"] == ["list_params", *names]
    expected = {
        "_get_param_from_value": (["cls", "value"], {}, None),
        "_get_params_from_field": (["cls", "field_object"], {"field_object": BaseField}, None),
        "dump_field": (["cls", "field_name", "field_object", "domain_name", "data_model", "dumped"],
                       {"field_name": str, "field_object": BaseField, "domain_name": str,
                        "dumped": dict}, None),
        "load_field_class": (["cls", "data_model", "module_name", "class_name"],
                             {"data_model": BaseModel, "module_name": str, "class_name": str},
                             LOAD_FIELD_CLASS_DOC),
        "load_field": (["self", "data_model"], {"data_model": BaseModel}, None),
    }
    for name, (params, annotations, doc) in expected.items():
        entry = body[name]
        function = entry if name == "load_field" else entry.__func__
        assert isinstance(entry, classmethod) is (name != "load_field")
        assert function.__qualname__ == f"DataField.{name}"
        assert list(function.__annotations__.items()) == list(annotations.items())
        assert function.__doc__ == doc
        assert function.__defaults__ is None
        assert list(inspect.signature(function).parameters) == params


# ---- parameter capture ----


def test_capture_keeps_dir_order_and_drops_none():
    field = Probe(names=["zeta", "description", "required", "default"],
                  zeta=1, description="t", required=True, default=None)
    params = params_of(field)
    assert list(params.items()) == [("zeta", 1), ("description", "t"), ("required", True)]
    assert type(params) is dict


def test_names_of_the_class_are_never_captured():
    field = WithClassNames(names=["limit", "helper", "computed", "kept"], kept="yes")
    field.__dict__.update(limit=10, helper="shadowed")
    assert params_of(field) == {"kept": "yes"}


def test_class_is_read_through_dunder_class():
    class Decoy:
        hidden = True

    class Disguised(Probe):
        @property
        def __class__(self):
            return Decoy

    assert params_of(Disguised(hidden=1, shown=2)) == {"shown": 2}


class HookedMeta(type):
    def __getattr__(cls, name):
        if name == "strict":
            raise LookupError("class lookup failed")
        raise AttributeError(name)


class PropertyMeta(type):
    @property
    def strict(cls):
        raise LookupError("class lookup failed")


@pytest.mark.parametrize("Meta", [HookedMeta, PropertyMeta])
def test_class_lookup_errors_other_than_attribute_error_end_the_capture(Meta):
    class Guarded(Probe, metaclass=Meta):
        pass

    assert params_of(Guarded(loose=1)) == {"loose": 1}
    with pytest.raises(LookupError, match="class lookup failed"):
        params_of(Guarded(loose=1, strict=2))


@pytest.mark.parametrize("runtime, expected", [
    (True, {"a": 1}),
    (False, {"a": 1, "sample": "s"}),
])
def test_sample_is_dropped_only_for_runtime_fields(runtime, expected):
    field = CountingRuntime(a=1, sample="s", b=None, _hidden=2)
    field.__dict__["_is_runtime"] = runtime
    assert params_of(field) == expected
    # `runtime` is read once for every name that reaches the test, here "a" and "sample".
    assert field.__dict__["_runtime_reads"] == 2


def test_runtime_is_not_read_when_no_name_reaches_it():
    assert params_of(NoRuntime(names=[])) == {}
    assert params_of(NoRuntime(a=None)) == {}
    with pytest.raises(AttributeError, match="runtime"):
        params_of(NoRuntime(a=1))


def plain_function():
    pass


class CallMe:
    def __call__(self):
        pass


@pytest.mark.parametrize("value, kept", [
    (plain_function, False),
    (lambda: None, False),
    (len, False),
    (CallMe().__call__, False),
    (CallMe(), False),
    (str, False),
    (NotAField, False),
    (StringField, True),
    (ListField, True),
    (Item, True),
    (CallMe, False),
    (42, True),
])
def test_callables_are_behaviour_unless_record_or_field_classes(value, kept):
    params = params_of(Probe(value=value))
    assert params == ({"value": value} if kept else {})
    if kept:
        assert params["value"] is value


def test_underscore_names_are_never_read():
    field = Raising(names=["_private", "__class__", "ok", "a_b", "\u00e9t\u00e9"],
                    ok=1, a_b=2, **{"\u00e9t\u00e9": 3})
    assert params_of(field) == {"ok": 1, "a_b": 2, "\u00e9t\u00e9": 3}
    with pytest.raises(AttributeError):  # the empty name does not begin with "_": it is read
        params_of(Raising(names=[""]))


def test_a_failing_read_ends_the_capture_even_for_a_class_name():
    with pytest.raises(RuntimeError, match="broken read"):
        params_of(Raising(names=["broken"]))
    with pytest.raises(AttributeError):
        params_of(Probe(names=["missing"]))


@pytest.mark.parametrize("names, error", [
    ([5], AttributeError),          # int has no startswith
    ([b"raw"], TypeError),          # bytes.startswith("_") refuses a text
    (["broken", 5], AttributeError),  # the list is built before "broken" is read
])
def test_names_that_are_not_texts_fail_like_startswith(names, error):
    with pytest.raises(error):
        params_of(Raising(names=names))


def test_dir_failures_pass_through():
    class NoDir(Probe):
        def __dir__(self):
            raise OSError("no listing")

    with pytest.raises(OSError, match="no listing"):
        params_of(NoDir())


# ---- value conversion ----


doc = Item()
runtime_list = ListRuntime([1, 2])
three = (doc, 1, 2)
mapping = {"doc": doc}
a_set = {1, 2}


@pytest.mark.parametrize("value, expected", [
    (Shown(), ["shown", ...]),              # display data, not converted further
    (DocList(), ["shown", ...]),            # an engine record that is a list: first row wins
    ([Shown(), Shown()], [["shown", ...], ["shown", ...]]),
    ([[Shown()], 1], [[["shown", ...]], 1]),
    (Items([1, [Shown()]]), [1, [["shown", ...]]]),
    (("a", runtime_list), ("a", None)),
    ((Shown(), runtime_list), (["shown", ...], None)),
    ((Shown(), [Shown()]), (["shown", ...], [["shown", ...]])),
    (Pair((1, 2)), (1, 2)),
])
def test_conversion_builds_new_plain_values(value, expected):
    def normalise(v):
        # The marker Item inside display data stays the object that get_display_data made.
        if isinstance(v, list) and v[:1] == ["shown"]:
            assert isinstance(v[1], Item)
            return ["shown", ...]
        if isinstance(v, list):
            assert type(v) is list
            return [normalise(x) for x in v]
        if isinstance(v, tuple):
            assert type(v) is tuple
            return tuple(normalise(x) for x in v)
        return v

    result = DataField._get_param_from_value(value)
    assert normalise(result) == expected
    assert result is not value


@pytest.mark.parametrize("value", [
    three, mapping, a_set, (1,), (), "text", 3, True, None, StringField, StringField(),
    LyingPair((1, [Shown()])),
])
def test_other_values_are_returned_as_they_are(value):
    assert DataField._get_param_from_value(value) is value


def test_conversion_goes_through_cls_element_zero_first():
    seen = []

    class Tracing(DataField):
        @classmethod
        def _get_param_from_value(cls, value):
            seen.append(value)
            return super()._get_param_from_value(value)

    assert Tracing._get_param_from_value((["a"], ("b", "c"))) == (["a"], ("b", "c"))
    assert seen == [(["a"], ("b", "c")), ["a"], "a", ("b", "c"), "b", "c"]


def test_engine_names_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(model, "ListRuntime", list)
    assert DataField._get_param_from_value(("a", [1])) == ("a", None)
    monkeypatch.setattr(model, "Base", str)
    shown = Shown()
    assert DataField._get_param_from_value(shown) is shown
    with pytest.raises(AttributeError, match="get_display_data"):
        DataField._get_param_from_value("text")
    monkeypatch.setattr(model, "BaseField", NotAField)
    assert params_of(Probe(kept=StringField, also=NotAField)) == {"also": NotAField}


def test_self_containing_values_end_in_recursion_error():
    proc = run_python("""
        from orna_models.model import DataField
        looped = []
        looped.append(looped)
        paired = ([], 1)
        paired[0].append(paired)
        for value in (looped, paired):
            try:
                DataField._get_param_from_value(value)
            except RecursionError:
                print("recursion error")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["recursion", "error"] * 2


# ---- field dump ----


class RecordingField(DataField):
    """Records the keywords that the dump passes to the record class."""

    made = []

    def __init__(self, **values):
        type(self).made.append(list(values))
        super().__init__(**values)


@pytest.fixture
def made():
    RecordingField.made = []
    return RecordingField.made


@pytest.mark.parametrize("field", [
    StringField(),
    StringField(description=None, required=True),
    Probe(names=[]),
])
def test_plain_field_record(made, field):
    rec = RecordingField.dump_field("name", field, None, None, None)
    assert type(rec) is RecordingField
    assert made == [["field_name", "module_name", "class_name", "description", "field_params"]]
    assert (rec.field_name, rec.module_name, rec.class_name, rec.description) == (
        "name", type(field).__module__, type(field).__name__, "")
    params = params_of(field)
    params.pop("description", None)
    assert rec.field_params == pickle.dumps(params)
    assert rec.list_params is None


def test_description_is_taken_out_of_the_parameters():
    field = StringField(description="Text", required=True)
    rec = DataField.dump_field("name", field, "dom", None, {})
    assert rec.description == "Text"
    assert pickle.loads(rec.field_params) == {"required": True}


def test_list_field_record(made):
    field = ListField(StringField(description="item", required=True), description="L",
                      default=["x"])
    rec = RecordingField.dump_field("tags", field, None, None, None)
    assert made == [["field_name", "module_name", "class_name", "field_params", "description",
                     "list_params"]]
    assert (rec.module_name, rec.class_name, rec.description) == ("orna_engine", "ListField", "L")
    assert pickle.loads(rec.field_params) == {"description": "item", "required": True}
    list_params = pickle.loads(rec.list_params)
    assert list(list_params.items()) == [
        ("field_class", {"module": "orna_fields", "class": "StringField"}), ("default", ["x"])]
    assert list(list_params["field_class"]) == ["module", "class"]


def test_list_field_inside_a_list_field_keeps_its_item_as_captured():
    inner_list = ListField(StringField(description="leaf"), description="inner")
    rec = DataField.dump_field("grid", ListField(inner_list), None, None, None)
    params = pickle.loads(rec.field_params)
    assert params["field_class"] is StringField
    same_field(params["field"], StringField(description="leaf"))
    assert params["description"] == "inner"
    # The safe decoder reads such entries back: a field class and a field object.
    del params["description"]
    rebuilt = record("orna_fields", "BaseField", pickle.dumps(params)).load_field(None)
    assert rebuilt.field_class is StringField
    same_field(rebuilt.field, StringField(description="leaf"))


def test_list_field_without_item_fails_with_key_error():
    with pytest.raises(KeyError, match="field_class"):
        DataField.dump_field("bare", ListField(), None, None, None)


def test_list_field_class_is_a_module_global(monkeypatch):
    monkeypatch.setattr(model, "ListField", Probe)
    rec = DataField.dump_field("p", Probe(field=StringField(description="i"), field_class=StringField),
                               None, None, None)
    assert pickle.loads(rec.field_params) == {"description": "i"}
    assert rec.list_params is not None


def test_held_document_class_is_referenced_and_dumped_first(monkeypatch):
    events = []
    real_dumps = pickle.dumps

    def recording_dumps(value):
        events.append(("dumps",))
        return real_dumps(value)

    monkeypatch.setattr(model, "pickle", types.SimpleNamespace(dumps=recording_dumps))
    dumped = {}
    data_model = DumpingModel(events)
    rec = DataField.dump_field("item", EmbeddedDocumentField(document_type=Item, description="E"),
                               "dom", data_model, dumped)
    assert events == [("dump_models", (Item, dumped, "dom"), {}), ("dumps",)]
    assert dumped == {"Item": "record of Item"}
    assert pickle.loads(rec.field_params) == {"document_type": {"module": __name__, "class": "Item"}}


def test_document_type_keeps_its_position():
    field = Probe(document_type="old", x=1, document_type_class=Item)
    rec = DataField.dump_field("p", field, "dom", DumpingModel([]), {})
    assert list(pickle.loads(rec.field_params).items()) == [
        ("document_type", {"module": __name__, "class": "Item"}), ("x", 1)]


def test_list_item_holding_a_document_class():
    events, dumped = [], {}
    field = ListField(EmbeddedDocumentField(document_type=Item), document_type_class=Item)
    rec = DataField.dump_field("items", field, "dom", DumpingModel(events), dumped)
    assert [e[1] for e in events] == [(Item, dumped, "dom")]
    assert pickle.loads(rec.field_params) == {
        "document_type": {"module": __name__, "class": "Item"}}
    assert pickle.loads(rec.list_params)["document_type_class"] is Item


def test_nested_records_stay_when_serialising_fails():
    dumped = {}
    field = Probe(document_type_class=Item, default=[(n for n in ())])
    with pytest.raises(TypeError, match="cannot pickle 'generator' object"):
        DataField.dump_field("p", field, "dom", DumpingModel([]), dumped)
    assert dumped == {"Item": "record of Item"}


def test_a_subclass_step_changes_the_dump():
    class Upper(DataField):
        @classmethod
        def _get_param_from_value(cls, value):
            return value.upper() if isinstance(value, str) else super()._get_param_from_value(value)

    rec = Upper.dump_field("t", ListField(StringField(description="item", sample="s"),
                                          description="list"), None, None, None)
    assert type(rec) is Upper
    assert rec.description == "LIST"
    assert pickle.loads(rec.field_params) == {"description": "ITEM", "sample": "S"}


# ---- field rebuilding ----


@pytest.fixture
def built():
    Recorder.built = []
    return Recorder.built


def test_plain_field_is_rebuilt_with_description_first(built):
    rec = record(__name__, "Recorder", pickle.dumps({"required": True, "sample": "s"}),
                 description="T")
    field = rec.load_field(FakeModel())
    assert type(field) is Recorder
    assert built == [[("description", "T"), ("required", True), ("sample", "s")]]


@pytest.mark.parametrize("description", ["", None])
def test_empty_parameters_and_description_are_passed(built, description):
    record(__name__, "Recorder", pickle.dumps({}), description=description).load_field(None)
    assert built == [[("description", description)]]


@pytest.mark.parametrize("list_params", [None, bytearray(pickle.dumps({"field_class": 1}))])
def test_only_bytes_make_a_list_record(list_params):
    rec = record("orna_engine", "ListField", pickle.dumps({"default": []}), list_params)
    field = rec.load_field(FakeModel())
    assert vars(field) == {"field": None, "field_class": None, "description": "d", "default": []}


@pytest.mark.parametrize("field_params, list_params, error, message", [
    (b"", None, EOFError, "Ran out of input"),
    (pickle.dumps({}), b"", EOFError, "Ran out of input"),
    (None, None, TypeError, "a bytes-like object is required, not 'NoneType'"),
    (b"\x80\x04not a pickle", None, pickle.UnpicklingError, "invalid load key"),
])
def test_undecodable_parameters(field_params, list_params, error, message):
    rec = record("orna_fields", "StringField", field_params, list_params)
    with pytest.raises(error, match=message):
        rec.load_field(FakeModel())


def test_record_attributes_are_read_in_order():
    reads = []

    class Watched(DataField):
        def __getattribute__(self, name):
            if name in type(self)._fields:
                reads.append(name)
            return super().__getattribute__(name)

    plain = Watched(field_name="f", module_name="orna_fields", class_name="StringField",
                    field_params=pickle.dumps({}), description="d")
    plain.load_field(None)
    assert reads == ["module_name", "class_name", "field_params", "list_params", "description"]
    reads.clear()
    listed = DataField.dump_field("l", ListField(StringField()), None, None, None)
    Watched(**listed._data).load_field(FakeModel())
    assert reads == ["module_name", "class_name", "field_params", "list_params", "list_params",
                     "description"]


def roundtrip(field, data_model=None):
    return DataField.dump_field("f", field, "dom", DumpingModel([]), {}).load_field(
        data_model or FakeModel())


@pytest.mark.parametrize("field", [
    StringField(description="T", required=True, sample="s", choices=["s", "t"]),
    StringField(),
    ByteField(description="bytes"),
    ListField(StringField(description="item"), description="L", default=["a"]),
    StringField(default=Colour.RED, choices=[Colour.RED]),
    StringField(default={
        "set": {1, 2}, "frozen": frozenset([3]), "raw": bytearray(b"ab"), "z": complex(1, 2),
        "day": datetime.date(2024, 1, 2), "at": datetime.time(3, 4),
        "when": datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone.utc),
        "zone": datetime.timezone(datetime.timedelta(hours=2)),
        "span": datetime.timedelta(days=1), "money": decimal.Decimal("1.10"),
        "id": uuid.UUID(int=7), "ordered": collections.OrderedDict(b=1, a=2),
        "tuple": (1, 2, 3),
    }),
])
def test_dumped_records_of_the_stand_in_fields_load_back(field):
    same_field(roundtrip(field), field)


def test_list_item_class_comes_from_its_module():
    data_model = FakeModel()
    field = roundtrip(ListField(StringField(description="item"), description="L"), data_model)
    assert data_model.calls == [("runtime", "orna_fields", "StringField")]
    assert vars(field)["description"] == "L"


@pytest.mark.parametrize("module_name, class_name, shown", [
    ("no_such_module_anywhere", "StringField", "no_such_module_anywhere-StringField"),
    ("orna_fields", "NoSuchField", "orna_fields-NoSuchField"),
    ("", "StringField", "-StringField"),
    (None, "StringField", "None-StringField"),
])
def test_missing_list_item_class(module_name, class_name, shown):
    rec = record("orna_engine", "ListField", pickle.dumps({}),
                 pickle.dumps({"field_class": {"module": module_name, "class": class_name}}))
    with pytest.raises(ValueError) as caught:
        rec.load_field(FakeModel())
    assert str(caught.value) == f"List item class {shown} not found"


def test_false_list_item_class_is_a_miss():
    rec = record("orna_engine", "ListField", pickle.dumps({}),
                 pickle.dumps({"field_class": {"module": "m", "class": "C"}}))
    with pytest.raises(ValueError, match="^List item class m-C not found$"):
        rec.load_field(FakeModel(runtime={("m", "C"): 0}))


def document_record(module_name="nowhere.at.all", class_name="Item"):
    return record("orna_engine", "EmbeddedDocumentField", pickle.dumps(
        {"document_type": {"module": module_name, "class": class_name, "extra": 1}}))


def test_held_class_from_the_library_imports_nothing():
    data_model = FakeModel(library={("dom", "Item"): Item})
    field = document_record().load_field(data_model)
    assert field.document_type_class is Item
    assert data_model.calls == [("library", "dom", "Item")]


def test_held_class_from_its_module():
    data_model = FakeModel(library={("dom", "Item"): 0})
    field = document_record(__name__).load_field(data_model)
    assert field.document_type_class is Item
    assert data_model.calls == [("library", "dom", "Item"), ("runtime", __name__, "Item")]


def test_held_class_from_a_stored_record():
    stored = StoredRecord(Item)
    data_model = FakeModel(library={("dom", "Item"): []}, runtime={("nowhere.at.all", "Item"): ""},
                           stored=stored)
    field = document_record().load_field(data_model)
    assert field.document_type_class is Item
    assert data_model.calls[-1] == ("load", (), {"domain_name": "dom", "model_name": "Item"})
    assert stored.calls == 1


def test_held_class_through_the_real_lookups(library, store):
    BaseModel.cache_model("dom", "Item", Item)
    field = document_record().load_field(BaseModel(domain_name="dom"))
    assert field.document_type_class is Item
    with pytest.raises(ValueError, match="^Document class other-nowhere.at.all-Item not found$"):
        document_record().load_field(BaseModel(domain_name="other"))


@pytest.mark.parametrize("stored", [None, 0, StoredRecord(None), StoredRecord("")])
def test_held_class_found_nowhere(stored):
    class Changing(FakeModel):
        reads = 0

        @property
        def domain_name(self):
            type(self).reads += 1
            return f"d{self.reads}"

        @domain_name.setter
        def domain_name(self, value):
            pass

    with pytest.raises(ValueError) as caught:
        DataField.load_field_class(Changing(stored=stored), "mod", "Missing")
    # One read for the library, one for the load, one for the message.
    assert str(caught.value) == "Document class d3-mod-Missing not found"


def test_message_formats_none():
    with pytest.raises(ValueError, match="^Document class None-None-Missing not found$"):
        DataField.load_field_class(FakeModel(domain=None), None, "Missing")


def test_list_item_holding_a_document_class_resolves_it_first():
    data_model = FakeModel(library={("dom", "Item"): Item})
    field = roundtrip(ListField(EmbeddedDocumentField(document_type=Item)), data_model)
    assert field.field.document_type_class is Item
    assert data_model.calls == [("library", "dom", "Item"),
                                ("runtime", "orna_engine", "EmbeddedDocumentField")]
    rec = record("orna_engine", "ListField", document_record().field_params,
                 pickle.dumps({"field_class": {"module": "gone", "class": "Gone"}}))
    with pytest.raises(ValueError, match="^Document class dom-nowhere.at.all-Item not found$"):
        rec.load_field(FakeModel())


def test_load_field_class_is_reached_through_the_record():
    class Fixed(DataField):
        def load_field_class(self, data_model, module_name, class_name):
            return ("fixed", module_name, class_name)

    rec = Fixed(**document_record()._data)
    assert rec.load_field(None).document_type_class == ("fixed", "nowhere.at.all", "Item")


def python_error(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error)
    raise AssertionError("the call did not fail")


@pytest.mark.parametrize("params", [
    {"description": "again"},
    {"x": 1, 2: "two"},
    [1],
])
def test_keyword_errors_match_the_interpreter(built, params):
    expected = python_error(lambda: Recorder(description="d", **params))
    built.clear()
    rec = record(__name__, "Recorder", pickle.dumps(params))
    assert python_error(lambda: rec.load_field(None)) == expected
    assert built == []


@pytest.mark.parametrize("params", [BadKeys(), BadItem()])
def test_parameters_that_are_a_document_object_are_refused(built, params):
    # The dump stores a document's display data, never the document: no parameters are one.
    rec = record(__name__, "Recorder", pickle.dumps(params))
    with pytest.raises(pickle.UnpicklingError, match=f"'{__name__}.{type(params).__name__}' makes an object"):
        rec.load_field(None)
    assert built == []


@pytest.mark.parametrize("list_params", [{"description": "again"}, {"field": "again"}])
def test_list_keyword_given_twice(list_params):
    list_params = {"field_class": {"module": "orna_fields", "class": "StringField"}, **list_params}
    key = next(k for k in list_params if k != "field_class")
    rec = record("orna_engine", "ListField", pickle.dumps({}), pickle.dumps(list_params))
    with pytest.raises(TypeError) as caught:
        rec.load_field(FakeModel())
    assert str(caught.value) == (
        f"orna_engine.ListField() got multiple values for keyword argument '{key}'")


def test_item_field_gets_its_parameters_alone():
    Recorder.built = []
    rec = record("orna_engine", "ListField", pickle.dumps({"description": "item"}),
                 pickle.dumps({"field_class": {"module": __name__, "class": "Recorder"}}))
    rec.load_field(FakeModel())
    assert Recorder.built == [[("description", "item")]]


def test_cyclic_records_end_in_recursion_error():
    proc = run_python("""
        import pickle
        from orna_models.model import DataField

        params = pickle.dumps({"document_type": {"module": "nowhere", "class": "A"}})
        field = DataField(field_name="a", module_name="orna_engine",
                          class_name="EmbeddedDocumentField", field_params=params, description="")

        class Stored:
            def load_class(self):
                return field.load_field(Model())

        class Model:
            domain_name = "dom"
            def load_class_from_library(self, d, c): return None
            def load_class_from_runtime(self, m, c): return None
            def load(self, **kw): return Stored()

        try:
            field.load_field(Model())
        except RecursionError:
            print("recursion error")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "recursion error"


# ---- safety of rebuilding ----


def os_system(command):
    return b"cos\nsystem\n(" + pickle.dumps(command, 0)[:-1] + b"tR."


STDLIB = "is a standard-library module"


@pytest.mark.parametrize("payload, message", [
    (lambda path: os_system(f"touch {path}"), f"global 'os.system' is forbidden: 'os' {STDLIB}"),
    (lambda path: pickle.dumps(Touch(path)), "global 'builtins.eval' is forbidden"),
    (lambda path: pickle.dumps({"x": [Touch(path)]}), "global 'builtins.eval' is forbidden"),
    (lambda path: pickle.dumps(os.system),
     f"global '{os.system.__module__}.system' is forbidden: '{os.system.__module__}' {STDLIB}"),
    (lambda path: pickle.dumps(getattr), "global 'builtins.getattr' is forbidden"),
    (lambda path: b"\x80\x04c__main__\nNotThere\n.",
     "global '__main__.NotThere' is forbidden: '__main__' is a program's __main__"),
])
@pytest.mark.parametrize("where", ["field_params", "list_params"])
def test_pickles_naming_other_globals_are_refused(tmp_path, payload, message, where):
    path = tmp_path / "created"
    evil = payload(str(path))
    rec = (record("orna_fields", "StringField", evil) if where == "field_params"
           else record("orna_engine", "ListField", pickle.dumps({}), evil))
    with pytest.raises(pickle.UnpicklingError) as caught:
        rec.load_field(FakeModel())
    assert str(caught.value) == message
    assert not path.exists()


@pytest.mark.parametrize("module_name, name", [
    (__name__, "NotAField"),       # a class of no admitted kind
    (__name__, "plain_function"),  # not a class
    ("orna_fields", "copy"),       # a module
    ("builtins", "dict.fromkeys"),
    ("datetime", "sys"),
])
def test_only_admitted_classes_resolve(module_name, name):
    rec = record("orna_fields", "StringField",
                 b"\x80\x04\x8c" + bytes([len(module_name)]) + module_name.encode()
                 + b"\x8c" + bytes([len(name)]) + name.encode() + b"\x93.")
    with pytest.raises(pickle.UnpicklingError, match=f"^global '{module_name}.{name}' is forbidden$"):
        rec.load_field(None)


def test_refused_standard_library_modules_are_not_imported():
    proc = run_python("""
        import pickle, sys
        from orna_models.model import DataField
        assert "antigravity" not in sys.modules and "this" not in sys.modules
        for module in ("antigravity", "this"):
            rec = DataField(field_name="f", module_name="orna_fields", class_name="StringField",
                            field_params=b"c" + module.encode() + b"\\nx\\n.", description="")
            try:
                rec.load_field(None)
            except pickle.UnpicklingError as error:
                print(error)
        print("antigravity" in sys.modules, "this" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "global 'antigravity.x' is forbidden: 'antigravity' is a standard-library module",
        "global 'this.x' is forbidden: 'this' is a standard-library module", "False False"]


@pytest.mark.parametrize("module_name, class_name", [
    ("orna_engine", "Base"),
    ("collections", "OrderedDict"),
    (__name__, "NotAField"),
])
def test_records_naming_other_than_field_classes_are_refused(module_name, class_name):
    rec = record(module_name, class_name, pickle.dumps({}))
    with pytest.raises(TypeError, match=(
            f"^DataField refuses to build {module_name}.{class_name}: not a field class$")):
        rec.load_field(None)
    item = record("orna_engine", "ListField", pickle.dumps({}), pickle.dumps(
        {"field_class": {"module": module_name, "class": class_name}}))
    with pytest.raises(TypeError, match="not a field class"):
        item.load_field(FakeModel())


def test_decoding_raises_the_module_pickles_error_and_uses_no_unpickler(monkeypatch):
    # The decoder is the extension's own: the host's Unpickler is never consulted.
    monkeypatch.setattr(model, "pickle", types.SimpleNamespace(UnpicklingError=LookupError))
    rec = record("orna_fields", "StringField", pickle.dumps({"default": Colour.RED}))
    assert rec.load_field(None).default is Colour.RED
    with pytest.raises(LookupError, match="global 'builtins.eval' is forbidden"):
        record("orna_fields", "StringField", pickle.dumps(Touch("/nonexistent"))).load_field(None)


def test_a_refusal_raised_while_decoding_is_raised_once_with_its_own_cause():
    data = pickle.dumps({"default": Refusing.RED})
    assert data.count(b"red") == 1
    with pytest.raises(pickle.UnpicklingError) as caught:
        record("orna_fields", "StringField", data.replace(b"red", b"gst")).load_field(None)
    assert str(caught.value) == "no colour 'gst'"  # not wrapped in a refusal of its own
    assert type(caught.value.__cause__) is KeyError
    with pytest.raises(pickle.UnpicklingError, match=r"invalid member of an enum class \(ValueError: 'gst' is not"):
        record("orna_fields", "StringField", pickle.dumps({"default": Colour.RED}).replace(b"red", b"gst")
               ).load_field(None)
