"""Hostile parameter bytes in a stored record, through every reader of stored parameters.

Each row is one technique of the pickle machine (acting on a class or an enum member, reading
copyreg's registry, amplifying through the memo, asking for huge objects, ...), written into the
stored Root record of a real SQLite catalogue file as the parameters of its field `name`. Every
reader (the rebuild in a fresh interpreter, `show`, `list`, `check`, `verify`, `export --stored`,
`site`) must refuse it in one line (`list` only lists the tree), within a time and memory bound,
leave the catalogue as it was, and, in the rebuild, leave the process's classes and enums as they
were.
"""
import copyreg
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from orna_models._naming import LIMITS
from test_hostile_input import Store, stored_field

APP = '''
import copyreg, enum, os, pickle
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField

# An application may register copyreg extensions; this one even warms the registry's cache.
copyreg.add_extension(os.system.__module__, "system", 241)
pickle.loads(pickle.dumps(os.system, 2))


class Color(enum.Enum):
    red = "red"
    blue = "blue"


class Leaf(EmbeddedDocument):
    city = StringField(description="City", required=True)


class Root(Document):
    _key_fields = ["name"]
    name = StringField(description="Name", required=True)
    leaf = EmbeddedDocumentField(document_type=Leaf, description="Leaf")
'''

TRUSTED = "orna_fields,orna_engine,app"

# Runs a command and reports what it cost: the peak memory of the process and the time taken.
HARNESS = textwrap.dedent('''
    import json, resource, sys, time
    started = time.monotonic()
    from orna_models.catalogue.cli.main import main
    code = main(sys.argv[2:])
    with open(sys.argv[1], "w") as out:
        json.dump({"seconds": time.monotonic() - started,
                   "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}, out)
    sys.exit(code)
''')

# Rebuilds Root from its stored record alone; prints the error, then whether any attribute of the
# application's classes, of its enum members or of the framework's classes changed.
REBUILD = textwrap.dedent('''
    import json, resource, sys, time
    started = time.monotonic()
    import app, orna_engine, orna_fields
    from orna_engine import SqliteEngine
    from orna_models.model import DataModel

    CLASSES = [app.Root, app.Leaf, app.Color, orna_engine.Document, orna_engine.EmbeddedDocument,
               orna_engine.Base, orna_fields.StringField, orna_fields.BaseField, DataModel]

    def attributes():
        seen = {cls.__qualname__: sorted((k, repr(v)) for k, v in vars(cls).items()) for cls in CLASSES}
        seen["members"] = [(m.name, repr(m.value), repr(vars(m))) for m in app.Color]
        return seen

    before = attributes()
    engine = SqliteEngine.at(sys.argv[1])
    catalogue = type(DataModel)("DataModel", (DataModel,), {"__module__": "rebuild", "_engine": engine})
    try:
        catalogue.get_class("d", "Root")
        outcome = "rebuilt"
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    print(json.dumps({"outcome": outcome, "unchanged": attributes() == before,
                      "seconds": time.monotonic() - started,
                      "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
''')

LIMIT_VALUES = LIMITS["values"]
SECONDS = 30
PEAK_KIB = 2 << 20  # 2 GiB: far below what the techniques cost an unbounded reader


def text(value):
    data = value.encode("utf-8")
    return b"\x8c" + bytes([len(data)]) + data


def global_(module, name):
    return text(module) + text(name) + b"\x93"


def params(*opcodes):
    """The bytes `{"default": <what opcodes leave>}`, after a protocol 4 header."""
    return b"\x80\x04}" + text("default") + b"".join(opcodes) + b"s."


def shared_lists(depth):
    # L(i+1) = [L(i), L(i)]: each list in the memo, fetched twice by the next.
    opcodes = [b"]\x94"]
    for i in range(1, depth + 1):
        opcodes.append(b"0]\x94(" + (b"h" + bytes([i - 1])) * 2 + b"e")
    return params(*opcodes)


def field_object(cls, *states):
    return params(global_(*cls), b")\x81", *(b"}" + state + b"b" for state in states))


LEAF = ("app", "Leaf")
STRING_FIELD = ("orna_fields", "StringField")
EVERY = ("rebuild", "show", "list", "check", "verify", "export", "site")
# The kind of a class only its module tells: the tools, which import no application code, show
# it by name; the rebuild, and verify through it, refuse it.
REBUILDS = ("rebuild", "verify")

# technique: (parameter bytes, what the refusal says, the readers that refuse it)
HOSTILE = {
    "BUILD on a document class, then POP": (
        b"\x80\x04" + global_(*LEAF) + b"}" + text("get_display_data") + global_("collections", "OrderedDict")
        + b"sb0}.", "BUILD only once, to an object they made", EVERY),
    "BUILD of _value_ on an enum member": (
        params(global_("app", "Color") + text("red") + b"\x85R}" + text("_value_") + text("blue") + b"sb"),
        "BUILD only once, to an object they made", EVERY),
    "EXT1 of a registered extension": (params(b"\x82\xf1" + text("touch pwned") + b"\x85R"), "opcode EXT1", EVERY),
    "EXT2 of a registered extension": (params(b"\x83\xf1\x00" + text("touch pwned") + b"\x85R"), "opcode EXT2", EVERY),
    "EXT4 of a registered extension": (params(b"\x84\xf1\x00\x00\x00" + text("touch pwned") + b"\x85R"),
                                       "opcode EXT4", EVERY),
    "INST": (b"(iapp\nLeaf\n.", "opcode INST", EVERY),
    "OBJ": (params(b"(" + global_(*LEAF) + b"o"), "opcode OBJ", EVERY),
    "PERSID": (b"Pkey\n.", "opcode PERSID", EVERY),
    "BINPERSID": (params(text("key") + b"Q"), "opcode BINPERSID", EVERY),
    "NEWOBJ_EX": (params(global_(*STRING_FIELD) + b")}\x92"), "opcode NEWOBJ_EX", EVERY),
    "DUP": (b"\x80\x04}2.", "opcode DUP", EVERY),
    "memo-shared lists, 40 deep": (shared_lists(40), "more than 10000 values", EVERY),
    "bytearray(1 << 30) by REDUCE": (
        params(global_("builtins", "bytearray") + b"J" + struct.pack("<i", 1 << 30) + b"\x85R"),
        "REDUCE to builtins.bytearray in a shape no dump writes", EVERY),
    "bytes of 2**40 asked": (params(b"\x8e" + struct.pack("<Q", 1 << 40)), "pickle data was truncated", EVERY),
    "5 MiB of bytes": (pickle.dumps({"default": b"x" * (5 << 20)}), "more than 4194304 bytes", EVERY),
    "a text shared 10 times": (
        params(b"]\x94(" + b"X" + struct.pack("<I", 1 << 20) + b"x" * (1 << 20) + b"\x94" + b"h\x01" * 9 + b"e"),
        "more than 4194304 bytes", EVERY),
    "an integer of 100,000 bytes": (pickle.dumps({"default": 1 << 800_000}), "more than 8192 bytes", EVERY),
    "lists nested 1,000 deep": (params(b"]" * 1000 + b"a" * 999), "nest deeper than 200 containers", EVERY),
    "a list that holds itself": (params(b"]\x94h\x00a"), "holds itself", EVERY),
    "a memo index far beyond": (params(b"N" + b"r\xff\xff\xff\xff"), "memo index 4294967295 out of order", EVERY),
    "REDUCE of an enum class with two arguments": (
        params(global_("app", "Color") + text("red") + text("blue") + b"\x86R"), "in a shape no dump writes", EVERY),
    "REDUCE of something that is no class": (params(text("os") + b")R"), "REDUCE only to a class they name", EVERY),
    "BUILD twice on a field object": (field_object(STRING_FIELD, b"", b""), "BUILD only once", EVERY),
    "BUILD with (dict, slotstate)": (
        params(global_(*STRING_FIELD) + b")\x81}}" + text("required") + b"\x88s\x86b"),
        "give BUILD a dictionary only", EVERY),
    "a field object's state changed after BUILD": (
        params(global_(*STRING_FIELD) + b")\x81}\x94bh\x00" + text("required") + b"\x88s0"),
        "SETITEM to a container after they used it", EVERY),
    "BUILD keyed by a number": (field_object(STRING_FIELD, b"K\x01\x88s"), "keyed by texts", EVERY),
    "STACK_GLOBAL of a number": (params(b"K\x01" + text("system") + b"\x93"), "STACK_GLOBAL requires str", EVERY),
    "APPEND to a dictionary": (params(b"}N" + b"a"), "APPEND only to a list", EVERY),
    "values left on the stack": (b"\x80\x04" + global_(*LEAF) + b"}.", "leave 1 values unused", EVERY),
    "a frame beyond the bytes": (b"\x80\x04\x95" + struct.pack("<Q", 1 << 40) + b"}.", "truncated", EVERY),
    "truncated": (pickle.dumps({"default": "x"})[:-3], "pickle data was truncated", EVERY),
    "a value type's class as a value": (params(global_("collections", "OrderedDict")),
                                        "hold the class collections.OrderedDict, which is no value", EVERY),
    "a UUID with a state of its own": (
        params(global_("uuid", "UUID") + b")\x81}" + text("int") + b"J\xff\xff\xff\xffsb"),
        "the state of a UUID", EVERY),
    "a forbidden global": (pickle.dumps({"default": os.system}), "global 'posix.system' is forbidden", EVERY),
    "an enum member of a document class": (params(global_(*LEAF) + text("red") + b"\x85R"),
                                           "'app.Leaf' is called, and only an enum class is", REBUILDS),
    "a field object of a document class": (field_object(LEAF, text("x") + b"K\x01s"),
                                           "'app.Leaf' makes an object, and only a field class does", REBUILDS),
    "an enum class as a value": (params(global_("app", "Color")),
                                 "'app.Color' is held as a value, and only a field or document class is", REBUILDS),
}

COMMANDS = {
    "show": ["show", "d", "Root"],
    "list": ["list"],
    "check": ["check", "app:Root", "--domain", "d", "--json"],
    "verify": ["verify", "d", "Root", "--json"],
    "export": ["export", "--stored", "d", "Root"],
    "site": ["site"],
}


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    """A catalogue file holding the tree of APP."""
    (tmp_path / "app.py").write_text(APP)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("app", None)
    result = Store("file", str(tmp_path / "catalogue.db"), tmp_path)
    result.fill()
    # The extension is the readers' to meet: this process's own pickles must not use it.
    copyreg.remove_extension(os.system.__module__, "system", 241)
    yield result
    sys.modules.pop("app", None)


def environment(folder):
    return {**os.environ, "PYTHONDONTWRITEBYTECODE": "1", "ORNA_TRUSTED_MODULES": TRUSTED,
            "PYTHONPATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))}


def bounded(cost):
    return cost["seconds"] < SECONDS and cost["peak_kib"] < PEAK_KIB


def run_command(catalogue, name):
    """(exit status, stdout and stderr, within the bounds) of one command on the catalogue."""
    costs = catalogue.folder / "cost.json"
    args = [*COMMANDS[name], "--catalogue", catalogue.target]
    if name == "site":
        args += ["-o", str(catalogue.folder / "site")]
    proc = subprocess.run([sys.executable, "-c", HARNESS, str(costs), *args], capture_output=True, text=True,
                          cwd=catalogue.folder, timeout=120, env=environment(catalogue.folder))
    assert "Traceback" not in proc.stderr and proc.stderr.count("\n") <= 1, proc.stderr
    return proc.returncode, proc.stdout + proc.stderr, bounded(json.loads(costs.read_text()))


def rebuild(catalogue):
    proc = subprocess.run([sys.executable, "-c", REBUILD, catalogue.target], capture_output=True, text=True,
                          cwd=catalogue.folder, timeout=120, env=environment(catalogue.folder))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def site_text(catalogue):
    return "".join(path.read_text() for path in (catalogue.folder / "site").rglob("*.html"))


def refused_by(catalogue, reader, fragment):
    """Whether `reader` refuses the stored parameters, saying `fragment`, within the bounds."""
    if reader == "rebuild":
        result = rebuild(catalogue)
        return (result["outcome"].startswith("UnpicklingError: ") and fragment in result["outcome"]
                and result["unchanged"] and bounded(result))
    status, output, within = run_command(catalogue, reader)
    if reader == "site":
        return status == 0 and within and "parameters do not decode" in site_text(catalogue)
    if reader == "list":  # a tree's fingerprint covers the unreadable bytes as they are
        return status == 0 and within and "Root" in output
    # export refuses the tree in one line; the others report the field and go on.
    expected = {"show": 0, "check": 1, "verify": 1, "export": 2}[reader]
    said = fragment in output and (reader != "check" or "FIELD_UNREADABLE" in output)
    return status == expected and said and within


@pytest.mark.parametrize("technique", HOSTILE)
def test_hostile_parameters_are_refused_by_every_reader(catalogue, technique):
    data, fragment, readers = HOSTILE[technique]
    root = catalogue.record("Root")
    root["field_list"][0]["field_params"] = data
    catalogue.put(root)
    before = catalogue.snapshot()
    outcomes = {reader: refused_by(catalogue, reader, fragment) for reader in readers}
    assert outcomes == dict.fromkeys(readers, True)
    assert catalogue.snapshot() == before
    assert not (catalogue.folder / "pwned").exists()


def test_honest_parameters_of_the_same_kinds_are_read_by_every_reader(catalogue):
    # The same harness on what a dump writes: an enum member, a field object, shared values.
    import app
    from orna_fields import StringField

    shared = ["x"] * 3
    honest = {"default": {"colour": app.Color.red, "item": StringField(required=True), "a": shared, "b": shared}}
    root = catalogue.record("Root")
    root["field_list"].append(stored_field("fine", honest))
    catalogue.put(root)
    assert rebuild(catalogue)["outcome"] == "rebuilt"
    for reader in ("show", "list", "verify", "export", "site"):
        status, output, within = run_command(catalogue, reader)
        assert (status, within, "do not decode" in output) == (0, True, False), output


def test_an_import_file_whose_parameters_the_decoder_refuses_stores_nothing(catalogue):
    from orna_models.catalogue.model.canonical import canonical_text, sha256
    from test_hostile_input import run

    status, exported, err = run(catalogue, "export", "--stored", "d", "Root")
    assert status == 0, err
    document = json.loads(exported)
    leaf = next(model for model in document["models"] if model["name"] == "Leaf")
    # Within what a file may hold, beyond what one parameter set may decode to.
    leaf["fields"][0]["params"]["choices"] = list(range(LIMIT_VALUES))
    leaf["fingerprint"] = sha256(canonical_text({k: v for k, v in leaf.items() if k != "fingerprint"}))
    document["fingerprint"] = sha256("".join(f"{model['fingerprint']}\n" for model in document["models"]))
    hostile = catalogue.folder / "hostile.json"
    hostile.write_text(json.dumps(document))
    before = catalogue.snapshot()
    status, out, err = run(catalogue, "import", str(hostile))
    assert (status, out) == (2, "")
    assert f"model d/Leaf: field 'city': parameters do not decode: UnpicklingError: the parameters hold more than {LIMIT_VALUES} values" in err
    assert catalogue.snapshot() == before
