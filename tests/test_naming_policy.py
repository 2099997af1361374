"""The naming policy: which modules named by stored records and stored parameters may be imported,
the strict mode of ORNA_TRUSTED_MODULES, and imports that end with SystemExit."""
import json
import os
import pickle
import pkgutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import run_orna, run_python
from orna_models._naming import VALUE_TYPES, refusal
from orna_models.model import DataField, DataModel

pytestmark = pytest.mark.skipif("ORNA_TRUSTED_MODULES" in os.environ,
                                reason="the default policy is tested without ORNA_TRUSTED_MODULES")

STDLIB = "is a standard-library module"
MAIN = "is a program's __main__"
MALFORMED = "is not a dotted module name"


@pytest.mark.parametrize("name, reason", [
    ("app", None),
    ("app.models", None),
    ("orna_fields", None),
    ("ñandú.modelos", None),
    # the modules of the value types that stored parameters hold, and nothing else of the library
    ("builtins", None),
    ("datetime", None),
    ("decimal", None),
    ("uuid", None),
    ("collections", None),
    ("collections.abc", f"'collections.abc' {STDLIB}"),
    ("enum", f"'enum' {STDLIB}"),
    ("copyreg", f"'copyreg' {STDLIB}"),
    ("os", f"'os' {STDLIB}"),
    ("os.path", f"'os.path' {STDLIB}"),
    ("this", f"'this' {STDLIB}"),
    ("_decimal", f"'_decimal' {STDLIB}"),
    # what ships with the interpreter beyond sys.stdlib_module_names, found in its folders
    ("test", f"'test' {STDLIB}"),
    ("test.crashers.gc_inspection", f"'test.crashers.gc_inspection' {STDLIB}"),
    ("test.autotest", f"'test.autotest' {STDLIB}"),
    ("idlelib", f"'idlelib' {STDLIB}"),
    ("turtledemo", f"'turtledemo' {STDLIB}"),
    ("lib2to3.main", f"'lib2to3.main' {STDLIB}"),
    ("ensurepip", f"'ensurepip' {STDLIB}"),
    ("venv", f"'venv' {STDLIB}"),
    ("pydoc_data.topics", f"'pydoc_data.topics' {STDLIB}"),
    ("tkinter", f"'tkinter' {STDLIB}"),
    ("__main__", f"'__main__' {MAIN}"),
    ("pip.__main__", f"'pip.__main__' {MAIN}"),
    ("app.__main__.models", f"'app.__main__.models' {MAIN}"),
    ("", f"'' {MALFORMED}"),
    (".models", f"'.models' {MALFORMED}"),
    ("app.", f"'app.' {MALFORMED}"),
    ("app..models", f"'app..models' {MALFORMED}"),
    ("1app", f"'1app' {MALFORMED}"),
    ("app models", f"'app models' {MALFORMED}"),
    ("app/models", f"'app/models' {MALFORMED}"),
    ("\ud800", f"'\\ud800' {MALFORMED}"),
    (5, "a module name is text, not int"),
    (None, "a module name is text, not NoneType"),
    (b"app", "a module name is text, not bytes"),
])
def test_refusal_of_names(name, reason):
    assert refusal(name) == reason


def test_what_is_installed_beside_the_library_stays_allowed():
    # Installed packages may live inside the library's folder (site-packages of the interpreter
    # itself) or elsewhere (a virtual environment's); listed, not imported.
    folders = [sysconfig.get_path("purelib"), os.path.join(sysconfig.get_path("stdlib"), "site-packages")]
    found = pkgutil.iter_modules([folder for folder in folders if os.path.isdir(folder)])
    installed = {module.name for module in found if module.name.isidentifier()} - sys.stdlib_module_names
    assert {"orna_engine", "hypothesis", "pytest"} <= installed
    assert {name: refusal(name) for name in installed} == dict.fromkeys(installed)


def test_value_types_are_the_standard_classes_the_decoder_admits():
    assert {module for module, _ in VALUE_TYPES} == {"builtins", "datetime", "decimal", "uuid", "collections"}
    for module, name in VALUE_TYPES:
        assert refusal(module) is None
        assert pickle.loads(pickle.dumps(getattr(__import__(module), name))).__name__ == name


# Names of every shape the policy tells apart: parts of identifiers, stdlib names, __main__,
# empty parts and characters no identifier has.
parts = st.sampled_from(["a", "_b", "c1", "ñ", "os", "json", "datetime", "__main__", "", "1x", "a-b"])
names = st.lists(parts, min_size=1, max_size=3).map(".".join)


@settings(max_examples=200, deadline=None)
@given(name=names)
def test_the_extension_refuses_exactly_what_the_policy_refuses(name):
    record = DataField(field_name="f", module_name=name, class_name="StringField",
                       field_params=pickle.dumps({}), description="")
    holder = DataModel(domain_name="d", model_name="M", parent_class="Document")
    reason = refusal(name)
    try:
        record.load_field(holder)
    except ImportError as error:
        refused = str(error).startswith("DataField refuses")
        assert refused == (reason is not None), str(error)
        if refused:
            assert str(error) == f"DataField refuses to import module {name!r} for field 'f' of model d/M: {reason}"
            assert error.name == name
    except (AttributeError, TypeError):  # an allowed module that holds no such field class
        assert reason is None


# A package whose import-time code would leave a file and end the process, and a module that
# ends its own import with SystemExit (or KeyboardInterrupt) after leaving a file.
MARKER_MAIN = """
import pathlib, sys
pathlib.Path({path!r}).write_text("ran")
sys.exit(3)
"""

EXITER = """
import pathlib
pathlib.Path({path!r}).write_text("ran")
raise {exception}
"""


@pytest.fixture
def modules(tmp_path):
    """A folder on the subprocess's path with `marker/__main__.py` and `exiter.py`, and the files
    their import-time code leaves."""
    (tmp_path / "marker").mkdir()
    (tmp_path / "marker" / "__init__.py").write_text("")
    (tmp_path / "marker" / "__main__.py").write_text(MARKER_MAIN.format(path=str(tmp_path / "main-ran")))
    (tmp_path / "exiter.py").write_text(EXITER.format(path=str(tmp_path / "exiter-ran"), exception="SystemExit(3)"))
    (tmp_path / "interrupter.py").write_text(
        EXITER.format(path=str(tmp_path / "interrupter-ran"), exception="KeyboardInterrupt"))
    return tmp_path


# Every place a stored name reaches an import, with the module named by the code's argument.
ATTEMPTS = """
import pickle, sys
from orna_models._naming import refusal
from orna_models.model import BaseModel, DataField, DataModel

def field(module, list_item=False):
    params = pickle.dumps({"field_class": {"module": module, "class": "F"}}) if list_item else None
    return DataField(field_name="f", module_name="orna_engine" if list_item else module,
                     class_name="ListField" if list_item else "F", description="",
                     field_params=pickle.dumps({}), list_params=params)

def held(module):
    return DataField(field_name="f", module_name="orna_engine", class_name="EmbeddedDocumentField",
                     description="", field_params=pickle.dumps({"document_type": {"module": module, "class": "C"}}))

def model(parent=None, fields=()):
    return DataModel(domain_name="d", model_name="M", parent_module=parent or "orna_engine",
                     parent_class="Document", field_list=list(fields))

steps = {
    "field class": lambda m: field(m).load_field(model()),
    "list item class": lambda m: field(m, list_item=True).load_field(model()),
    "held class": lambda m: held(m).load_field(model()),
    "parent class": lambda m: model(parent=m).load_class(),
    "runtime step": lambda m: BaseModel.get_class("d", "C", m),
    # parameters naming the global m.C
    "parameters": lambda m: DataField(
        field_name="f", module_name="orna_fields", class_name="StringField", description="",
        field_params=b"\\x80\\x04\\x8c" + bytes([len(m)]) + m.encode() + b"\\x8c\\x01C\\x93.").load_field(model()),
}
for module in sys.argv[1:]:
    for step, attempt in steps.items():
        try:
            result = attempt(module)
            print(step, module, "->", result)
        except Exception as error:
            cause = type(error.__cause__).__name__ if error.__cause__ else None
            print(step, module, "->", type(error).__name__, error, "| cause:", cause)
# The names the policy refused that an import put into sys.modules anyway (this script is
# itself __main__).
refused = [m for m in sys.argv[1:] if m != "__main__" and refusal(m)]
print("alive", sorted(name for name in sys.modules for m in refused if name == m or name.startswith(m + ".")))
"""


def attempts(folder, *modules, env=None):
    script = folder / "attempts.py"
    script.write_text(ATTEMPTS)
    proc = subprocess.run([sys.executable, str(script), *modules], capture_output=True, text=True, cwd=folder,
                          env={**os.environ, **(env or {})}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "alive []"
    return {tuple(line.split(" -> ")[0].rsplit(" ", 1)): line.split(" -> ", 1)[1] for line in lines[:-1]}


# What ships with the interpreter but sys.stdlib_module_names leaves out, or that acts on being
# imported: the regression suite's crashers take the process down, test.autotest runs the whole
# suite, idlelib and turtledemo open windows.
SHIPPED = ["test.crashers.gc_inspection", "test.autotest", "idlelib", "turtledemo"]


def test_refused_names_are_never_imported_at_any_step(modules):
    results = attempts(modules, "marker.__main__", "this", "__main__", *SHIPPED)
    assert not (modules / "main-ran").exists()
    for module, reason in [("marker.__main__", MAIN), ("this", STDLIB), ("__main__", MAIN),
                           *((name, STDLIB) for name in SHIPPED)]:
        why = f"'{module}' {reason}"
        assert results[("field class", module)] == (
            f"ImportError DataField refuses to import module '{module}' for field 'f' of model d/M: {why} | cause: None")
        assert results[("parent class", module)] == (
            f"ImportError DataModel refuses to import module '{module}' for the parent class of model d/M: {why}"
            " | cause: None")
        # the runtime step's miss: the lookup goes on as for a module that does not exist
        assert results[("list item class", module)] == f"ValueError List item class {module}-F not found | cause: None"
        assert results[("held class", module)] == f"ValueError Document class d-{module}-C not found | cause: None"
        assert results[("runtime step", module)] == "None"
        assert results[("parameters", module)] == (
            f"UnpicklingError global '{module}.C' is forbidden: {why} | cause: None")


def test_an_import_ending_with_systemexit_or_keyboardinterrupt_is_an_error_and_the_process_lives(modules):
    results = attempts(modules, "exiter", "interrupter")
    assert (modules / "exiter-ran").exists() and (modules / "interrupter-ran").exists()
    for module, ending, cause in [("exiter", "SystemExit(3)", "SystemExit"),
                                  ("interrupter", "KeyboardInterrupt()", "KeyboardInterrupt")]:
        ended = f"ended with {ending} | cause: {cause}"
        assert results[("field class", module)] == (
            f"ImportError importing module '{module}' for field 'f' of model d/M {ended}")
        assert results[("parent class", module)] == (
            f"ImportError importing module '{module}' for the parent class of model d/M {ended}")
        for step, purpose in [("list item class", "class 'F'"), ("held class", "class 'C'"),
                              ("runtime step", "class 'C'")]:
            assert results[(step, module)] == f"ImportError importing module '{module}' for {purpose} {ended}"
        assert results[("parameters", module)] == (
            f"ImportError importing module '{module}' for the global '{module}.C' of stored field parameters {ended}")


def test_strict_mode_imports_nothing_beyond_the_trusted_prefixes(modules):
    (modules / "trusted").mkdir()
    (modules / "trusted" / "__init__.py").write_text("")
    (modules / "trusted" / "fields.py").write_text("from orna_fields import StringField\n\nclass F(StringField):\n    pass\n")
    (modules / "trustedx.py").write_text(f"import pathlib\npathlib.Path({str(modules / 'x-ran')!r}).write_text('ran')\n")
    env = {"ORNA_TRUSTED_MODULES": " trusted , orna_fields,orna_engine"}
    results = attempts(modules, "trusted.fields", "trustedx", "exiter", "datetime", env=env)
    assert results[("field class", "trusted.fields")].startswith("F(")
    for module in ("trustedx", "exiter"):
        assert results[("field class", module)] == (
            f"ImportError DataField refuses to import module '{module}' for field 'f' of model d/M: "
            f"'{module}' is outside ORNA_TRUSTED_MODULES | cause: None")
        assert results[("runtime step", module)] == "None"
    assert not (modules / "x-ran").exists() and not (modules / "exiter-ran").exists()
    # the value types' modules stay open: stored parameters hold their values
    assert results[("parameters", "datetime")] == "UnpicklingError global 'datetime.C' is forbidden | cause: None"


NAMES = ("trusted", "orna_engine", "trusted.sub.x", "trustedsub", "os", "uuid")


@pytest.mark.parametrize("value, expected", [
    # set but empty: strict, and nothing is trusted
    ("", [False, False, False, False, False, True]),
    ("trusted,", [True, False, True, False, False, True]),
    ("trusted.sub", [False, False, True, False, False, True]),
    (" trusted , orna_engine ,, ", [True, True, True, False, False, True]),
    # the standard library stays refused even when named
    ("os,trusted", [True, False, True, False, False, True]),
])
def test_strict_mode_reads_prefixes_of_dotted_names(value, expected):
    proc = subprocess.run(
        [sys.executable, "-c", f"from orna_models._naming import refusal\nfor name in {NAMES!r}: print(refusal(name))"],
        capture_output=True, text=True, env={**os.environ, "ORNA_TRUSTED_MODULES": value}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert [line == "None" for line in lines] == expected
    for name, line in zip(NAMES, lines):
        if line != "None":
            assert line in (f"'{name}' is outside ORNA_TRUSTED_MODULES", f"'{name}' {STDLIB}")
    assert lines[NAMES.index("os")] == ("'os' " + STDLIB if "os" in value else "'os' is outside ORNA_TRUSTED_MODULES")


def test_verify_reports_a_module_that_ends_its_import_as_a_row(modules):
    (modules / "app.py").write_text(textwrap.dedent("""
        from orna_engine import Document
        from orna_fields import StringField

        class Book(Document):
            title = StringField(description="Title")
    """))
    path = modules / "catalogue.db"
    proc = run_python(f"""
        from orna_engine import SqliteEngine
        from orna_models.model import DataModel
        from app import Book

        class Catalogue(DataModel):
            _engine = SqliteEngine.at({str(path)!r})

        Catalogue.upsert_models(Book, None, "shop")
        record = Catalogue.load(domain_name="shop", model_name="Book")
        record.field_list[0].module_name = "exiter"
        record.save()
    """, cwd=modules)
    assert proc.returncode == 0, proc.stderr
    verified = run_orna("verify", "shop", "Book", "--catalogue", str(path), "--json", cwd=modules)
    assert verified.returncode == 1, verified.stderr
    report = json.loads(verified.stdout)
    assert report["failures"] == [{
        "model": "Book", "module": "exiter",
        "error": "ImportError: importing module 'exiter' for field 'title' of model shop/Book ended with SystemExit(3)",
    }]
    # Wide enough for the whole message: at 80 columns the table cuts it, --json keeps it.
    table = run_orna("verify", "shop", "Book", "--catalogue", str(path), cwd=modules, env={"COLUMNS": "200"})
    assert table.returncode == 1 and "ended with SystemExit(3)" in table.stdout


@pytest.mark.parametrize("module", SHIPPED)
def test_the_tools_refuse_a_record_naming_what_ships_with_the_interpreter(tmp_path, module):
    path = tmp_path / "catalogue.db"
    proc = run_python(f"""
        from orna_engine import Document, SqliteEngine
        from orna_fields import StringField
        from orna_models.model import DataModel

        class Book(Document):
            title = StringField(description="Title")

        class Catalogue(DataModel):
            _engine = SqliteEngine.at({str(path)!r})

        Catalogue.upsert_models(Book, None, "shop")
        record = Catalogue.load(domain_name="shop", model_name="Book")
        record.field_list[0].module_name = {module!r}
        record.save()
    """)
    assert proc.returncode == 0, proc.stderr
    verified = run_orna("verify", "shop", "Book", "--catalogue", str(path), "--json", timeout=60)
    assert verified.returncode == 1, verified.stderr
    assert json.loads(verified.stdout)["failures"] == [{
        "model": "Book", "module": module,
        "error": f"ImportError: DataField refuses to import module {module!r} for field 'title' of model shop/Book: "
                 f"{module!r} {STDLIB}",
    }]
    shown = run_orna("show", "shop", "Book", "--catalogue", str(path), "--json", timeout=60)
    assert shown.returncode == 0, shown.stderr
