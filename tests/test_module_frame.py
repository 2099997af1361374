"""Import of the module: globals, the three classes and the class procedure that builds them."""
import json
import typing
import importlib
import pickle

import orna_engine
import orna_fields
import orna_models.model as model
from conftest import run_python

GLOBALS = [
    ("pickle", pickle),
    ("Type", typing.Type),
    ("Union", typing.Union),
    ("import_module", importlib.import_module),
    ("BaseField", orna_fields.BaseField),
    ("StringField", orna_fields.StringField),
    ("BooleanField", orna_fields.BooleanField),
    ("DictField", orna_fields.DictField),
    ("ByteField", orna_fields.ByteField),
    ("MetaDocument", orna_engine.MetaDocument),
    ("RamEngine", orna_engine.RamEngine),
    ("Base", orna_engine.Base),
    ("BaseDocument", orna_engine.BaseDocument),
    ("Document", orna_engine.Document),
    ("EmbeddedDocument", orna_engine.EmbeddedDocument),
    ("EmbeddedDocumentField", orna_engine.EmbeddedDocumentField),
    ("ListField", orna_engine.ListField),
    ("ExternalField", orna_engine.ExternalField),
    ("ListRuntime", orna_engine.ListRuntime),
]
CLASSES = ["BaseModel", "DataField", "DataModel"]


def test_globals_in_binding_order():
    names = [name for name in vars(model) if not (name.startswith("__") and name.endswith("__"))]
    assert names == [name for name, _ in GLOBALS] + CLASSES
    for name, value in GLOBALS:
        assert getattr(model, name) is value, name
    assert model.__doc__ is None
    assert not hasattr(model, "__all__")


def test_star_import_takes_every_public_name():
    namespace = {}
    exec("from orna_models.model import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(
        [name for name, _ in GLOBALS] + CLASSES
    )


def test_classes_bases_metaclass_and_names():
    assert model.BaseModel.__bases__ == (orna_engine.Document,)
    assert model.DataField.__bases__ == (orna_engine.EmbeddedDocument,)
    assert model.DataModel.__bases__ == (model.BaseModel,)
    for name in CLASSES:
        cls = getattr(model, name)
        assert type(cls) is type(orna_engine.Document)
        assert cls.__module__ == model.__name__ == "orna_models.model"
        assert cls.__qualname__ == cls.__name__ == name
        assert cls.__doc__ is None
        assert "__orig_bases__" not in vars(cls)


def test_base_model_body():
    B = model.BaseModel
    assert B._key_fields == ["domain_name", "model_name"]
    assert B._model_library is model.DataModel._model_library
    assert isinstance(B._model_library, dict)
    assert B._engine is orna_engine.RamEngine
    assert B.__annotations__ == {"domain_name": str, "model_name": str}
    for name, description in [("domain_name", "Data Domain Name"), ("model_name", "Data Model Name")]:
        field = vars(B)[name]
        assert type(field) is orna_fields.StringField
        assert vars(field) == {"description": description}
    body = [k for k in vars(B) if not k.startswith("__")]
    assert body[:10] == [
        "_key_fields", "_model_library", "_engine", "domain_name", "model_name",
        "cache_model", "get_class", "load_class_from_library", "load_class_from_runtime",
        "load_class",
    ]


def test_data_field_body():
    F = model.DataField
    assert F._key_fields == ["field_name"]
    assert list(F.__annotations__.items()) == [
        ("field_name", str), ("description", str), ("module_name", str),
        ("class_name", str), ("field_params", bytes), ("list_params", bytes),
    ]
    expected = {
        "field_name": (orna_fields.StringField, {"description": "Field name", "required": True, "sample": "field_1"}),
        "description": (orna_fields.StringField, {"description": "Field description", "sample": "This is a common field"}),
        "module_name": (orna_fields.StringField, {"description": "module name of the field", "required": True, "default": "orna_fields"}),
        "class_name": (orna_fields.StringField, {"description": "Field class Name", "required": True, "sample": "StringField"}),
        "field_params": (orna_fields.ByteField, {"description": "Parameters of Field"}),
        "list_params": (orna_fields.ByteField, {"description": "Parameters of List Field"}),
    }
    for name, (field_type, params) in expected.items():
        field = vars(F)[name]
        assert type(field) is field_type
        assert list(vars(field).items()) == list(params.items()), name


def test_data_model_body():
    M = model.DataModel
    assert M._privilege_keys == {"visibility": ["visibility"]}
    assert list(M.__annotations__) == [
        "model_module", "parent_domain", "parent_module", "parent_class", "visibility",
        "collection_name", "description", "logger_name", "table_name", "key_fields",
        "fields_map", "cluster_fields", "partition_info", "privilege_keys", "field_list",
    ]
    assert M.__annotations__["table_name"] is dict and M.__annotations__["key_fields"] is list
    assert vars(vars(M)["parent_class"]) == {"description": "Parent class name", "required": True}
    assert list(vars(vars(M)["visibility"]).items()) == [
        ("description", "Data Model Visibility"),
        ("default", "protected"),
        ("choices", ["public", "protected", "private"]),
    ]
    key_fields, cluster_fields = vars(M)["key_fields"], vars(M)["cluster_fields"]
    assert type(key_fields) is orna_engine.ListField
    assert key_fields.description == "Key fields" and not hasattr(key_fields, "default")
    assert key_fields.field is not cluster_fields.field
    assert vars(key_fields.field) == {}
    field_list = vars(M)["field_list"]
    assert field_list.default == [] and not hasattr(field_list, "description")
    assert type(field_list.field) is orna_engine.EmbeddedDocumentField
    assert field_list.field.document_type_class is model.DataField


# The class procedure, watched through a metaclass whose __prepare__ records what the
# module does to each namespace.
RECORDING_PREPARE = """
    import json, orna_engine

    class Recorder(dict):
        log = []
        def __init__(self, name):
            super().__init__()
            self.name = name
        def __setitem__(self, key, value):
            Recorder.log.append([self.name, "set", key])
            super().__setitem__(key, value)
        def __getitem__(self, key):
            Recorder.log.append([self.name, "get", key])
            return super().__getitem__(key)

    def prepare(meta, name, bases, **kw):
        assert not kw
        Recorder.log.append([name, "prepare", [b.__name__ for b in bases]])
        return Recorder(name)

    orna_engine.MetaDocument.__prepare__ = classmethod(prepare)
    import orna_models.model
    print(json.dumps(Recorder.log))
"""


def test_namespace_order_seen_by_prepare():
    proc = run_python(RECORDING_PREPARE)
    assert proc.returncode == 0, proc.stderr
    log = json.loads(proc.stdout)
    assert log[0] == ["BaseModel", "prepare", ["Document"]]
    sets = [entry[2] for entry in log if entry[0] == "BaseModel" and entry[1] == "set"]
    assert sets == [
        "__module__", "__qualname__", "__annotations__", "_key_fields", "_model_library",
        "_engine", "domain_name", "model_name", "cache_model", "get_class",
        "load_class_from_library", "load_class_from_runtime", "load_class",
    ]
    for name in ("DataField", "DataModel"):
        sets = [entry[2] for entry in log if entry[0] == name and entry[1] == "set"]
        assert sets[:3] == ["__module__", "__qualname__", "__annotations__"]
        assert "__doc__" not in sets and "__orig_bases__" not in sets
    # Names read while the body runs go through the namespace first, in evaluation order.
    reads = [entry[2] for entry in log if entry[0] == "BaseModel" and entry[1] == "get"]
    assert reads[:6] == ["RamEngine", "StringField", "str", "__annotations__", "StringField", "str"]
    assert reads[7:10] == ["classmethod", "str", "str"]


def test_namespace_name_shadows_globals():
    # A name the namespace already holds wins over the module global of that name.
    proc = run_python("""
        import orna_engine
        class Ns(dict):
            pass
        def prepare(meta, name, bases):
            ns = Ns()
            if name == "BaseModel":
                dict.__setitem__(ns, "RamEngine", "from-namespace")
            return ns
        orna_engine.MetaDocument.__prepare__ = classmethod(prepare)
        import orna_models.model as m
        print(m.BaseModel._engine)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "from-namespace"


def test_prepare_returning_non_mapping_fails_import():
    proc = run_python("""
        import sys, orna_engine
        orna_engine.MetaDocument.__prepare__ = classmethod(lambda meta, name, bases: 42)
        try:
            import orna_models.model
        except TypeError as error:
            print(error)
        print("orna_models.model" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "MetaDocument.__prepare__() must return a mapping, not int",
        "False",
    ]


def test_missing_engine_name_leaves_no_module():
    proc = run_python("""
        import sys, orna_engine
        built = []
        original_init = orna_engine.MetaDocument.__init__
        def init(cls, name, bases, ns):
            built.append(name)
            original_init(cls, name, bases, ns)
        orna_engine.MetaDocument.__init__ = init
        runtime = orna_engine.ListRuntime
        del orna_engine.ListRuntime
        try:
            import orna_models.model
        except ImportError as error:
            print(type(error).__name__, error.name, "ListRuntime" in str(error))
        print("orna_models.model" in sys.modules, built)
        orna_engine.ListRuntime = runtime
        import orna_models.model as m
        print(m.ListRuntime is runtime, built)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ImportError orna_engine True",
        "False []",
        "True ['BaseModel', 'DataField', 'DataModel']",
    ]


def test_second_import_returns_the_registered_module():
    proc = run_python("""
        import importlib
        import orna_models.model as first
        lib = first.BaseModel._model_library
        second = importlib.import_module("orna_models.model")
        print(first is second, second.BaseModel._model_library is lib)
    """)
    assert proc.stdout.strip() == "True True", proc.stderr
