"""The class library and the three-step lookup of get_class."""
import sys

import pytest

from orna_models.model import BaseModel, DataModel


class Falsy:
    def __bool__(self):
        return False


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


class Record:
    """A stored record as the engine's load returns it."""

    def __init__(self, result):
        self.result = result
        self.calls = 0

    def load_class(self):
        self.calls += 1
        return self.result


@pytest.fixture
def catalogue(library):
    """A BaseModel subclass whose engine load is recorded and answered from `stored`."""

    class Catalogue(BaseModel):
        loads = []
        stored = {}

        @classmethod
        def load(cls, **criteria):
            cls.loads.append(criteria)
            return cls.stored.get((criteria["domain_name"], criteria["model_name"]))

    return Catalogue


@pytest.fixture
def app_module(tmp_path, monkeypatch):
    """An importable module `app_models` holding a class `Order`."""
    (tmp_path / "app_models.py").write_text("class Order:\n    pass\n")
    (tmp_path / "app_broken.py").write_text("raise RuntimeError('broken module')\n")
    (tmp_path / "app_missing_dep.py").write_text("import no_such_dependency_xyz\n")
    (tmp_path / "app_bad_name.py").write_text("from json import no_such_name_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "app_models"
    for name in ("app_models", "app_broken", "app_missing_dep", "app_bad_name"):
        sys.modules.pop(name, None)


def test_empty_lookup_asks_the_engine_once(catalogue):
    before = dict(catalogue._model_library)
    modules = set(sys.modules)
    assert catalogue.get_class("d", "m") is None
    assert catalogue.loads == [{"domain_name": "d", "model_name": "m"}]
    assert catalogue._model_library == before
    assert set(sys.modules) == modules


def test_library_step(catalogue):
    marker = type("C", (), {})
    assert catalogue.cache_model("d", "m", marker) is None
    assert catalogue.get_class("d", "m") is marker
    assert catalogue.loads == []
    assert catalogue.get_class("d", "m", no_cache=True) is None
    assert catalogue.get_class("d", "m", no_cache=1) is None
    assert len(catalogue.loads) == 2


@pytest.mark.parametrize("key", [("d ", "m"), ("D", "m"), ("d", "M"), ["d", "m"]])
def test_keys_are_compared_exactly(library, key):
    marker = type("C", (), {})
    BaseModel.cache_model("d", "m", marker)
    if isinstance(key, list):
        with pytest.raises(TypeError):
            BaseModel.cache_model(key, "m", marker)
    else:
        assert BaseModel.load_class_from_library(*key) is None


def test_one_library_shared_by_all_classes(library):
    a, b = type("A", (), {}), type("B", (), {})
    DataModel.cache_model("d", "a", a)
    BaseModel.cache_model("d", "b", b)
    assert BaseModel.load_class_from_library("d", "a") is a
    assert DataModel.load_class_from_library("d", "b") is b
    BaseModel.cache_model("d", "b", a)
    assert DataModel.get_class("d", "b") is a


def test_runtime_step_stores_into_the_library(catalogue, app_module):
    import importlib

    module = importlib.import_module(app_module)
    found = catalogue.get_class("d", "Order", app_module)
    assert found is module.Order
    assert catalogue._model_library[("d", "Order")] is module.Order
    module.Order = "rebound"
    assert catalogue.get_class("d", "Order", app_module) is found
    assert catalogue.loads == []


def test_runtime_step_with_no_cache_replaces_the_entry(catalogue, app_module):
    catalogue.cache_model("d", "Order", "stale")
    found = catalogue.get_class("d", "Order", app_module, no_cache=True)
    assert found.__name__ == "Order"
    assert catalogue._model_library[("d", "Order")] is found


@pytest.mark.parametrize("model_module", ["", None, 0])
def test_false_module_skips_the_runtime_step(catalogue, model_module):
    assert catalogue.get_class("d", "Order", model_module) is None
    assert len(catalogue.loads) == 1


def test_no_runtime_ignores_the_module(catalogue, app_module):
    assert catalogue.get_class("d", "Order", app_module, no_runtime=True) is None
    assert app_module not in sys.modules


@pytest.mark.parametrize("module, name", [
    ("no_such_module_xyz", "Order"),
    ("app_models", "Missing"),
    ("app_missing_dep", "Order"),  # ModuleNotFoundError escaping from the module's own imports
])
def test_runtime_misses_fall_through_to_the_stored_record(catalogue, app_module, module, name):
    record = Record("rebuilt")
    catalogue.stored[("d", name)] = record
    assert catalogue.get_class("d", name, module) == "rebuilt"
    assert record.calls == 1
    assert ("d", name) not in catalogue._model_library


def test_other_import_errors_propagate(catalogue, app_module):
    with pytest.raises(RuntimeError, match="broken module"):
        catalogue.get_class("d", "Order", "app_broken")
    with pytest.raises(ImportError) as error:
        catalogue.get_class("d", "Order", "app_bad_name")
    assert type(error.value) is ImportError
    assert catalogue.loads == []


def test_true_non_class_attribute_is_returned_and_stored(catalogue, app_module):
    catalogue.cache_model("x", "y", None)
    found = catalogue.get_class("d", "codec", "orna_engine")
    assert found is sys.modules["orna_engine"].codec
    assert catalogue._model_library[("d", "codec")] is found


@pytest.mark.parametrize("result", [None, "", 0, Falsy()])
def test_false_results_count_as_not_found(catalogue, result):
    catalogue.cache_model("d", "m", result)
    record = Record(result)
    catalogue.stored[("d", "m")] = record
    assert catalogue.get_class("d", "m") is result
    assert record.calls == 1


def test_stored_record_step_returns_load_class_unchanged(catalogue):
    catalogue.stored[("d", "m")] = Record(None)
    assert catalogue.get_class("d", "m") is None
    catalogue.stored[("d", "m")] = Record("cls")
    assert catalogue.get_class("d", "m") == "cls"
    assert ("d", "m") not in catalogue._model_library
    catalogue.stored[("d", "m")] = Falsy()
    assert catalogue.get_class("d", "m") is None


def test_truth_test_errors_propagate(catalogue, app_module):
    catalogue.cache_model("d", "m", Exploding())
    with pytest.raises(ZeroDivisionError):
        catalogue.get_class("d", "m")
    with pytest.raises(ZeroDivisionError):
        catalogue.get_class("d", "x", no_cache=Exploding())
    with pytest.raises(ZeroDivisionError):
        catalogue.get_class("d", "x", Exploding())
    assert catalogue.loads == []


def test_unhashable_key_fails_without_changing_the_library(catalogue, app_module):
    before = dict(catalogue._model_library)
    with pytest.raises(TypeError):
        catalogue.get_class(["d"], "Order", app_module)
    with pytest.raises(TypeError):
        catalogue.get_class("d", "Order", app_module, no_cache=True, domain_name=None)
    assert catalogue._model_library == before


def test_load_class_from_runtime():
    assert BaseModel.load_class_from_runtime("", "x") is None
    assert BaseModel.load_class_from_runtime(None, "x") is None
    assert BaseModel.load_class_from_runtime("orna_fields", "StringField").__name__ == "StringField"
    with pytest.raises(TypeError, match="attribute name must be string"):
        BaseModel.load_class_from_runtime("orna_fields", 42)


def test_every_step_is_reached_through_cls(library):
    calls = []

    class Custom(DataModel):
        @classmethod
        def load_class_from_library(cls, domain_name, model_name):
            calls.append(("library", cls, domain_name, model_name))
            return None

        @classmethod
        def load_class_from_runtime(cls, module_name, class_name):
            calls.append(("runtime", module_name, class_name))
            return None

        @classmethod
        def load(cls, **criteria):
            calls.append(("load", criteria))
            return Record("from-record")

    assert Custom.get_class("d", "m", "mod") == "from-record"
    assert calls == [
        ("library", Custom, "d", "m"),
        ("runtime", "mod", "m"),
        ("load", {"domain_name": "d", "model_name": "m"}),
    ]


def test_own_library_and_lookup_hooks_are_honoured(library):
    own = {}

    class Private(BaseModel):
        _model_library = own

    marker = type("C", (), {})
    Private.cache_model("d", "m", marker)
    assert own == {("d", "m"): marker}
    assert Private.get_class("d", "m") is marker
    assert BaseModel.load_class_from_library("d", "m") is None

    class Meta(type(BaseModel)):
        def __getattribute__(cls, name):
            if name == "load_class_from_library":
                return lambda d, m: "from-metaclass"
            return super().__getattribute__(name)

    class Hooked(BaseModel, metaclass=Meta):
        pass

    assert Hooked.get_class("d", "m") == "from-metaclass"

    class MappingLibrary(dict):
        def get(self, key, default=None):
            return "from-mapping"

    class Mapped(BaseModel):
        _model_library = MappingLibrary()

    assert Mapped.get_class("d", "m") == "from-mapping"
