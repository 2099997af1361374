"""Wrong arguments for every public method: a host exception that says what went wrong.

Every case must raise the expected exception with a message that names the offending value or
attribute, and must leave the class library and the stored records as they were.
"""

import copy
import inspect
import os
import pickle
import types

import pytest

from conftest import run_python
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, RamEngine
from orna_fields import StringField
from orna_models.model import BaseModel, DataField, DataModel

DOMAIN = "bad"


class Leaf(EmbeddedDocument):
    label = StringField(description="Leaf label")


class Root(Document):
    title = StringField(description="Title")
    leaf = EmbeddedDocumentField(document_type=Leaf)


class Bare:
    """A plain class: no sample, no fields."""


class Attributes:
    """An object with a parameter but without the field protocol's `runtime`."""

    def __init__(self):
        self.colour = "red"


class Listing:
    """An object whose own `__dir__` gives what the test asks for."""

    def __init__(self, names):
        self.names = names

    def __dir__(self):
        return self.names


class Undisplayable(EmbeddedDocument):
    def get_display_data(self):
        raise RuntimeError("display data unavailable")


class Unsized(tuple):
    def __len__(self):
        raise RuntimeError("length unavailable")


class Unreadable:
    """A sample or record whose settings cannot be read (other than by an attribute error)."""

    @property
    def _description(self):
        raise RuntimeError("setting unreadable")

    _table_name = _description
    domain_name = _description


def field_record(**fields):
    values = dict(
        field_name="f", module_name="orna_fields", class_name="StringField", description="d",
        field_params=pickle.dumps({}),
    )
    values.update(fields)
    return DataField(**values)


def model_record(**fields):
    values = dict(
        domain_name=DOMAIN, model_name="Rebuilt", parent_module="orna_engine",
        parent_class="Document", field_list=[],
    )
    values.update(fields)
    return DataModel(**values)


def load(record_fields):
    """Rebuilds a field record made of `record_fields` for a model record of DOMAIN."""
    return field_record(**record_fields).load_field(model_record())


def reference(module, name):
    return {"module": module, "class": name}


def params(**values):
    return pickle.dumps(values)


STRING_FIELD = reference("orna_fields", "StringField")


@pytest.fixture
def unchanged(library, store):
    """Library entries and stored records that no failing call may touch."""
    BaseModel.cache_model(DOMAIN, "Root", Root)
    BaseModel.cache_model(DOMAIN, "Leaf", Leaf)
    DataModel.upsert_models(Root, None, DOMAIN)
    before = dict(library), copy.deepcopy(RamEngine._collections)
    yield
    assert (dict(library), RamEngine._collections) == before


# ---- argument binding, the same for every method ----

PUBLIC = [
    (BaseModel, ["cache_model", "get_class", "load_class_from_library", "load_class_from_runtime"]),
    (
        DataField,
        ["_get_param_from_value", "_get_params_from_field", "dump_field", "load_field_class"],
    ),
    (DataModel, ["get_document_meta", "get_embedded_meta", "dump_models", "upsert_models"]),
]
INSTANCE = [
    (lambda: BaseModel(domain_name=DOMAIN, model_name="m"), "load_class"),
    (field_record, "load_field"),
    (model_record, "load_embedded_meta"),
    (model_record, "load_document_meta"),
    (model_record, "load_class"),
]
BOUND = [(lambda owner=owner: owner, name) for owner, names in PUBLIC for name in names] + INSTANCE


def binding_cases():
    for owner, name in BOUND:
        method = getattr(owner(), name)
        qualname = method.__func__.__qualname__
        parameters = list(inspect.signature(method).parameters.values())
        required = [p for p in parameters if p.default is inspect.Parameter.empty]
        yield pytest.param(
            owner, name, (), {"bogus": 1},
            f"{qualname}() got an unexpected keyword argument 'bogus'",
            id=f"{qualname}: unknown keyword",
        )
        yield pytest.param(
            owner, name, tuple(range(len(parameters) + 1)), {}, f"{qualname}() takes",
            id=f"{qualname}: too many",
        )
        if required:
            yield pytest.param(
                owner, name, (), {}, f"{qualname}() missing {len(required)} required positional",
                id=f"{qualname}: missing",
            )
            yield pytest.param(
                owner, name, (1,) + (0,) * (len(required) - 1), {required[0].name: 1},
                f"{qualname}() got multiple values for argument '{required[0].name}'",
                id=f"{qualname}: twice",
            )


@pytest.mark.parametrize("owner, name, args, kwargs, fragment", list(binding_cases()))
def test_argument_binding(unchanged, owner, name, args, kwargs, fragment):
    method = getattr(owner(), name)
    with pytest.raises(TypeError) as caught:
        method(*args, **kwargs)
    assert fragment in str(caught.value)


# ---- wrong values, method by method ----

ghost = reference("no_such_module_xyz", "Ghost")

CASES = [
    # BaseModel: the library key, the module to import, the class to look through.
    ("cache_model: unhashable domain", lambda: BaseModel.cache_model([], "m", Root),
     TypeError, "unhashable type: 'list'"),
    ("cache_model: on an object without a library", lambda: BaseModel.cache_model.__func__(
        Bare, DOMAIN, "m", Root), AttributeError, "'Bare' has no attribute '_model_library'"),
    ("get_class: unhashable model name", lambda: BaseModel.get_class(DOMAIN, {}),
     TypeError, "unhashable type: 'dict'"),
    ("get_class: number as model name", lambda: BaseModel.get_class(DOMAIN, 5, "orna_fields"),
     TypeError, "attribute name must be string, not 'int'"),
    ("get_class: None as the class", lambda: BaseModel.get_class.__func__(None, DOMAIN, "m"),
     AttributeError, "'NoneType' object has no attribute 'load_class_from_library'"),
    ("get_class: class without an engine load", lambda: BaseModel.get_class.__func__(
        Bare, DOMAIN, "m", no_cache=True), AttributeError, "'Bare' has no attribute 'load'"),
    ("load_class_from_library: unhashable", lambda: BaseModel.load_class_from_library(DOMAIN, []),
     TypeError, "unhashable type: 'list'"),
    ("load_class_from_library: no library", lambda: BaseModel.load_class_from_library.__func__(
        Bare, DOMAIN, "m"), AttributeError, "'Bare' has no attribute '_model_library'"),
    ("load_class_from_runtime: None as class name", lambda: BaseModel.load_class_from_runtime(
        "orna_fields", None), TypeError, "attribute name must be string, not 'NoneType'"),
    # DataField: value conversion and parameter capture.
    ("_get_param_from_value: failing display data", lambda: DataField._get_param_from_value(
        [1, (2, Undisplayable())]), RuntimeError, "display data unavailable"),
    ("_get_param_from_value: failing length", lambda: DataField._get_param_from_value(
        [Unsized((1, 2))]), RuntimeError, "length unavailable"),
    ("_get_params_from_field: no runtime", lambda: DataField._get_params_from_field(Attributes()),
     AttributeError, "'Attributes' object has no attribute 'runtime'"),
    ("_get_params_from_field: names that are no text", lambda: DataField._get_params_from_field(
        Listing([1])), AttributeError, "'int' object has no attribute 'startswith'"),
    ("_get_params_from_field: names that are no list", lambda: DataField._get_params_from_field(
        Listing(None)), TypeError, "'NoneType' object is not iterable"),
    ("_get_params_from_field: a listed name it lacks", lambda: DataField._get_params_from_field(
        Listing(["ghost"])), AttributeError, "'Listing' object has no attribute 'ghost'"),
    # DataField: the field dump.
    ("dump_field: list field without item field", lambda: DataField.dump_field(
        "f", ListField(), DOMAIN, DataModel, {}), KeyError, "field_class"),
    ("dump_field: None as data_model", lambda: DataField.dump_field(
        "leaf", Root.leaf, DOMAIN, None, {}),
     AttributeError, "'NoneType' object has no attribute 'dump_models'"),
    ("dump_field: None as domain of a held class", lambda: DataField.dump_field(
        "leaf", Root.leaf, None, DataModel, {}),
     ValueError, "Domain Name is mandatory for dumping model Leaf"),
    ("dump_field: number as dumped", lambda: DataField.dump_field(
        "leaf", Root.leaf, DOMAIN, DataModel, 5),
     TypeError, "argument of type 'int' is not iterable"),
    ("dump_field: unpicklable parameter", lambda: DataField.dump_field(
        "f", StringField(default=[lambda: 0]), DOMAIN, DataModel, {}),
     AttributeError, "Can't pickle local object"),
    # DataField: finding a held class.
    ("load_field_class: None as data_model", lambda: DataField.load_field_class(None, "m", "C"),
     AttributeError, "'NoneType' object has no attribute 'domain_name'"),
    ("load_field_class: data_model without lookups", lambda: DataField.load_field_class(
        types.SimpleNamespace(domain_name=DOMAIN), "m", "C"),
     AttributeError, "object has no attribute 'load_class_from_library'"),
    ("load_field_class: number as module", lambda: DataField.load_field_class(
        model_record(), 5, "C"), ValueError, "Document class bad-5-C not found"),
    ("load_field_class: number as class", lambda: DataField.load_field_class(
        model_record(), "no_such_module_xyz", 5),
     ValueError, "Document class bad-no_such_module_xyz-5 not found"),
    ("load_field_class: None as domain", lambda: DataField.load_field_class(
        model_record(domain_name=None), "no_such_module_xyz", "Ghost"),
     ValueError, "Document class None-no_such_module_xyz-Ghost not found"),
    # DataField: rebuilding a field from a record with fields missing or wrong.
    ("load_field: None as the record", lambda: DataField.load_field(None, model_record()),
     AttributeError, "'NoneType' object has no attribute 'module_name'"),
    ("load_field: module unset", lambda: load({"module_name": None}),
     ImportError, "DataField refuses to import module None for field 'f' of model bad/Rebuilt: "
     "a module name is text, not NoneType"),
    ("load_field: module of the standard library", lambda: load({"module_name": "os"}),
     ImportError, "DataField refuses to import module 'os' for field 'f' of model bad/Rebuilt: "
     "'os' is a standard-library module"),
    ("load_field: module missing", lambda: load({"module_name": "no_such_module_xyz"}),
     ModuleNotFoundError, "No module named 'no_such_module_xyz'"),
    ("load_field: class unset", lambda: load({"class_name": None}),
     TypeError, "attribute name must be string, not 'NoneType'"),
    ("load_field: class missing", lambda: load({"class_name": "NoField"}),
     AttributeError, "module 'orna_fields' has no attribute 'NoField'"),
    ("load_field: class that is no field", lambda: load(
        {"module_name": "orna_engine", "class_name": "Base"}),
     TypeError, "refuses to build orna_engine.Base: not a field class"),
    ("load_field: parameters unset", lambda: load({"field_params": None}),
     TypeError, "a bytes-like object is required, not 'NoneType'"),
    ("load_field: parameters as text", lambda: load({"field_params": "{}"}),
     TypeError, "a bytes-like object is required, not 'str'"),
    ("load_field: parameters empty", lambda: load({"field_params": b""}),
     EOFError, "Ran out of input"),
    ("load_field: parameters garbage", lambda: load({"field_params": b"\x13\x37 not a pickle"}),
     pickle.UnpicklingError, "invalid load key"),
    ("load_field: parameters a list", lambda: load({"field_params": pickle.dumps([1])}),
     TypeError, "orna_fields.StringField() argument after ** must be a mapping, not list"),
    ("load_field: parameters a number", lambda: load({"field_params": pickle.dumps(5)}),
     TypeError, "argument of type 'int' is not iterable"),
    ("load_field: parameter key no text", lambda: load({"field_params": pickle.dumps({1: 2})}),
     TypeError, "keywords must be strings"),
    ("load_field: description twice", lambda: load({"field_params": params(description="x")}),
     TypeError, "StringField() got multiple values for keyword argument 'description'"),
    ("load_field: forbidden global", lambda: load({"field_params": b"cos\nsystem\n."}),
     pickle.UnpicklingError, "global 'os.system' is forbidden"),
    ("load_field: forbidden builtin", lambda: load({"field_params": b"cbuiltins\neval\n."}),
     pickle.UnpicklingError, "global 'builtins.eval' is forbidden"),
    ("load_field: document type no reference", lambda: load({"field_params": params(
        document_type=5)}), TypeError, "'int' object is not subscriptable"),
    ("load_field: document reference without class", lambda: load({"field_params": params(
        document_type={"module": "m"})}), KeyError, "class"),
    ("load_field: document class nowhere", lambda: load({"field_params": params(
        document_type=ghost)}),
     ValueError, "Document class bad-no_such_module_xyz-Ghost not found"),
    ("load_field: data_model without a domain", lambda: field_record(
        field_params=params(document_type=ghost)).load_field(types.SimpleNamespace()),
     AttributeError, "object has no attribute 'domain_name'"),
    ("load_field: list parameters empty", lambda: load({"list_params": b""}),
     EOFError, "Ran out of input"),
    ("load_field: list parameters without item class", lambda: load({"list_params": params()}),
     KeyError, "field_class"),
    ("load_field: item class no reference", lambda: load({"list_params": params(field_class=5)}),
     TypeError, "'int' object is not subscriptable"),
    ("load_field: item class without module", lambda: load({"list_params": params(
        field_class=reference("", "Item"))}), ValueError, "List item class -Item not found"),
    ("load_field: item class that is no field", lambda: load({"list_params": params(
        field_class=reference("orna_engine", "Base"))}), TypeError,
     "refuses to build orna_engine.Base"),
    ("load_field: item class of the standard library", lambda: load({"list_params": params(
        field_class=reference("os", "getcwd"))}), ValueError, "List item class os-getcwd not found"),
    ("load_field: item field twice", lambda: load({
        "module_name": "orna_engine", "class_name": "ListField",
        "list_params": params(field_class=STRING_FIELD, field=1)}),
     TypeError, "ListField() got multiple values for keyword argument 'field'"),
    # DataModel: meta capture.
    ("get_document_meta: None", lambda: DataModel.get_document_meta(None),
     AttributeError, "'NoneType' object has no attribute 'get_collection_name'"),
    ("get_document_meta: number", lambda: DataModel.get_document_meta(5),
     AttributeError, "'int' object has no attribute 'get_collection_name'"),
    ("get_document_meta: unreadable setting", lambda: DataModel.get_document_meta(Unreadable()),
     RuntimeError, "setting unreadable"),
    ("get_embedded_meta: unreadable setting", lambda: DataModel.get_embedded_meta(Unreadable()),
     RuntimeError, "setting unreadable"),
    # DataModel: tree dump and persistence.
    ("dump_models: None", lambda: DataModel.dump_models(None, None, DOMAIN),
     AttributeError, "'NoneType' object has no attribute '__name__'"),
    ("dump_models: number", lambda: DataModel.dump_models(5, None, DOMAIN),
     AttributeError, "'int' object has no attribute '__name__'"),
    ("dump_models: a record, not its class", lambda: DataModel.dump_models(Root(), None, DOMAIN),
     AttributeError, "'Root' object has no attribute '__name__'"),
    ("dump_models: class without sample", lambda: DataModel.dump_models(Bare, None, DOMAIN),
     AttributeError, "type object 'Bare' has no attribute 'get_sample'"),
    ("dump_models: number as dumped", lambda: DataModel.dump_models(Root, 5, DOMAIN),
     TypeError, "argument of type 'int' is not iterable"),
    ("dump_models: list as dumped", lambda: DataModel.dump_models(Root, [], DOMAIN),
     TypeError, "list indices must be integers or slices, not str"),
    ("dump_models: None as domain", lambda: DataModel.dump_models(Leaf, None, None),
     ValueError, "Domain Name is mandatory for dumping model Leaf"),
    ("dump_models: empty bytes as domain", lambda: DataModel.dump_models(Leaf, None, b""),
     ValueError, "Domain Name is mandatory for dumping model Leaf"),
    ("upsert_models: None", lambda: DataModel.upsert_models(None, None, DOMAIN),
     AttributeError, "'NoneType' object has no attribute '__name__'"),
    ("upsert_models: no domain", lambda: DataModel.upsert_models(Leaf),
     ValueError, "Domain Name is mandatory for dumping model Leaf"),
    ("upsert_models: no record in dumped", lambda: DataModel.upsert_models(Root, {"X": 5}, DOMAIN),
     AttributeError, "'int' object has no attribute 'calculate_id'"),
    ("upsert_models: number as dumped", lambda: DataModel.upsert_models(Root, 5, DOMAIN),
     TypeError, "argument of type 'int' is not iterable"),
    # DataModel: rebuilding a class from a record with fields missing or wrong.
    ("load_embedded_meta: unreadable record", lambda: DataModel.load_embedded_meta(Unreadable()),
     RuntimeError, "setting unreadable"),
    ("load_document_meta: unreadable record", lambda: DataModel.load_document_meta(Unreadable()),
     RuntimeError, "setting unreadable"),
    ("load_class: None as the record", lambda: DataModel.load_class(None),
     AttributeError, "'NoneType' object has no attribute 'field_list'"),
    ("load_class: parent module unset", lambda: model_record(parent_module=None).load_class(),
     ImportError, "DataModel refuses to import module None for the parent class of model "
     "bad/Rebuilt: a module name is text, not NoneType"),
    ("load_class: parent module missing", lambda: model_record(
        parent_module="no_such_module_xyz").load_class(),
     ModuleNotFoundError, "No module named 'no_such_module_xyz'"),
    ("load_class: parent class unset", lambda: model_record(parent_class=None).load_class(),
     TypeError, "attribute name must be string, not 'NoneType'"),
    ("load_class: parent class missing", lambda: model_record(parent_class="Nope").load_class(),
     AttributeError, "module 'orna_engine' has no attribute 'Nope'"),
    ("load_class: parent that is no class", lambda: model_record(
        parent_module="orna_fields", parent_class="copy").load_class(),
     TypeError, "issubclass() arg 1 must be a class"),
    ("load_class: model name unset", lambda: model_record(model_name=None).load_class(),
     TypeError, "argument 1 must be str, not None"),
    ("load_class: field list unset", lambda: model_record(field_list=None).load_class(),
     TypeError, "'NoneType' object is not iterable"),
    ("load_class: field list of numbers", lambda: model_record(field_list=[5]).load_class(),
     AttributeError, "'int' object has no attribute 'load_field'"),
    ("load_class: broken field record", lambda: model_record(
        field_list=[field_record(field_params=None)]).load_class(),
     TypeError, "a bytes-like object is required, not 'NoneType'"),
    ("load_class: unhashable domain", lambda: model_record(domain_name=[]).load_class(),
     TypeError, "unhashable type: 'list'"),
]


@pytest.mark.parametrize(
    "call, error, fragment", [pytest.param(*case[1:], id=case[0]) for case in CASES]
)
def test_wrong_values(unchanged, call, error, fragment):
    with pytest.raises(error) as caught:
        call()
    assert fragment in str(caught.value)


# ---- parameter bytes cut short or scrambled ----


HOST_ERRORS = (
    pickle.UnpicklingError, EOFError, ValueError, KeyError, IndexError, TypeError,
    AttributeError, OverflowError, MemoryError, ImportError,
)


def make_list_record():
    field = ListField(
        EmbeddedDocumentField(document_type=Leaf, description="One leaf"),
        description="Leaves", default=[("a", 1)], choices={1, 2},
    )
    return DataField.dump_field("leaves", field, DOMAIN, DataModel, {})


@pytest.fixture
def list_record():
    return make_list_record()


def rebuild_with(record, name, data):
    values = {key: getattr(record, key) for key in ("field_name", "module_name", "class_name")}
    values.update(description=record.description, field_params=record.field_params)
    values["list_params"] = record.list_params
    values[name] = data
    return DataField(**values).load_field(model_record())


@pytest.mark.parametrize("name", ["field_params", "list_params"])
def test_truncated_parameters(unchanged, list_record, name):
    data = getattr(list_record, name)
    assert rebuild_with(list_record, name, data).field.document_type_class is Leaf
    for end in range(len(data)):
        with pytest.raises((EOFError, pickle.UnpicklingError)) as caught:
            rebuild_with(list_record, name, data[:end])
        assert str(caught.value) in ("Ran out of input", "pickle data was truncated")


SCRAMBLE = """
import random
from test_bad_input import DOMAIN, HOST_ERRORS, Leaf, make_list_record, rebuild_with
from orna_models.model import BaseModel

BaseModel.cache_model(DOMAIN, "Leaf", Leaf)
record = make_list_record()
rng = random.Random(NAME)
original = getattr(record, NAME)
for _ in range(300):
    data = bytearray(original)
    for _ in range(rng.randint(1, 4)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    for candidate in (bytes(data), rng.randbytes(rng.randint(1, 40))):
        try:
            rebuild_with(record, NAME, candidate)
        except Exception as error:
            assert isinstance(error, HOST_ERRORS), (candidate, repr(error))
print("survived")
"""


@pytest.mark.parametrize("name", ["field_params", "list_params"])
def test_scrambled_parameters(monkeypatch, name):
    """Random bytes, and random changes to real ones, end in the host's own exceptions.

    In a child interpreter: some of them make the host's unpickler ask for an absurd amount of
    memory, which a sanitizer build must be told to answer with MemoryError.
    """
    asked = [os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]
    options = ":".join(filter(None, asked))
    monkeypatch.setenv("ASAN_OPTIONS", options)
    proc = run_python(SCRAMBLE.replace("NAME", repr(name)), cwd=os.path.dirname(__file__))
    assert (proc.returncode, proc.stdout) == (0, "survived\n"), proc.stderr[-3000:]


# ---- stored records with fields missing ----

STORED = [
    (("parent_module",), ImportError, "DataModel refuses to import module None"),
    (("parent_class",), TypeError, "attribute name must be string, not 'NoneType'"),
    (("field_list", 0, "class_name"), TypeError, "attribute name must be string"),
    (("field_list", 0, "field_params"), TypeError, "a bytes-like object is required"),
]


@pytest.mark.parametrize(
    "path, error, fragment", STORED, ids=["-".join(map(str, case[0])) for case in STORED]
)
def test_stored_record_with_fields_missing(library, store, path, error, fragment):
    BaseModel.cache_model(DOMAIN, "Leaf", Leaf)
    DataModel.upsert_models(Root, None, DOMAIN)
    records = store._collections["DataModel"].values()
    stored = next(data for data in records if data["model_name"] == "Root")
    *parents, last = path
    container = stored
    for key in parents:
        container = container[key]
    del container[last]
    before = dict(library), copy.deepcopy(store._collections)
    with pytest.raises(error) as caught:
        DataModel.get_class(DOMAIN, "Root", no_cache=True)
    assert fragment in str(caught.value)
    assert (dict(library), store._collections) == before
