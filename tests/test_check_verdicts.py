"""The verdicts of `check` at the command line: values compared by their canonical form, choices as
sets of values, stored parameters that cannot be read, and a root that is not stored at all."""
import json
import os
import pickle

import pytest

from conftest import run_orna, store_tree
from orna_models.catalogue import open_catalogue

APP = '''
from orna_engine import Document
from orna_fields import StringField


class Order(Document):
    status = StringField(choices=["open", "paid"])
    kind = StringField(choices=("a", "b"))
    flags = StringField(choices={"x", "y"})
    level = StringField(choices=[0, 1], default=1)
    ratio = StringField(default=0.0)
    city = StringField(description="City")
'''


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A folder holding APP as module `app`, and a catalogue file holding its Order in 'sales'."""
    folder = tmp_path_factory.mktemp("verdicts")
    (folder / "app.py").write_text(APP)
    path = folder / "catalogue.db"
    store_tree(folder, "app:Order", path, "sales")
    return folder, str(path)


def check_json(folder, path, *extra, edits=(), name="changed"):
    """`check --json` of APP's Order with the edits made, in a folder of its own; (status, report)."""
    source = APP
    for old, new in edits:
        assert old in source, old
        source = source.replace(old, new, 1)
    changed = folder / name
    changed.mkdir(exist_ok=True)
    (changed / "app.py").write_text(source)
    proc = run_orna("check", "app:Order", "--catalogue", path, "--domain", "sales", "--json", *extra, cwd=changed)
    assert proc.stderr == ""
    return proc.returncode, json.loads(proc.stdout)


# (edit, expected (rule, level, field) rows, a text the message holds)
CASES = {
    "list to tuple, same values": (
        ('choices=["open", "paid"]', 'choices=("open", "paid")'),
        [("FIELD_CHANGED", "compatible", "status")], "Order.status: choices changed"),
    "values in another order": (
        ('choices=["open", "paid"]', 'choices=["paid", "open"]'),
        [("FIELD_CHANGED", "compatible", "status")], "Order.status: choices changed"),
    "set to frozenset, same values": (
        ('choices={"x", "y"}', 'choices=frozenset({"y", "x"})'),
        [("FIELD_CHANGED", "compatible", "flags")], "Order.flags: choices changed"),
    "tuple widened": (
        ('choices=("a", "b")', 'choices=("a", "b", "c")'),
        [("FIELD_CHOICES_WIDENED", "compatible", "kind")], "Order.kind: choices widened to ('a', 'b', 'c')"),
    "tuple widened into a list": (
        ('choices=("a", "b")', 'choices=["c", "a", "b"]'),
        [("FIELD_CHOICES_WIDENED", "compatible", "kind")], "choices widened to ['c', 'a', 'b']"),
    "set narrowed": (
        ('choices={"x", "y"}', 'choices={"x"}'),
        [("FIELD_CHOICES_NARROWED", "breaking", "flags")], "Order.flags: choices narrowed to {'x'}"),
    "one value swapped for another": (
        ('choices=("a", "b")', 'choices=("a", "c")'),
        [("FIELD_CHOICES_NARROWED", "breaking", "kind")], "choices narrowed to ('a', 'c')"),
    "integers to booleans": (
        ("choices=[0, 1]", "choices=[False, True]"),
        [("FIELD_CHOICES_NARROWED", "breaking", "level")], "choices narrowed to [False, True]"),
    # No choices admit every value.
    "choices dropped": (
        ('choices=["open", "paid"]', ""),
        [("FIELD_CHOICES_WIDENED", "compatible", "status")], "Order.status: choices widened to any value"),
    "default 1 to True": (
        ("default=1", "default=True"),
        [("FIELD_CHANGED", "compatible", "level")], "Order.level: default changed"),
    "default 0.0 to -0.0": (
        ("default=0.0", "default=-0.0"),
        [("FIELD_CHANGED", "compatible", "ratio")], "Order.ratio: default changed"),
}


@pytest.mark.parametrize("case", CASES)
def test_choices_and_values_python_holds_equal(stored, case):
    folder, path = stored
    edit, expected, message = CASES[case]
    status, report = check_json(folder, path, "--fail-on", "breaking", edits=[edit], name=case.replace(" ", "_"))
    assert [(c["rule"], c["level"], c["field"]) for c in report["changes"]] == expected
    assert message in report["changes"][0]["message"]
    assert all("$" not in c["message"] for c in report["changes"])
    assert report["live_fingerprint"] != report["stored_fingerprint"] and not report["in_sync"]
    assert status == (1 if report["breaking"] else 0)


def test_the_stored_values_themselves_are_in_sync(stored):
    folder, path = stored
    status, report = check_json(folder, path, name="unchanged")
    assert (status, report["in_sync"], report["live_fingerprint"]) == (0, True, report["stored_fingerprint"])


# ---- stored parameters that cannot be read ----

# How a stored field of Order is damaged, and what the problem says.
UNREADABLE = {
    "bytes that are no pickle": ({"field_params": b"\x80\x04not a pickle"}, "parameters do not decode"),
    "a forbidden global": ({"field_params": pickle.dumps({"default": os.system})}, "global 'posix.system' is forbidden: 'posix' is a standard-library module"),
    "a builtin that is no value type": ({"field_params": pickle.dumps({"default": eval})},
                                        "global 'builtins.eval' is forbidden"),
    "a field class of the standard library": ({"module_name": "os", "class_name": "system"},
                                              "field class os.system is refused"),
    "a builtin as field class": ({"module_name": "builtins", "class_name": "dict"}, "field class builtins.dict is refused"),
    "parameters that are no bytes": ({"field_params": "text"}, "parameters are str, not bytes"),
    # The live parameters ({}), after a call of a refused global whose result the pickle drops.
    "a refused call beside the live values": ({"field_params": b"c_codecs\nencode\n(Vx\nVlatin1\ntR0}."},
                                              "global '_codecs.encode' is forbidden"),
}


@pytest.fixture
def damaged(tmp_path, request):
    """A catalogue file holding APP's Order with its field `city` damaged as the case says."""
    (tmp_path / "app.py").write_text(APP)
    path = str(tmp_path / "catalogue.db")
    store_tree(tmp_path, "app:Order", path, "sales")
    record = open_catalogue(path).record_class.load(domain_name="sales", model_name="Order")
    item = next(f for f in record.field_list if f.field_name == "city")
    for name, value in UNREADABLE[request.param][0].items():
        setattr(item, name, value)
    record.save()
    return tmp_path, path, UNREADABLE[request.param][1]


@pytest.mark.parametrize("damaged", UNREADABLE, indirect=True)
def test_unreadable_parameters_in_check_show_export_and_list(damaged):
    folder, path, problem = damaged
    proc = run_orna("check", "app:Order", "--catalogue", path, "--domain", "sales", "--fail-on", "breaking",
                    "--json", cwd=folder)
    changes = json.loads(proc.stdout)["changes"]
    assert [(c["rule"], c["level"], c["field"]) for c in changes] == [("FIELD_UNREADABLE", "breaking", "city")]
    assert proc.returncode == 1 and problem in changes[0]["message"]
    assert changes[0]["message"].startswith("Order.city: stored ")

    shown = run_orna("show", "sales", "Order", "--catalogue", path)
    problems = [line for line in shown.stdout.splitlines() if line.startswith("  problem:")]
    assert shown.returncode == 0 and len(problems) == 1
    assert problems[0].startswith("  problem: field 'city': ") and problem in problems[0]

    exported = run_orna("export", "--stored", "sales", "Order", "--catalogue", path)
    assert (exported.returncode, exported.stdout) == (2, "")
    assert exported.stderr.startswith("error: model sales/Order: field 'city': ") and problem in exported.stderr
    assert exported.stderr.count("\n") == 1

    table = run_orna("list", "--catalogue", path).stdout.splitlines()
    assert "unreadable: field 'city': " in table[1] and problem in table[1]
    listed = json.loads(run_orna("list", "--catalogue", path, "--json").stdout)["models"]
    assert len(listed[0]["problems"]) == 1 and problem in listed[0]["problems"][0]


# ---- a root that is not stored at all ----

@pytest.mark.parametrize("domain, catalogue, looked_for, held", [
    ("salse", "catalogue.db", "salse/Order", "it holds the domains sales"),
    ("sales", "other.db", "sales/Order", "it holds the domains billing"),
])
def test_a_root_that_is_not_stored_is_bad_input_unless_new(stored, domain, catalogue, looked_for, held):
    folder, path = stored
    other = folder / "other.db"
    if not other.exists():
        store_tree(folder, "app:Order", other, "billing")
    target = str(folder / catalogue)
    proc = run_orna("check", "app:Order", "--catalogue", target, "--domain", domain, cwd=folder)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == (f"error: {target} has no stored record of {looked_for} ({held});"
                           " give --new for the first check of a new tree\n")
    new = run_orna("check", "app:Order", "--catalogue", target, "--domain", domain, "--new", "--json", cwd=folder)
    report = json.loads(new.stdout)
    assert (new.returncode, report["in_sync"], report["breaking"], report["stored_fingerprint"]) == (1, False, False, None)
    assert [c["rule"] for c in report["changes"]] == ["MODEL_ADDED"]
    breaking_only = run_orna("check", "app:Order", "--catalogue", target, "--domain", domain, "--new",
                             "--fail-on", "breaking", cwd=folder)
    assert breaking_only.returncode == 0 and "MODEL_ADDED" in breaking_only.stdout


def test_new_changes_nothing_for_a_stored_root(stored):
    folder, path = stored
    assert check_json(folder, path, "--new", name="unchanged_new") == check_json(folder, path, name="unchanged_new")


def test_an_engine_that_cannot_list_still_says_what_was_looked_for(stored):
    folder, path = stored
    (folder / "keyed.py").write_text(
        "from orna_engine import RamEngine\nfrom orna_models.model import DataModel\n\n"
        "class KeyOnly:\n    save, load, clear = RamEngine.save, RamEngine.load, RamEngine.clear\n\n"
        "class Catalogue(DataModel):\n    _engine = KeyOnly\n"
    )
    proc = run_orna("check", "app:Order", "--catalogue", "keyed:Catalogue", "--domain", "sales", cwd=folder)
    assert proc.returncode == 2
    assert proc.stderr == ("error: keyed:Catalogue has no stored record of sales/Order (its engine cannot list"
                           " the domains it holds); give --new for the first check of a new tree\n")
