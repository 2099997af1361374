"""`show`, `list` and `verify` on real catalogue files, fingerprints, and the bad input of every command."""
import json
import pickle
import sqlite3

import pytest

from conftest import run_orna, run_python, store_tree
from orna_models.catalogue import open_catalogue

APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Address(EmbeddedDocument):
    city = StringField(description="City", required=True)


class Line(EmbeddedDocument):
    sku = StringField(description="SKU")


class Order(Document):
    _key_fields = ["number"]
    number = StringField(description="Number", required=True)
    address = EmbeddedDocumentField(document_type=Address, description="Address")
    lines = ListField(EmbeddedDocumentField(document_type=Line), description="Lines")


class Invoice(Document):
    total = StringField(description="Total", default="0")
'''


@pytest.fixture
def stored(tmp_path):
    """A folder with the module `app`, and a catalogue file holding Order's tree and Invoice in 'sales'."""
    (tmp_path / "app.py").write_text(APP)
    path = tmp_path / "catalogue.db"
    store_tree(tmp_path, "app:Order", path, "sales")
    store_tree(tmp_path, "app:Invoice", path, "sales")
    return tmp_path, str(path)


def records(path):
    """The catalogue's record class, to change stored records as a damaged store would hold them."""
    return open_catalogue(path).record_class


def edit_field(path, model, field, **values):
    record = records(path).load(domain_name="sales", model_name=model)
    item = next(f for f in record.field_list if f.field_name == field)
    for name, value in values.items():
        setattr(item, name, value)
    record.save()


def test_show_gives_the_stored_tree_in_dump_order_with_fingerprints(stored):
    folder, path = stored
    shown = json.loads(run_orna("show", "sales", "Order", "--catalogue", path, "--json").stdout)
    described = json.loads(run_orna("describe", "app:Order", "--domain", "sales", "--json", cwd=folder).stdout)
    assert [m["name"] for m in shown["models"]] == ["Address", "Line", "Order"]
    assert shown["models"] == described["models"] and shown["fingerprint"] == described["fingerprint"]
    assert shown["missing"] == []
    table = run_orna("show", "sales", "Order", "--catalogue", path)
    assert table.returncode == 0
    headers = [line.split()[0] for line in table.stdout.splitlines() if "  domain=" in line]
    assert headers == ["Order", "Address", "Line"]  # for people the root comes first; JSON keeps dump order
    assert table.stdout.splitlines()[-1] == f"tree fingerprint: {shown['fingerprint'][:12]}"


def test_show_reports_a_damaged_record_and_a_missing_one_and_shows_the_rest(stored):
    folder, path = stored
    edit_field(path, "Order", "number", field_params=b"\x80\x04not a pickle")
    with sqlite3.connect(path) as connection:  # the stored record of Line is gone
        ids = [row for row in connection.execute("SELECT doc_id FROM documents") if "Line" in row[0]]
        connection.executemany("DELETE FROM documents WHERE doc_id = ?", ids)
    proc = run_orna("show", "sales", "Order", "--catalogue", path)
    assert proc.returncode == 0, proc.stderr
    assert "problem: field 'number': parameters do not decode: UnpicklingError" in proc.stdout
    assert "missing: Order.lines holds sales/Line, which is not stored" in proc.stdout
    shown = json.loads(run_orna("show", "sales", "Order", "--catalogue", path, "--json").stdout)
    assert [m["name"] for m in shown["models"]] == ["Address", "Order"]
    number = shown["models"][-1]["fields"][0]
    assert list(number["params"]) == ["$pickle"]


def test_list_gives_every_stored_model_and_filters_by_domain(stored):
    folder, path = stored
    store_tree(folder, "app:Invoice", path, "billing")
    listed = json.loads(run_orna("list", "--catalogue", path, "--json").stdout)["models"]
    assert [(m["domain"], m["name"], m["kind"], m["fields"]) for m in listed] == [
        ("billing", "Invoice", "stored", 1),
        ("sales", "Address", "embedded", 1),
        ("sales", "Invoice", "stored", 1),
        ("sales", "Line", "embedded", 1),
        ("sales", "Order", "stored", 3),
    ]
    table = run_orna("list", "--catalogue", path, "--domain", "billing").stdout.splitlines()
    assert table[0].split() == ["domain", "model", "kind", "fields", "fingerprint"]
    assert table[1].split()[:4] == ["billing", "Invoice", "stored", "1"] and len(table) == 3
    assert table[2] == "1 model in the collection Catalogue"


def test_catalogue_comes_from_the_environment_or_a_class_of_the_users(stored):
    folder, path = stored
    (folder / "cat.py").write_text(
        "from orna_engine import SqliteEngine\nfrom orna_models.model import DataModel\n\n"
        f"class Catalogue(DataModel):\n    _engine = SqliteEngine.at({path!r})\n"
    )
    by_path = run_orna("show", "sales", "Order", "--json", env={"ORNA_CATALOGUE": path}).stdout
    by_class = run_orna("show", "sales", "Order", "--catalogue", "cat:Catalogue", "--json", cwd=folder).stdout
    assert json.loads(by_path)["fingerprint"] == json.loads(by_class)["fingerprint"]


def test_list_needs_an_engine_that_can_enumerate(stored):
    folder, path = stored
    (folder / "keyed.py").write_text(
        "from orna_engine import RamEngine\nfrom orna_models.model import DataModel\n\n"
        "class KeyOnly:\n    save, load, clear = RamEngine.save, RamEngine.load, RamEngine.clear\n\n"
        "class Catalogue(DataModel):\n    _engine = KeyOnly\n"
    )
    proc = run_orna("list", "--catalogue", "keyed:Catalogue", cwd=folder)
    assert (proc.returncode, proc.stderr) == (2, "error: the engine of keyed:Catalogue cannot list its records\n")


def test_verify_passes_when_the_records_alone_rebuild(stored):
    folder, path = stored
    proc = run_orna("verify", "sales", "Order", "--catalogue", path)
    assert (proc.returncode, proc.stdout) == (0, "verified: sales/Order rebuilds from its stored records alone\n")
    # Nothing of the application is imported: the rebuild runs where `app` cannot be found at all.
    report = json.loads(run_orna("verify", "sales", "Order", "--catalogue", path, "--json", cwd="/").stdout)
    assert report["ok"] and report["failures"] == report["changes"] == []


FORBIDDEN = b"cos\nsystem\n(S'echo hacked'\ntR."


@pytest.mark.parametrize("damage, failing, message", [
    ({"module_name": "gone_module"}, ["Address", "Order"], "ModuleNotFoundError: No module named 'gone_module'"),
    ({"class_name": "GoneField"}, ["Address", "Order"], "AttributeError:"),
    ({"field_params": FORBIDDEN}, ["Address", "Order"], "UnpicklingError: global 'os.system' is forbidden"),
])
def test_verify_names_each_record_that_does_not_rebuild(stored, damage, failing, message):
    folder, path = stored
    edit_field(path, "Address", "city", **damage)
    proc = run_orna("verify", "sales", "Order", "--catalogue", path, "--json")
    assert proc.returncode == 1, proc.stderr
    report = json.loads(proc.stdout)
    assert [f["model"] for f in report["failures"]] == failing
    assert all(message in f["error"] for f in report["failures"])
    assert "hacked" not in proc.stdout + proc.stderr
    logged = run_orna("verify", "sales", "Order", "--catalogue", path).stdout.splitlines()
    assert [line.split()[:3] for line in logged] == [["breaking", "REBUILD_FAILED", f"{name}:"] for name in failing]
    assert all(message in line for line in logged)


def test_verify_finds_a_held_class_with_no_record_and_a_record_that_rebuilds_differently(stored):
    folder, path = stored
    edit_field(path, "Order", "address", field_params=pickle.dumps({"document_type": {"module": "app", "class": "Gone"}}))
    # Parameters the field class drops when it is built again come back different.
    edit_field(path, "Line", "sku", field_params=pickle.dumps({"_hidden": 1}))
    report = json.loads(run_orna("verify", "sales", "Order", "--catalogue", path, "--json", cwd="/").stdout)
    assert report["failures"] == [
        {"model": "Order", "error": "ValueError: Document class sales-app-Gone not found"},
    ]
    # A parameter no rule judges is to review.
    assert [(c["rule"], c["model"], c["field"]) for c in report["changes"]] == [("FIELD_PARAMETER_CHANGED", "Line", "sku")]


def test_fingerprints_are_equal_in_two_processes_and_change_with_one_parameter(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    runs = [run_orna("describe", "app:Order", "--domain", "sales", "--json", cwd=tmp_path,
                     env={"PYTHONHASHSEED": seed}) for seed in ("1", "2")]
    first, second = (json.loads(proc.stdout) for proc in runs)
    assert first == second
    (tmp_path / "app.py").write_text(APP.replace('description="SKU"', 'description="SKU", sample="S-1"'))
    changed = json.loads(run_orna("describe", "app:Order", "--domain", "sales", "--json", cwd=tmp_path).stdout)
    fingerprints = [[m["fingerprint"] for m in tree["models"]] for tree in (first, changed)]
    assert [a == b for a, b in zip(*fingerprints)] == [True, False, True]
    assert first["fingerprint"] != changed["fingerprint"]


def test_fingerprint_does_not_depend_on_the_order_parameters_were_captured():
    proc = run_python("""
        import pickle
        from orna_models.catalogue.model.description import describe_field
        from orna_models.model import DataField

        def field(params):
            return DataField(field_name="f", module_name="m", class_name="C", description="",
                             field_params=pickle.dumps(params))

        a = describe_field(field({"required": True, "choices": ["x", "y"], "default": "x"}))
        b = describe_field(field({"default": "x", "choices": ["x", "y"], "required": True}))
        c = describe_field(field({"default": "x", "choices": ["y", "x"], "required": True}))
        assert a == b and a != c
        print("ok")
    """)
    assert proc.stdout == "ok\n", proc.stderr


NOT_SQLITE = "not a catalogue\n"


@pytest.mark.parametrize("args, message", [
    (["show", "sales", "Nope"], "error: no stored model sales/Nope in {path}"),
    (["show", "sales", "Order", "--catalogue", "{folder}/missing.db"], "error: no catalogue file {folder}/missing.db"),
    (["show", "sales", "Order", "--catalogue", "{folder}"], "is a directory"),
    (["show", "sales", "Order", "--catalogue", "{folder}/text.db"], "{folder}/text.db"),
    (["list", "--catalogue", "{folder}/other.db"], "{folder}/other.db"),
    (["show", "sales", "Order", "--catalogue", "app:Order"], "error: app:Order is not a subclass of DataModel"),
    (["show", "sales", "Order", "--catalogue", "nosuch:Catalogue"], "error: cannot import module 'nosuch'"),
    (["check", "app:", "--catalogue", "{path}"], "error: expected MODULE:CLASS or MODULE, got 'app:'"),
    (["check", "app.nosuch", "--catalogue", "{path}"], "error: module 'app.nosuch' not found"),
    (["check", "app:Nope", "--catalogue", "{path}"], "error: module 'app' has no class 'Nope'"),
    (["check", "app:StringField", "--catalogue", "{path}"], "error: app:StringField is not a document class"),
    (["check", "app:Order", "--catalogue", "{path}", "--fail-on", "some"], "invalid choice: 'some'"),
    (["verify", "sales", "--catalogue", "{path}"], "the following arguments are required: MODEL"),
    (["export", "--catalogue", "{path}"], "export takes either MODULE:CLASS or --stored DOMAIN MODEL"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
])
def test_bad_input_is_one_line_and_status_2(stored, args, message):
    folder, path = stored
    (folder / "text.db").write_text(NOT_SQLITE)
    with sqlite3.connect(folder / "other.db") as connection:
        connection.execute("CREATE TABLE invoices (number TEXT)")
    before = (folder / "other.db").read_bytes()
    fill = {"path": path, "folder": folder}
    args = [arg.format(**fill) for arg in args]
    proc = run_orna(*args, cwd=folder, env={"ORNA_CATALOGUE": path})
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and message.format(**fill) in proc.stderr, proc.stderr
    assert (folder / "other.db").read_bytes() == before and (folder / "text.db").read_text() == NOT_SQLITE


def test_no_catalogue_given(tmp_path):
    proc = run_orna("list", cwd=tmp_path, env={"ORNA_CATALOGUE": ""})
    assert (proc.returncode, proc.stderr) == (2, "error: no catalogue given: use --catalogue C or set ORNA_CATALOGUE\n")


def test_help_shows_examples():
    proc = run_orna("check", "--help")
    assert proc.returncode == 0
    assert "python -m orna_models check app.models:Order --catalogue catalogue.db --domain sales" in proc.stdout


def test_every_command_runs_on_a_server_catalogue(stored, postgres_dsn):
    folder, path = stored
    exported = folder / "tree.json"
    assert run_orna("export", "--stored", "sales", "Order", "--catalogue", path, "-o", str(exported)).returncode == 0
    imported = run_orna("import", str(exported), "--catalogue", postgres_dsn, "--new")
    assert imported.returncode == 0, imported.stderr
    again = run_orna("export", "--stored", "sales", "Order", "--catalogue", postgres_dsn)
    assert again.stdout == exported.read_text()
    listed = json.loads(run_orna("list", "--catalogue", postgres_dsn, "--json").stdout)["models"]
    assert [m["name"] for m in listed] == ["Address", "Line", "Order"]
    check = run_orna("check", "app:Order", "--catalogue", postgres_dsn, "--domain", "sales", cwd=folder)
    assert check.returncode == 0 and check.stdout.startswith("in sync"), check.stdout + check.stderr
    verify = run_orna("verify", "sales", "Order", "--catalogue", postgres_dsn, cwd="/")
    assert verify.returncode == 0, verify.stdout + verify.stderr


def test_a_server_that_cannot_be_reached_is_one_line_without_its_password(tmp_path):
    pytest.importorskip("psycopg", reason='PostgreSQL tests need psycopg: pip install "./hosts[postgres]"')
    dsn = f"postgresql://orna:s3cret@/postgres?host={tmp_path}&connect_timeout=2"
    proc = run_orna("list", "--catalogue", dsn)
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "s3cret" not in proc.stderr and "orna:***@" in proc.stderr
    proc = run_orna("list", "--catalogue", "postgresql://orna:s3cret@[malformed")
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "s3cret" not in proc.stderr and "not a PostgreSQL connection string" in proc.stderr


def test_a_class_that_fails_to_describe_and_a_record_of_the_wrong_shape_are_one_line(stored):
    folder, path = stored
    (folder / "broken.py").write_text(
        "from orna_engine import Document\nfrom orna_fields import StringField\n\n"
        "class Broken(Document):\n    name = StringField(sample=[lambda: 1])\n"
    )
    proc = run_orna("describe", "broken:Broken", "--domain", "sales", cwd=folder)
    assert proc.returncode == 2 and proc.stderr.startswith("error: cannot describe Broken: "), proc.stderr
    assert proc.stderr.count("\n") == 1
    record = records(path).load(domain_name="sales", model_name="Line")
    record.field_list = ["not a field record"]
    record.save()
    proc = run_orna("show", "sales", "Order", "--catalogue", path)
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "the record of model Line is damaged: AttributeError" in proc.stderr
