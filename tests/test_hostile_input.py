"""Hostile stored records and hostile import files, on a catalogue file and on a server.

Each case runs the command as a user would, in a fresh interpreter, with the naming policy strict
(ORNA_TRUSTED_MODULES names the framework and the application only). It checks the exit status
and the one line on stderr (never a traceback), that no module the policy refuses was imported
(the interpreter's sys.modules at the end, and a marker module that records it ever ran) and, for
an import, that the catalogue holds exactly what it held before.
"""
import copy
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from orna_engine import PostgresEngine, SqliteEngine
from orna_engine.sqlite_engine import _connections
from orna_models.model import DataModel

APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Leaf(EmbeddedDocument):
    city = StringField(description="City", required=True)


class Root(Document):
    _key_fields = ["name"]
    name = StringField(description="Name", required=True)
    leaf = EmbeddedDocumentField(document_type=Leaf, description="Leaf")
    tags = ListField(StringField(), description="Tags")
'''

# Outside the policy: importing it leaves a file beside it.
MARKER = 'open(__file__ + ".ran", "w").close()\nclass Thing:\n    pass\n'
TRUSTED = "orna_fields,orna_engine,app"
# Modules a hostile record or file names; none may be imported.
REFUSED_MODULES = ("marker_mod", "this", "antigravity")

HARNESS = textwrap.dedent('''
    import json, sys
    from orna_models.catalogue.cli.main import main
    code = main(sys.argv[2:])
    with open(sys.argv[1], "w") as out:
        json.dump(sorted(sys.modules), out)
    sys.exit(code)
''')

COLLECTION = "DataModel"


class Store:
    """A catalogue file or a server database, with the tree of APP stored in it."""

    def __init__(self, kind, target, folder):
        self.kind, self.target, self.folder = kind, target, folder
        self.engine = SqliteEngine.at(target) if kind == "file" else PostgresEngine.at(target)

    def fill(self):
        import app

        catalogue = type(DataModel)(COLLECTION, (DataModel,), {"__module__": __name__, "_engine": self.engine})
        catalogue.upsert_models(app.Root, None, "d")

    def record(self, name):
        return self.engine.load(COLLECTION, {"model_name": name})

    def put(self, document):
        document = dict(document)
        self.engine.save(COLLECTION, document.pop("_id"), document)

    def snapshot(self):
        """Every stored document, and the file's bytes (a failed write leaves the file as it was)."""
        documents = sorted((repr(doc) for doc in self.engine.find(COLLECTION, {})))
        if self.kind == "server":
            return documents, None
        # Closing this process's connection moves what the journal holds into the file.
        connection = _connections.drop(os.path.abspath(self.target))
        if connection is not None:
            connection.close()
        with open(self.target, "rb") as file:
            return documents, file.read()


@pytest.fixture(params=["file", "server"])
def store(request, tmp_path, monkeypatch):
    (tmp_path / "app.py").write_text(APP)
    (tmp_path / "marker_mod.py").write_text(MARKER)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("app", None)
    if request.param == "file":
        result = Store("file", str(tmp_path / "catalogue.db"), tmp_path)
    else:
        result = Store("server", request.getfixturevalue("postgres_dsn"), tmp_path)
        result.engine.clear()
    result.fill()
    yield result
    sys.modules.pop("app", None)


def run(store, *args):
    """(exit status, stdout, stderr) of `python -m orna_models ARGS --catalogue C`, its modules checked."""
    modules = store.folder / "modules.json"
    proc = subprocess.run(
        [sys.executable, "-c", HARNESS, str(modules), *args, "--catalogue", store.target],
        capture_output=True, text=True, cwd=store.folder, timeout=120,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", "ORNA_TRUSTED_MODULES": TRUSTED},
    )
    assert "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.count("\n") <= 1, proc.stderr
    imported = set(json.loads(modules.read_text())) if modules.exists() else set()
    assert not imported & set(REFUSED_MODULES), imported
    assert not (store.folder / "marker_mod.py.ran").exists()
    return proc.returncode, proc.stdout, proc.stderr


def nested(levels):
    value = 0
    for _ in range(levels):
        value = {"a": value}
    return value


def stored_field(name, params, cls=("orna_fields", "StringField")):
    return {"field_name": name, "description": "d", "module_name": cls[0], "class_name": cls[1],
            "field_params": pickle.dumps(params), "list_params": None}


def change_leaf(change):
    def apply(store):
        leaf = store.record("Leaf")
        change(leaf, store)
        store.put(leaf)
    return apply


def change_root(change):
    def apply(store):
        root = store.record("Root")
        change(root)
        store.put(root)
    return apply


def extra_leaf(**values):
    """Another record beside the tree: a copy of Leaf under another identifier."""
    def apply(store):
        store.put({**store.record("Leaf"), "_id": "extra", **values})
    return apply


HELD_BY_LEAF = ("orna_engine", "EmbeddedDocumentField")

# name: (what it does to the stored tree, whether a server can hold it)
RECORDS = {
    "a lone surrogate in a field description": (
        change_leaf(lambda leaf, store: leaf["field_list"][0].update(description="bad \udc00")), False),
    "a lone surrogate in a model description": (change_root(lambda root: root.update(description="\ud800")), False),
    "a model_name that is None": (extra_leaf(model_name=None), True),
    "a model_name that is a number": (extra_leaf(model_name=5), True),
    "a domain_name that is None": (extra_leaf(domain_name=None), True),
    "a setting nested beyond the limit": (change_root(lambda root: root.update(partition_info=nested(150))), True),
    "parameters nested beyond the limit": (
        change_leaf(lambda leaf, store: leaf["field_list"].append(stored_field("deep", nested(150)))), True),
    "a huge integer in parameters": (
        change_leaf(lambda leaf, store: leaf["field_list"].append(stored_field("huge", {"default": 10**5000}))), True),
    "parameters naming a class outside the policy": (
        change_leaf(lambda leaf, store: leaf["field_list"].append(dict(
            stored_field("named", {}), field_params=b"\x80\x04}\x94\x8c\x07default\x94cmarker_mod\nThing\n)Rs."))), True),
    "a field class outside the policy": (
        change_leaf(lambda leaf, store: leaf["field_list"].append(stored_field("odd", {}, ("this", "Field")))), True),
    "a tree that holds itself": (
        change_leaf(lambda leaf, store: leaf["field_list"].append(
            stored_field("back", {"document_type": {"module": "app", "class": "Root"}}, HELD_BY_LEAF))), True),
}

COMMANDS = {
    "show": ["show", "d", "Root"],
    "list": ["list"],
    "check": ["check", "app:Root", "--domain", "d"],
    "verify": ["verify", "d", "Root"],
    "export": ["export", "--stored", "d", "Root"],
    "diagram": ["export", "--stored", "d", "Root", "--format", "mermaid"],
}
ENCODE = "which UTF-8 cannot encode"
NESTS = "nests deeper than the limit of 100 arrays and objects"
# The outcome of every command: (exit status, a fragment of its one line on stderr or of stdout).
EVERY = dict.fromkeys(COMMANDS)
EXPECTED = {
    "a lone surrogate in a field description": {command: (2, ENCODE) for command in COMMANDS},
    "a lone surrogate in a model description": {command: (2, ENCODE) for command in COMMANDS},
    "a model_name that is None": {**dict.fromkeys(COMMANDS, (0, "")), "check": (0, "in sync"), "list": (2, "")},
    "a model_name that is a number": {**dict.fromkeys(COMMANDS, (0, "")), "check": (0, "in sync"), "list": (2, "")},
    "a domain_name that is None": {**dict.fromkeys(COMMANDS, (0, "")), "check": (0, "in sync"), "list": (2, "")},
    "a setting nested beyond the limit": {command: (2, f"setting partition_info: a value {NESTS}") for command in COMMANDS},
    "parameters nested beyond the limit": {
        "show": (0, f"field 'deep': parameters cannot be expressed: a value {NESTS}"), "list": (0, "Root"),
        "check": (1, "Leaf.deep"), "verify": (1, "Leaf.deep"),
        "export": (2, f"field 'deep': parameters cannot be expressed: a value {NESTS}"), "diagram": (2, NESTS)},
    "a huge integer in parameters": {
        "show": (0, "an integer is beyond the limit of 4300 digits"), "list": (0, "Root"), "check": (1, "Leaf.huge"),
        "verify": (0, "verified"), "export": (2, "field 'huge': parameters cannot be expressed: an integer is beyond"),
        "diagram": (2, "an integer is beyond the limit of 4300 digits")},
    "parameters naming a class outside the policy": {
        "show": (0, "marker_mod.Thing"), "list": (0, "Root"), "check": (1, "Leaf.named"),
        "verify": (1, "marker_mod"), "export": (2, "field 'named': parameters do not decode"),
        "diagram": (2, "field 'named'")},
    "a field class outside the policy": {
        "show": (0, "this.Field"), "list": (0, "Root"), "check": (1, "Leaf.odd"), "verify": (1, "'this'"),
        "export": (2, "field 'odd'"), "diagram": (2, "field 'odd'")},
    "a tree that holds itself": {
        "show": (0, "tree fingerprint"), "list": (0, "Root"), "check": (1, "Leaf.back"), "verify": (1, "cycle"),
        "export": (0, '"root": "Root"'), "diagram": (0, "Root --> Leaf")},
}


@pytest.mark.parametrize("case", RECORDS)
def test_every_command_on_a_hostile_stored_record(store, case):
    change, on_server = RECORDS[case]
    if store.kind == "server" and not on_server:
        pytest.skip("the server refuses to store it")
    change(store)
    outcomes = {}
    for command, args in COMMANDS.items():
        status, out, err = run(store, *args)
        expected_status, fragment = EXPECTED[case][command]
        outcomes[command] = status, fragment in (err if status == 2 else out)
    assert outcomes == {command: (status, True) for command, (status, _) in EXPECTED[case].items()}


REBUILD = textwrap.dedent('''
    import sys
    from orna_engine import PostgresEngine, SqliteEngine
    from orna_models.model import DataModel

    target = sys.argv[1]
    engine = PostgresEngine.at(target) if target.startswith("postgresql") else SqliteEngine.at(target)
    catalogue = type(DataModel)("DataModel", (DataModel,), {"__module__": "rebuild", "_engine": engine})
    try:
        catalogue.get_class("d", "Root")
    except BaseException as error:
        print(type(error).__name__)
''')


def test_the_rebuild_of_a_tree_that_holds_itself_raises_recursion_error(store, tmp_path):
    RECORDS["a tree that holds itself"][0](store)
    # Away from the application's module, so that every class comes from its stored record.
    proc = subprocess.run([sys.executable, "-c", REBUILD, store.target], capture_output=True, text=True,
                          cwd=tmp_path.parent, timeout=120)
    assert proc.stdout == "RecursionError\n", proc.stdout + proc.stderr


def model(document, name):
    return next(m for m in document["models"] if m["name"] == name)


def field(document, model_name, name):
    return next(f for f in model(document, model_name)["fields"] if f["name"] == name)


def edit(change):
    """A file: the exported document after `change`, written as JSON (NaN and Infinity as such)."""
    def write(document):
        change(document)
        return json.dumps(document)
    return write


def text_edit(old, new):
    """A file: the exported text with `old` replaced by `new` once."""
    def write(document):
        text = json.dumps(document)
        assert old in text
        return text.replace(old, new, 1)
    return write


def deep_text(levels):
    return text_edit('"required": true', '"required": true, "sample": ' + "[" * levels + "]" * levels)


def doubled(document):
    document["models"].insert(0, copy.deepcopy(document["models"][0]))


def set_params(model_name, name, **params):
    return edit(lambda d: field(d, model_name, name)["params"].update(params))


FILES = {
    "the literal NaN": (set_params("Leaf", "city", sample=float("nan")), "NaN is no JSON value"),
    "the literal Infinity": (set_params("Leaf", "city", sample=float("-inf")), "-Infinity is no JSON value"),
    "a number out of float range": (text_edit('"required": true', '"required": 1e400'), "beyond the range of a float"),
    "a huge integer": (text_edit('"required": true', '"required": ' + "9" * 5000),
                       "an integer of 5000 digits is beyond the limit of 4300"),
    "nesting beyond the limit": (deep_text(120), "nests deeper than the limit of 105 arrays and objects"),
    "nesting beyond the parser": (deep_text(100_000), "nests deeper than the limit of 105 arrays and objects"),
    "a lone surrogate": (edit(lambda d: field(d, "Leaf", "city").update(description="\ud800")), ENCODE),
    "a field class that is no dotted name": (edit(lambda d: field(d, "Leaf", "city").update({"class": "orna_fields..X"})),
                                             "orna_fields..X' is not a dotted name of a class"),
    "a field class that is a document class": (
        edit(lambda d: field(d, "Leaf", "city").update({"class": "orna_engine.Document"})),
        "field city: orna_engine.Document is not a BaseField class"),
    "a field class outside the policy": (
        edit(lambda d: field(d, "Leaf", "city").update({"class": "marker_mod.Thing"})),
        "field city: marker_mod.Thing is refused: 'marker_mod' is outside ORNA_TRUSTED_MODULES"),
    "a parent that is a field class": (edit(lambda d: model(d, "Leaf").update(parent="orna_fields.StringField")),
                                       "parent: orna_fields.StringField is not a Base class"),
    "a held class that is a field class": (
        set_params("Root", "leaf", document_type={"module": "orna_fields", "class": "StringField"}),
        "field leaf, held class: orna_fields.StringField is not a Base class"),
    "a held class that is no reference": (set_params("Root", "leaf", document_type={"module": "1x", "class": "Leaf"}),
                                          "field leaf, held class: {'module': '1x', 'class': 'Leaf'} is not a reference"),
    "an item class that is a document class": (
        edit(lambda d: field(d, "Root", "tags")["list_params"].update(
            field_class={"module": "orna_engine", "class": "EmbeddedDocument"})),
        "field tags, item class: orna_engine.EmbeddedDocument is not a BaseField class"),
    "an enum class of the standard library": (
        set_params("Leaf", "city", sample={"$enum": {"class": "this.Zen", "value": 1}}),
        "field city: this.Zen is refused: 'this' is outside ORNA_TRUSTED_MODULES"),
    "a field name with an underscore": (edit(lambda d: field(d, "Leaf", "city").update(name="_city")),
                                        ".models[0].fields[0].name: \"_city\" does not match"),
    "an empty field name": (edit(lambda d: field(d, "Leaf", "city").update(name="")),
                            ".models[0].fields[0].name: \"\" is shorter than 1 character"),
    "a model twice": (edit(doubled), "model d/Leaf is there twice"),
    "a field twice": (edit(lambda d: model(d, "Leaf")["fields"].append(field(d, "Leaf", "city"))),
                      "model d/Leaf: field city is there twice"),
    "key fields that are not texts": (edit(lambda d: model(d, "Root")["settings"].update(key_fields=[1])),
                                      ".models[1].settings.key_fields"),
    "partition info that is no dictionary": (
        edit(lambda d: model(d, "Root")["settings"].update(partition_info="all")), ".settings.partition_info"),
    "a setting no engine stores": (
        edit(lambda d: model(d, "Root")["settings"].update(partition_info={"a": {"$set": [1]}})),
        ".settings.partition_info"),
    "parameters that are no dictionary": (
        edit(lambda d: field(d, "Leaf", "city").update(params={"$tuple": []})),
        "field city: parameters are {'$tuple': []}, not a dictionary"),
    "a model name over two lines": (edit(lambda d: model(d, "Leaf").update(name="Le\naf")),
                                    "model d/'Le\\naf': the fingerprint does not match"),
}


@pytest.mark.parametrize("case", FILES)
def test_a_hostile_import_file_is_refused_in_one_line_and_nothing_is_stored(store, case):
    write, fragment = FILES[case]
    status, exported, err = run(store, "export", "--stored", "d", "Root")
    assert status == 0, err
    hostile = store.folder / "hostile.json"
    hostile.write_text(write(json.loads(exported)))
    before = store.snapshot()
    status, out, err = run(store, "import", str(hostile))
    assert (status, out) == (2, "")
    assert str(hostile) in err and fragment in err, err
    assert store.snapshot() == before
