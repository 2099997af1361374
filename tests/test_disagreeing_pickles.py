"""Every reader of stored parameter bytes gives one answer: what the rebuild refuses, the tools refuse
alike, and every refusal of the decoder is a pickle.UnpicklingError.

Each row of PICKLES is a value of the field `tint`'s parameters written into the stored record of
Root. The row the naming policy refuses (`os.system`) shows the one answer all readers give today;
every other row must get that answer from each of them: `show` names the problem, `check` calls
it FIELD_UNREADABLE, `verify` reports the failed rebuild, `export --stored` refuses, the rebuild
raises pickle.UnpicklingError, and `import` refuses a file whose parameters name the same.
"""
import datetime
import decimal
import hashlib
import json
import pickle
import shutil
import textwrap

import pytest

from conftest import run_orna, run_python, store_tree
from orna_engine import SqliteEngine
from orna_models.catalogue import StoredRecords, open_catalogue
from orna_models.catalogue.model.description import describe_record
from orna_models.catalogue.model.params import Global, NewObject, decode_params, dumps
from orna_models.model import DataField, DataModel

APP = textwrap.dedent("""
    import enum
    from orna_engine import Document
    from orna_fields import StringField

    class Color(enum.Enum):
        red = "red"

    class Root(Document):
        _key_fields = ["name"]
        name = StringField(description="Name", required=True)
        tint = StringField(description="Tint")
""")
TRUSTED = {"ORNA_TRUSTED_MODULES": "orna_fields,orna_engine,app"}


def named(module, qualname):
    """The opcodes that push the global module.qualname (protocol 4)."""
    return b"\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(qualname)]) + qualname + b"\x93"


def default(value):
    """Parameter bytes {"default": VALUE}, VALUE given as the opcodes that push it."""
    return b"\x80\x04}\x8c\x07default" + value + b"s."


# The parameters, and the same value as an exported file writes it.
PICKLES = {
    "a global the naming policy refuses": (default(named(b"os", b"system")), {"$class": "os.system"}),
    "a field object reached by REDUCE": (default(named(b"orna_fields", b"StringField") + b"\x8c\x01x\x85R"),
                                         {"$enum": {"class": "orna_fields.StringField", "value": "x"}}),
    "an enum class held as a value": (default(named(b"app", b"Color")), {"$class": "app.Color"}),
    "NEWOBJ on an enum class": (default(named(b"app", b"Color") + b")\x81"),
                                {"$object": {"class": "app.Color", "state": None}}),
    "a global that names a module": (default(named(b"orna_engine", b"codec")), {"$class": "orna_engine.codec"}),
    "a function found through the class's bases": (default(named(b"app", b"Root.__init__")),
                                                   {"$class": "app.Root.__init__"}),
}

REBUILD = """
from orna_engine import SqliteEngine
from orna_models.model import DataModel

class Catalogue(DataModel):
    _engine = SqliteEngine.at("catalogue.db")

try:
    Catalogue.get_class("d", "Root", "", True)
    print("rebuilt")
except Exception as error:
    print(f"{type(error).__module__}.{type(error).__name__}")
"""


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A folder with the app and a catalogue file of Root, its export beside it."""
    folder = tmp_path_factory.mktemp("pickles")
    (folder / "app.py").write_text(APP)
    store_tree(folder, "app:Root", folder / "clean.db", "d")
    proc = run_orna("export", "--stored", "d", "Root", "--catalogue", "clean.db", "-o", "clean.json", cwd=folder)
    assert proc.returncode == 0, proc.stderr
    return folder


def with_params(folder, data):
    """catalogue.db: the clean catalogue with the parameters of Root.tint replaced by `data`."""
    # A new file each time, never one written over: a connection of this process to the one
    # before would go on reading its own view of it.
    for name in ("catalogue.db", "catalogue.db-wal", "catalogue.db-shm"):
        (folder / name).unlink(missing_ok=True)
    shutil.copy(folder / "clean.db", folder / "catalogue.db")
    engine = SqliteEngine.at(str(folder / "catalogue.db"))
    record = engine.load("Catalogue", {"model_name": "Root"})
    for item in record["field_list"]:
        if item["field_name"] == "tint":
            item["field_params"] = data
    engine.save("Catalogue", record.pop("_id"), record)


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def tree_file(folder, params):
    """file.json: the exported tree with the parameters of Root.tint replaced, its fingerprints made again."""
    document = json.loads((folder / "clean.json").read_text())
    model = document["models"][-1]
    model.pop("fingerprint")
    next(item for item in model["fields"] if item["name"] == "tint")["params"] = params
    model["fingerprint"] = sha256(json.dumps(model, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
    document["fingerprint"] = sha256(f"{model['fingerprint']}\n")
    (folder / "file.json").write_text(json.dumps(document))


def answers(folder):
    """What each reader of the stored parameters makes of them."""
    def orna(*args):
        return run_orna(*args, "--catalogue", "catalogue.db", cwd=folder, env=TRUSTED)

    show, check, verify = orna("show", "d", "Root"), orna("check", "app:Root", "--domain", "d"), orna("verify", "d", "Root")
    export = orna("export", "--stored", "d", "Root", "-o", "out.json")
    (folder / "imported.db").unlink(missing_ok=True)
    imported = run_orna("import", "file.json", "--catalogue", "imported.db", "--new", cwd=folder, env=TRUSTED)
    return {
        "show": "problem: field 'tint'" in show.stdout,
        "check": (check.returncode, "breaking FIELD_UNREADABLE Root.tint" in check.stdout),
        "verify": (verify.returncode, "REBUILD_FAILED" in verify.stdout),
        "export": (export.returncode, export.stderr.count("\n")),
        "import": (imported.returncode, imported.stderr.count("\n")),
        "rebuild": run_python(REBUILD, cwd=folder).stdout.strip(),
    }


REFUSED = {"show": True, "check": (1, True), "verify": (1, True), "export": (2, 1), "import": (2, 1),
           "rebuild": "_pickle.UnpicklingError"}


@pytest.mark.parametrize("case", PICKLES)
def test_every_reader_refuses_alike(stored, case):
    data, params = PICKLES[case]
    with_params(stored, data)
    tree_file(stored, params)
    assert answers(stored) == REFUSED


# Bytes the decoder refuses for what they hold, not for their opcodes.
BAD_VALUES = {
    "invalid UTF-8 in a text": b"\x80\x04\x8c\x02\xff\xfe.",
    "invalid UTF-8 in a global's line": b"\x80\x02c\xff\nx\n.",
    "an unhashable key": b"\x80\x04}]Ns.",
    "an unhashable member of a set": b"\x80\x04\x8f(]\x90.",
    "a date of bad bytes": pickle.dumps(datetime.date(2020, 1, 1)).replace(b"\x07\xe4\x01\x01", b"\x07\xe4\x0d\x01"),
    "a bad Decimal text": pickle.dumps(decimal.Decimal("1.5")).replace(b"\x031.5", b"\x03x.5"),
    "an oversized timedelta": pickle.dumps(datetime.timedelta(days=1)).replace(b"K\x01", b"J\xff\xff\xff\x7f"),
}


@pytest.mark.parametrize("case", BAD_VALUES)
def test_every_refusal_of_the_decoder_is_an_unpickling_error(stored, case):
    data = BAD_VALUES[case]
    field = DataField(field_name="f", module_name="orna_fields", class_name="StringField", description="d",
                      field_params=data)
    with pytest.raises(pickle.UnpicklingError):
        field.load_field(None)
    with_params(stored, data)
    model = StoredRecords(open_catalogue(str(stored / "catalogue.db"))).get("d", "Root")
    assert [problem.split(": ")[:2] for problem in model.problems] == [["field 'tint'", "parameters do not decode"]]
    assert "UnpicklingError" in model.problems[0]
    assert run_python(REBUILD, cwd=stored).stdout.strip() == "_pickle.UnpicklingError"


def test_what_the_application_may_be_is_what_the_record_names_whatever_was_described_before():
    """A field object of the application's field class app.Keeper is readable in a record that
    names app.Keeper as a field class, and only there, in whichever order records sharing the
    bytes (and the field) are described."""
    data = dumps({"default": NewObject(Global("app", "Keeper"), {"required": True})})

    def field(name, module, cls):
        return DataField(field_name=name, module_name=module, class_name=cls, description="d", field_params=data)

    records = {
        "names it": DataModel(model_module="app", model_name="A", field_list=[field("k", "app", "Keeper")]),
        "does not": DataModel(model_module="app", model_name="B", field_list=[field("k", "orna_fields", "StringField")]),
        "names it in another field": DataModel(model_module="app", model_name="C", field_list=[
            field("k", "orna_fields", "StringField"), field("j", "app", "Keeper")]),
    }
    expected = {"names it": False, "does not": True, "names it in another field": False}
    for order in (list(records), list(reversed(records))):
        shared = {}
        unreadable = {case: bool(describe_record(records[case], shared).problems) for case in order}
        assert unreadable == expected, order
    with pytest.raises(pickle.UnpicklingError, match="'app.Keeper' makes an object, and only a field class does"):
        decode_params(data)
