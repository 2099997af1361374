"""The module's methods behave as Python functions do: names, docs, defaults, annotations,
signatures, binding and argument errors."""
import functools
import inspect
import pydoc
from typing import Type, Union

import pytest

from orna_engine import Base, Document
from orna_models.model import BaseModel, DataModel

DOCS = {
    "cache_model": (
        "Put precompiled class into cache in order that it could be retrieved later\n\n"
        "        Args:\n"
        "            domain_name (str): Data Domain Name\n"
        "            model_name (str): Model Class Name\n"
        "            model_class: Model class\n"
        "        "
    ),
    "get_class": (
        "\n\n"
        "        Args:\n"
        "            domain_name (str): Data Domain Name\n"
        "            model_name (str): Model Class Name\n"
        "            model_module (str): Module to load document\n"
        "            no_cache (bool): Do not get from cache\n"
        "            no_runtime (bool): Do not get from Python Runtime\n"
        "        "
    ),
    "load_class_from_library": (
        "Get class from compiled library\n\n"
        "        Args:\n"
        "            domain_name (str): Data Domain Name\n"
        "            model_name (str): Model Class Name\n\n"
        "        Returns:\n"
        "            Document class\n"
        "        "
    ),
    "load_class_from_runtime": (
        "Get class from imported modules (Python runtime)\n\n"
        "        Args:\n"
        "            module_name (str): Module to load document\n"
        "            class_name (str): Model Class Name\n\n"
        "        Returns:\n"
        "            Document class if found else None\n"
        "        "
    ),
    "load_class": "Get runtime class from loaded data\n\n        Returns:\n            Runtime class\n        ",
}

SIGNATURES = {
    "cache_model": (
        ["cls", "domain_name", "model_name", "model_class"], None,
        {"domain_name": str, "model_name": str, "model_class": Type[Document]},
    ),
    "get_class": (
        ["cls", "domain_name", "model_name", "model_module", "no_cache", "no_runtime"],
        ("", False, False),
        {"domain_name": str, "model_name": str, "model_module": str, "no_cache": bool, "no_runtime": bool},
    ),
    "load_class_from_library": (
        ["cls", "domain_name", "model_name"], None,
        {"domain_name": str, "model_name": str, "return": Type[Base]},
    ),
    "load_class_from_runtime": (
        ["cls", "module_name", "class_name"], None, {"return": Union[Type[Base], None]},
    ),
    "load_class": (["self"], None, {"return": Type[Base]}),
}


def raw(name):
    """The function as the class body stored it, unwrapped from classmethod."""
    attribute = vars(BaseModel)[name]
    return attribute.__func__ if isinstance(attribute, classmethod) else attribute


@pytest.mark.parametrize("name", list(DOCS))
def test_function_attributes(name):
    function = raw(name)
    params, defaults, annotations = SIGNATURES[name]
    assert function.__name__ == name
    assert function.__qualname__ == f"BaseModel.{name}"
    assert function.__module__ == "orna_models.model"
    assert function.__doc__ == DOCS[name]
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert list(function.__annotations__.items()) == list(annotations.items())
    assert isinstance(function.__dict__, dict)
    function.tag = "kept"
    assert function.__dict__["tag"] == "kept"
    del function.tag
    assert isinstance(vars(BaseModel)[name], classmethod) == (name != "load_class")
    assert repr(function).startswith(f"<function BaseModel.{name} at 0x")


def test_signature_matches_a_python_function_of_the_same_shape():
    def get_class(cls, domain_name: str, model_name: str, model_module: str = "",
                  no_cache: bool = False, no_runtime: bool = False):
        pass

    assert inspect.signature(raw("get_class")) == inspect.signature(get_class)
    assert str(inspect.signature(BaseModel.get_class)) == (
        "(domain_name: str, model_name: str, model_module: str = '', "
        "no_cache: bool = False, no_runtime: bool = False)"
    )
    assert str(inspect.signature(BaseModel.load_class_from_runtime)) == (
        "(module_name, class_name) -> Optional[Type[orna_engine.Base]]"
    )
    text = pydoc.render_doc(BaseModel.get_class, renderer=pydoc.plaintext)
    assert "get_class(domain_name: str, model_name: str, model_module: str = ''" in text
    assert "no_runtime (bool): Do not get from Python Runtime" in text


def test_binding():
    # A class method binds to the class it is read from, a plain method to the instance.
    bound = DataModel.get_class
    assert bound.__self__ is DataModel and bound.__func__ is raw("get_class")
    assert bound.__doc__ == DOCS["get_class"] and bound.__name__ == "get_class"
    record = BaseModel(domain_name="d", model_name="m")
    assert record.get_class.__self__ is BaseModel
    assert record.load_class.__self__ is record
    assert record.load_class() is None
    assert raw("load_class")(record) is None
    assert raw("load_class").__get__(None, BaseModel) is raw("load_class")


def test_call_paths(library):
    marker = type("Marker", (), {})
    BaseModel.cache_model("d", "m", marker)
    calls = [
        lambda: BaseModel.get_class("d", "m"),
        lambda: BaseModel.get_class(domain_name="d", model_name="m"),
        lambda: BaseModel.get_class("d", **{"model_name": "m", "no_runtime": True}),
        lambda: BaseModel.get_class(*("d", "m", "", 0, 0)),
        lambda: functools.partial(BaseModel.get_class, "d")("m"),
        lambda: raw("get_class")(BaseModel, "d", "m"),
        lambda: raw("get_class")(cls=BaseModel, domain_name="d", model_name="m"),
    ]
    for call in calls:
        assert call() is marker


def get_class(cls, domain_name: str, model_name: str, model_module: str = "",
              no_cache: bool = False, no_runtime: bool = False):
    pass


def cache_model(cls, domain_name, model_name, model_class):
    pass


def load_class(self):
    pass


get_class.__qualname__ = "BaseModel.get_class"
cache_model.__qualname__ = "BaseModel.cache_model"
load_class.__qualname__ = "BaseModel.load_class"
PYTHON_TWINS = {"get_class": get_class, "cache_model": cache_model, "load_class": load_class}

BAD_CALLS = [
    ("get_class", (), {}),
    ("get_class", ("d",), {}),
    ("get_class", ("d", "m", "", False, False, "extra"), {}),
    ("get_class", ("d", "m"), {"x": 1}),
    ("get_class", ("d",), {"domain_name": "again"}),
    ("get_class", ("d", "m", "", False, False, "extra"), {"x": 1}),
    ("get_class", ("d", "m"), {"cls": 1}),
    ("get_class", (), {"no_cache": True}),
    ("cache_model", (), {}),
    ("cache_model", ("d",), {"model_class": 1}),
    ("cache_model", ("d", "m", 1, 2), {}),
    ("load_class", ("x",), {}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_errors_read_as_the_interpreters(name, args, kwargs):
    twin = PYTHON_TWINS[name]
    owner = BaseModel(domain_name="d", model_name="m") if name == "load_class" else BaseModel
    with pytest.raises(TypeError) as expected:
        twin.__get__(owner)(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(owner, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_unbound_call_without_arguments():
    with pytest.raises(TypeError) as error:
        raw("load_class")()
    assert str(error.value) == "BaseModel.load_class() missing 1 required positional argument: 'self'"
    with pytest.raises(TypeError) as error:
        raw("cache_model")()
    assert str(error.value) == (
        "BaseModel.cache_model() missing 4 required positional arguments: "
        "'cls', 'domain_name', 'model_name', and 'model_class'"
    )
