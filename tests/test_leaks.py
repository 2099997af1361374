"""No reference leaks: every public operation, on its main paths and on its error paths.

Each operation runs many times after a warm-up. Two counts must stay flat: the interpreter's
allocated memory blocks (an object that is never freed adds at least one block per call) and the
reference counts of the long-lived objects that the operations touch (a reference kept on such an
object allocates nothing, so only its count shows it).
"""

import gc
import pickle
import sys

import pytest

import orna_models.model as model
from orna_engine import (
    Document,
    EmbeddedDocument,
    EmbeddedDocumentField,
    ListField,
    ListRuntime,
    RamEngine,
)
from orna_fields import DictField, StringField
from orna_models.model import BaseModel, DataField, DataModel

WARMUP = 200
RUNS = 2000
# One leaked object per call grows the counts by RUNS; the interpreter's own caches and free
# lists settle within a few dozen blocks.
BLOCK_SLACK = 64
REF_SLACK = 32

DOMAIN = "leaks"


class Leaf(EmbeddedDocument):
    label = StringField(description="Leaf label", sample="leaf")


class Inner(EmbeddedDocument):
    leaf = EmbeddedDocumentField(document_type=Leaf)
    tags = ListField(StringField(description="Tag"), description="Tags")


class Root(Document):
    title = StringField(description="Title", required=True, default="untitled")
    inner = EmbeddedDocumentField(document_type=Inner)
    leaves = ListField(EmbeddedDocumentField(document_type=Leaf), description="Leaves")
    extra = DictField(description="Extra")


class Orphan(EmbeddedDocument):
    """Declares no domain: dumping it without one fails."""

    label = StringField()


class Unpicklable(EmbeddedDocument):
    steps = StringField(default=[lambda: 0])


class Faulty(Document):
    """Its tree dump fails in a nested class, after the records before it were built."""

    inner = EmbeddedDocumentField(document_type=Inner)
    broken = EmbeddedDocumentField(document_type=Unpicklable)


def module_name():
    return __name__


def witnesses():
    """Long-lived objects that the operations read, pass on or store."""
    names = [
        "", "domain_name", "model_name", "description", "field", "field_class", "document_type",
        "document_type_class", "module", "class", "sample", "runtime", "_model_library",
    ]
    objects = [None, True, False, BaseModel._model_library, RamEngine._collections]
    objects += [value for key, value in vars(model).items() if not key.startswith("__")]
    objects += [Root, Inner, Leaf, Orphan, DOMAIN, module_name()]
    objects += [sys.intern(name) for name in names]
    return objects


def growth(operation, runs, objects):
    """Blocks, and references per witness, that `runs` calls leave behind."""
    gc.collect()
    refs_before = [sys.getrefcount(obj) for obj in objects]
    blocks_before = sys.getallocatedblocks()
    for _ in range(runs):
        operation()
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks_before
    refs = {
        repr(obj)[:60]: after - before
        for obj, before, after in zip(objects, refs_before, map(sys.getrefcount, objects))
        if after - before > REF_SLACK
    }
    return blocks, refs


def assert_no_leak(operation, runs=RUNS, rounds=3):
    """A leak grows the counts in every round; the interpreter's caches settle in one of them."""
    for _ in range(min(WARMUP, runs)):
        operation()
    objects = witnesses()
    for _ in range(rounds):
        blocks, refs = growth(operation, runs, objects)
        if blocks < BLOCK_SLACK and not refs:
            return
    assert blocks < BLOCK_SLACK, f"{blocks} blocks kept after {runs} calls"
    assert not refs, f"references kept after {runs} calls: {refs}"


def raising(expected, fragment, function, *args, **kwargs):
    """An operation that must fail with `expected`, its message holding `fragment`, every time."""

    def operation():
        try:
            function(*args, **kwargs)
        except expected as error:
            assert fragment in str(error)
        else:
            raise AssertionError(f"{function} did not raise {expected.__name__}")

    return operation


@pytest.fixture
def stored(library, store):
    """The tree of Root stored under DOMAIN; the library holds none of its classes."""
    DataModel.upsert_models(Root, None, DOMAIN)
    for key in [key for key in library if key[0] == DOMAIN]:
        del library[key]
    return {name: DataModel.load(domain_name=DOMAIN, model_name=name) for name in ("Root", "Inner")}


def field_record(name, field):
    return DataField.dump_field(name, field, DOMAIN, DataModel, {})


def bad_record(module_name="orna_fields", class_name="StringField", field_params=None, **kwargs):
    params = pickle.dumps({}) if field_params is None else field_params
    return DataField(
        field_name="bad", module_name=module_name, class_name=class_name, description="d",
        field_params=params, **kwargs,
    )


# ---- the class library and get_class ----

LOOKUPS = {
    "cache_model": lambda: BaseModel.cache_model(DOMAIN, "Cached", Root),
    "library hit": lambda: BaseModel.load_class_from_library(DOMAIN, "Cached"),
    "library miss": lambda: BaseModel.load_class_from_library(DOMAIN, "Absent"),
    "runtime hit": lambda: BaseModel.load_class_from_runtime(module_name(), "Root"),
    "runtime attribute miss": lambda: BaseModel.load_class_from_runtime(module_name(), "Absent"),
    "runtime module miss": lambda: BaseModel.load_class_from_runtime("no_such_module_xyz", "Root"),
    "get_class library hit": lambda: DataModel.get_class(DOMAIN, "Cached"),
    "get_class runtime hit": lambda: DataModel.get_class(
        DOMAIN, "Root", module_name(), no_cache=True
    ),
    "get_class everything missed": lambda: DataModel.get_class(
        DOMAIN, "Absent", "no_such_module_xyz"
    ),
    "get_class BaseModel record step": lambda: BaseModel.get_class(DOMAIN, "Root", no_cache=True),
}


@pytest.mark.parametrize("operation", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_lookups(stored, operation):
    BaseModel.cache_model(DOMAIN, "Cached", Root)
    assert_no_leak(operation)


@pytest.mark.parametrize(
    "model_module", ["no_such_module_xyz", "orna_fields"], ids=["no module", "no attribute"]
)
def test_get_class_falls_to_the_stored_record(stored, model_module):
    def operation():
        rebuilt = DataModel.get_class(DOMAIN, "Inner", model_module, no_cache=True)
        assert rebuilt.__name__ == "Inner" and rebuilt is not Inner

    # The rebuilt class replaces the one before it under the same key, so the old one dies.
    assert_no_leak(operation)


def test_get_class_rebuilds_a_tree(stored, library):
    """The held classes are rebuilt from their records too, once the library lost them."""

    def operation():
        for name in ("Inner", "Leaf"):
            library.pop((DOMAIN, name), None)
        assert DataModel.get_class(DOMAIN, "Root", no_cache=True).__name__ == "Root"

    assert_no_leak(operation, runs=RUNS // 2)


# ---- capture, conversion, field dump and rebuild ----

shown = Leaf(label="shown")
pair_list = ListRuntime(["a"])

CAPTURES = {
    "string field": lambda: DataField._get_params_from_field(Root.title),
    "list field": lambda: DataField._get_params_from_field(Root.leaves),
    "document field": lambda: DataField._get_params_from_field(Inner.leaf),
    "converted values": lambda: DataField._get_params_from_field(
        StringField(description="d", default=[shown, (1, pair_list)], choices=[("a", "b")])
    ),
    "nested values": lambda: DataField._get_param_from_value(
        [1, [2, [3, (4, [5])]], (shown, pair_list), (shown, shown), ListRuntime([shown]), {"k": 1}]
    ),
    "plain field dump": lambda: field_record("title", Root.title),
    "list field dump": lambda: field_record("leaves", Root.leaves),
    "document field dump": lambda: field_record("inner", Root.inner),
    "tree dump": lambda: DataModel.dump_models(Root, None, DOMAIN),
    "tree dump into a filled dict": lambda: DataModel.dump_models(Root, {"Root": 1}, DOMAIN),
    "upsert": lambda: DataModel.upsert_models(Root, None, DOMAIN),
}


@pytest.mark.parametrize("operation", CAPTURES.values(), ids=CAPTURES.keys())
def test_capture_and_dump(stored, operation):
    assert_no_leak(operation)


@pytest.mark.parametrize(
    "field_name",
    ["title", "tags", "leaf", "leaves"],
    ids=["plain", "list", "document", "list of documents"],
)
def test_load_field(stored, library, field_name):
    BaseModel.cache_model(DOMAIN, "Leaf", Leaf)
    owner = stored["Root"] if field_name in ("title", "leaves") else stored["Inner"]
    record = next(field for field in owner.field_list if field.field_name == field_name)
    assert_no_leak(lambda: record.load_field(owner))


@pytest.mark.parametrize("name", ["Root", "Inner"])
def test_load_class(stored, library, name):
    BaseModel.cache_model(DOMAIN, "Inner", Inner)
    BaseModel.cache_model(DOMAIN, "Leaf", Leaf)
    record = stored[name]
    assert_no_leak(lambda: record.load_class(), runs=RUNS // 2)


def test_meta_methods(stored):
    sample = Root.get_sample()
    record = stored["Root"]

    def operation():
        DataModel.get_document_meta(sample)
        DataModel.get_embedded_meta(Inner.get_sample())
        record.load_document_meta()
        record.load_embedded_meta()

    assert_no_leak(operation)


# ---- error paths ----

forbidden = b"cos\nsystem\n."  # names os.system
ghost_owner = DataModel(domain_name="leaks-none", model_name="Owner", parent_class="Document")
orphaned_fields = DataModel(
    domain_name=DOMAIN, model_name="Lost", parent_module="no_such_module_xyz", parent_class="Lost",
    field_list=[DataField.dump_field("title", Root.title, DOMAIN, DataModel, {})],
)
unknown_item = pickle.dumps({"field_class": {"module": "no_such_module_xyz", "class": "Item"}})


class Cycle(list):
    pass


cycle = Cycle()
cycle.append(cycle)

ERRORS = {
    "missing argument": raising(
        TypeError, "missing 1 required positional argument: 'model_name'", DataModel.get_class, "d"
    ),
    "too many arguments": raising(
        TypeError, "takes from 3 to 6 positional arguments", DataModel.get_class, *"abcdefg"
    ),
    "unexpected keyword": raising(
        TypeError, "unexpected keyword argument 'colour'", BaseModel.cache_model, 1, 2, 3, colour=4
    ),
    "argument given twice": raising(
        TypeError, "multiple values for argument 'domain_name'", BaseModel.cache_model, 1, 2, 3,
        domain_name=4,
    ),
    "unhashable key": raising(TypeError, "unhashable", BaseModel.cache_model, [], "m", Root),
    "domain missing": raising(
        ValueError, "Domain Name is mandatory for dumping model Orphan", DataModel.dump_models,
        Orphan,
    ),
    "domain missing in upsert": raising(
        ValueError, "Domain Name is mandatory for dumping model Orphan", DataModel.upsert_models,
        Orphan,
    ),
    "document class not found": raising(
        ValueError, "Document class leaks-none-no_such_module_xyz-Ghost not found",
        DataField.load_field_class, ghost_owner, "no_such_module_xyz", "Ghost",
    ),
    "list item class not found": raising(
        ValueError, "List item class no_such_module_xyz-Item not found",
        bad_record(class_name="StringField", list_params=unknown_item).load_field, DataModel,
    ),
    "refused global": raising(
        pickle.UnpicklingError, "global 'os.system' is forbidden",
        bad_record(field_params=forbidden).load_field, DataModel,
    ),
    "truncated parameters": raising(
        pickle.UnpicklingError, "truncated",
        bad_record(field_params=pickle.dumps({"a": 1})[:-3]).load_field, DataModel,
    ),
    "key error": raising(
        KeyError, "field_class", bad_record(list_params=pickle.dumps({})).load_field, DataModel
    ),
    "duplicated keyword": raising(
        TypeError, "multiple values for keyword argument 'description'",
        bad_record(field_params=pickle.dumps({"description": "x"})).load_field, DataModel,
    ),
    "not a field class": raising(
        TypeError, "not a field class",
        bad_record(module_name="orna_engine", class_name="Base").load_field, DataModel,
    ),
    "missing module": raising(
        ModuleNotFoundError, "no_such_module_xyz",
        bad_record(module_name="no_such_module_xyz").load_field, DataModel,
    ),
    "failure in a nested dump": raising(
        pickle.PicklingError, "Can't pickle", DataModel.dump_models, Faulty, None, DOMAIN
    ),
    "failure after the fields were rebuilt": raising(
        ModuleNotFoundError, "no_such_module_xyz", orphaned_fields.load_class
    ),
    "cyclic value": raising(RecursionError, "recursion", DataField._get_param_from_value, cycle),
}


@pytest.mark.parametrize("operation", ERRORS.values(), ids=ERRORS.keys())
def test_error_paths(stored, library, operation):
    runs = RUNS // 20 if operation is ERRORS["cyclic value"] else RUNS
    assert_no_leak(operation, runs=runs)
