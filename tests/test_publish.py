"""publish, history, diff, restore and mode as a user runs them, on a catalogue file."""
import json

import pytest

from conftest import run_orna, run_python
from sample_apps import GROWING


@pytest.fixture
def app(tmp_path):
    (tmp_path / "app.py").write_text(GROWING)
    return tmp_path


# A plain upsert_models into the collection the command line's file catalogues use.
UPSERT = """
from orna_engine import SqliteEngine
from orna_models import model
from app import Order

class Catalogue(model.DataModel):
    _engine = SqliteEngine.at("cat.db")

Catalogue.upsert_models(Order, None, "sales")
"""


def upsert(app, version):
    proc = run_python(f"import os; os.environ['V'] = '{version}'\n" + UPSERT, cwd=app)
    assert proc.returncode == 0, proc.stderr


def orna(app, *args, version=1):
    return run_orna(*args, cwd=app, env={"V": str(version)})


def published(app, version, *extra):
    return orna(app, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales", *extra, version=version)


def history(app, model="Order"):
    proc = orna(app, "history", "sales", model, "--catalogue", "cat.db", "--json")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_two_publishes_and_a_refusal(app):
    first = published(app, 1, "--new", "--message", "first")
    assert first.returncode == 0, first.stderr
    assert "published: sales/Order" in first.stdout
    assert published(app, 2).returncode == 0
    again = published(app, 2)
    assert (again.returncode, again.stdout.split(":")[0]) == (0, "nothing to publish")
    refused = published(app, 3, "--json")
    assert refused.returncode == 1, refused.stderr
    report = json.loads(refused.stdout)
    assert report["status"] == "refused"
    offence, = [item for model in report["models"] for item in model["offences"]]
    assert (offence["rule"], offence["field"], offence["versions"]) == ("FIELD_ADDED_REQUIRED", "code", [1])
    # Nothing of the refused publish is stored: the records are those of V=2, history unchanged.
    assert orna(app, "check", "app:Order", "--catalogue", "cat.db", "--domain", "sales", version=2).returncode == 0
    assert [v["number"] for v in history(app, "Address")["versions"]] == [1, 2]
    order = history(app)["versions"]
    assert [v["number"] for v in order] == [1]
    assert order[0]["origin"]["message"] == "first"
    assert order[0]["model"]["fields"][0]["name"] == "number"


def test_dry_run_answers_without_storing(app):
    dry = published(app, 1, "--new", "--dry-run")
    assert (dry.returncode, dry.stdout.split(":")[0]) == (0, "would be published")
    assert not (app / "cat.db").exists()
    published(app, 1, "--new")
    assert published(app, 3, "--dry-run").returncode == 1
    assert published(app, 2, "--dry-run").returncode == 0
    assert [v["number"] for v in history(app, "Address")["versions"]] == [1]


def test_a_waiver_starts_a_lineage_that_later_checks_stay_within(app):
    published(app, 1, "--new")
    waived = published(app, 3, "--allow-breaking", "all clients upgraded", "--json")
    assert waived.returncode == 0, waived.stderr
    order = history(app)["versions"]
    assert [(v["number"], v["lineage"], v["waived"], v["reason"]) for v in order] == [
        (1, 1, [], None), (2, 2, ["FIELD_ADDED_REQUIRED"], "all clients upgraded")]
    # Against version 1 the required `code` is still new; the new lineage compares with version 2 only.
    later = published(app, 4, "--json")
    assert later.returncode == 0, later.stdout
    outcome, = [m for m in json.loads(later.stdout)["models"] if m["model"] == "Order"]
    assert (outcome["version"], outcome["lineage"], outcome["compared"]) == (3, 2, [2])


def test_history_diff_and_export_of_an_old_version(app, tmp_path):
    published(app, 1, "--new")
    published(app, 2)
    diff = orna(app, "diff", "sales", "Address", "1", "2", "--catalogue", "cat.db")
    assert diff.returncode == 1
    assert "FIELD_ADDED" in diff.stdout and "zip" in diff.stdout
    same = orna(app, "diff", "sales", "Address", "2", "current", "--catalogue", "cat.db")
    assert (same.returncode, same.stdout.split(":")[0]) == (0, "no differences")
    live = orna(app, "diff", "sales", "Order", "1", "app:Order", "--catalogue", "cat.db", "--json", version=3)
    # The root's diff covers its whole tree: Address gained zip between the two.
    assert [(c["model"], c["rule"]) for c in json.loads(live.stdout)["changes"]] == [
        ("Address", "FIELD_ADDED"), ("Order", "FIELD_ADDED_REQUIRED")]
    old = orna(app, "export", "--stored", "sales", "Order", "--version", "1", "--catalogue", "cat.db",
               "-o", str(tmp_path / "old.json"))
    assert old.returncode == 0, old.stderr
    document = json.loads((tmp_path / "old.json").read_text())
    assert [[f["name"] for f in m["fields"]] for m in document["models"]] == [["street"], ["number", "address"]]
    # The old tree is a whole catalogue file: it imports into a catalogue of its own.
    assert orna(app, "import", str(tmp_path / "old.json"), "--catalogue", "old.db", "--new").returncode == 0


def test_restore_goes_through_the_gate(app):
    published(app, 1, "--new")
    published(app, 2)
    refused = orna(app, "restore", "sales", "Address", "1", "--catalogue", "cat.db")
    assert refused.returncode == 1
    assert "FIELD_REMOVED" in refused.stdout and "zip" in refused.stdout
    restored = orna(app, "restore", "sales", "Address", "1", "--catalogue", "cat.db",
                    "--allow-breaking", "zip codes were a mistake")
    assert restored.returncode == 0, restored.stderr
    address = history(app, "Address")["versions"]
    assert [(v["number"], v["restores"], v["lineage"]) for v in address] == [(1, None, 1), (2, None, 1), (3, 1, 2)]
    assert address[2]["fingerprint"] == address[0]["fingerprint"]
    assert orna(app, "diff", "sales", "Address", "1", "current", "--catalogue", "cat.db").returncode == 0


def test_modes_are_stored_shown_and_replayed(app):
    published(app, 1, "--new")
    assert orna(app, "mode", "sales", "Order", "none", "--catalogue", "cat.db").returncode == 0
    assert published(app, 3).returncode == 0  # no mode refuses nothing, and starts no lineage
    shown = json.loads(orna(app, "mode", "sales", "--catalogue", "cat.db", "--json").stdout)["modes"]
    assert shown == [{"domain": "sales", "model": "", "mode": "backward-transitive", "set_on": "default"},
                     {"domain": "sales", "model": "Order", "mode": "none", "set_on": "model"}]
    assert orna(app, "mode", "sales", "Order", "--recheck", "--catalogue", "cat.db").returncode == 0
    recheck = orna(app, "mode", "sales", "Order", "backward", "--recheck", "--catalogue", "cat.db", "--json")
    assert recheck.returncode == 1
    refused, = json.loads(recheck.stdout)["refused"]
    assert (refused["model"], refused["version"], refused["offences"][0]["rule"]) == ("Order", 2,
                                                                                      "FIELD_ADDED_REQUIRED")
    # A recheck stores nothing: the mode is still none.
    assert "none" in orna(app, "mode", "sales", "Order", "--catalogue", "cat.db").stdout
    assert orna(app, "mode", "sales", "full", "--catalogue", "cat.db").returncode == 0
    assert "full" in orna(app, "mode", "sales", "Address", "--catalogue", "cat.db").stdout


def test_records_changed_outside_publish_are_drift(app):
    published(app, 1, "--new")
    upsert(app, 2)
    found = history(app, "Address")
    assert [v["number"] for v in found["versions"]] == [1]
    assert [c["rule"] for c in found["drift"]] == ["FIELD_ADDED"]
    checked = orna(app, "check", "app:Order", "--catalogue", "cat.db", "--domain", "sales", "--json", version=2)
    assert [(d["model"], d["version"]) for d in json.loads(checked.stdout)["drift"]] == [("Address", 1)]
    shown = orna(app, "check", "app:Order", "--catalogue", "cat.db", "--domain", "sales", version=2).stdout
    assert shown.startswith("in sync") and "drift: the stored records of sales/Address differ from its version 1" in shown
    again = published(app, 1, "--json")
    report = json.loads(again.stdout)
    assert [(d["model"], d["version"]) for d in report["drift"]] == [("Address", 1)]
    # The published content is stored again; no version is added for content history already has.
    assert report["models"] == [] and history(app, "Address")["drift"] == []


def test_a_catalogue_stored_before_history_gets_its_first_version_at_its_first_publish(app):
    upsert(app, 1)
    assert "no published version" in orna(app, "history", "sales", "Order", "--catalogue", "cat.db").stdout
    refused = json.loads(published(app, 3, "--json").stdout)
    assert [(o["rule"], o["versions"]) for m in refused["models"] for o in m["offences"]] == [
        ("FIELD_ADDED_REQUIRED", ["current"])]
    assert published(app, 2).returncode == 0
    assert [v["number"] for v in history(app)["versions"]] == [1]


@pytest.mark.parametrize("args", [
    ("mode", "sales", "Order", "sideways"),
    ("mode", "sales", "a", "b", "c"),
    ("diff", "sales", "Order", "1", "yesterday"),
    ("diff", "sales", "Order", "9", "current"),
    ("restore", "sales", "Order", "9"),
    ("export", "--version", "1"),
    ("publish", "app:Nothing", "--domain", "sales"),
])
def test_bad_input_is_one_line_and_status_2(app, args):
    published(app, 1, "--new")
    proc = orna(app, *args, "--catalogue", "cat.db")
    assert proc.returncode == 2, proc.stdout
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1


def test_a_publish_the_store_refuses_is_one_line_and_stores_nothing(app):
    published(app, 1, "--new")
    before = (app / "cat.db").read_bytes()
    proc = published(app, 5, "--allow-breaking", "the gate passes; the store refuses")
    assert proc.returncode == 2, proc.stdout
    assert proc.stderr.startswith("error: cannot publish sales/Order in cat.db: ") and proc.stderr.count("\n") == 1
    assert proc.stderr.rstrip().endswith("nothing was stored")
    assert [v["number"] for v in history(app)["versions"]] == [1]
    assert orna(app, "check", "app:Order", "--domain", "sales", "--catalogue", "cat.db").returncode == 0
    assert (app / "cat.db").read_bytes() == before
