"""`migrate run`, `verify`, `status` and `revert` on stores the tests fill, on the file and the server.

Each kind of change planned, run, verified and published through a plain publish; a run killed
with SIGKILL at 20 points and resumed ends as an uninterrupted run does, document by document;
writers of the old code lose no update, and verify names what they left in the old shape; a dry
run writes nothing; revert gives the documents back exactly; hostile documents are named, never a
traceback.
"""
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import run_orna
from orna_engine import PostgresEngine, SqliteEngine
from orna_models.catalogue.gate.migration_ops import apply_operations
from orna_models.catalogue.model.canonical import canonical_text, to_json
from orna_models.catalogue.operations.migrate import plan_migration
from orna_models.catalogue.operations.publish import publish
from orna_models.catalogue.store.history import Store
from orna_models.catalogue.store.open import open_catalogue
from orna_models.catalogue.store.verifications import collection_of
from test_migrate_plan import BASE, CASES, app, fill, order

ORDERS = 2000
MIGRATION = "orna_migration."
# A plan of several kinds at once: a nested fill, a conversion in a list, a drop, and a move.
MIXED = {"zip": 'StringField(required=True, default="00000")', "qty": "NumberField()", "note": "",
         "meta": {"collection_name": "Orders"}}


@pytest.fixture(params=["file", "server"])
def world(request, tmp_path):
    """(folder, catalogue path, data store as the command line names it, its engine), version 1 published."""
    catalogue = tmp_path / "catalogue.db"
    publish(app(tmp_path, "v1", BASE), str(catalogue), "sales", new=True)
    if request.param == "server":
        label = request.getfixturevalue("postgres_dsn")
        engine = PostgresEngine.at(label)
        engine.clear()
    else:
        label = str(tmp_path / "orders.db")
        engine = SqliteEngine.at(label)
    fill(engine, ORDERS)
    return tmp_path, catalogue, label, engine


def make_plan(world, name, values, flags=None):
    folder, catalogue, label, engine = world
    report = plan_migration(app(folder, name, {**BASE, **values}), open_catalogue(str(catalogue)), "sales",
                            data=(label, engine), **(flags or {}))
    assert report.needed == []
    path = folder / f"{name}.json"
    path.write_text(report.text)
    return path, report.plan


def orna(world, name, *args):
    folder, catalogue, label, _ = world
    proc = run_orna(*args, cwd=folder / name, env={"ORNA_CATALOGUE": str(catalogue)})
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


def migrate(world, name, subcommand, plan, *args):
    proc = orna(world, name, "migrate", subcommand, str(plan), "--data", world[2], "--json", *args)
    return proc, (json.loads(proc.stdout) if proc.stdout.strip() else None)


def documents(engine):
    """{(collection, identifier): the document's canonical text} of every application collection: exact in
    types, blind to the order of keys (the server's jsonb keeps none)."""
    found = {}
    for collection in engine.collections():
        if not collection.startswith(MIGRATION):
            found.update(((collection, document["_id"]), canonical_text(to_json(document)))
                         for document in engine.scan_by_id(collection, 500, damaged=lambda *row: None))
    return found


def code_of(case_flags):
    return [f"--allow={name}" for name in case_flags.get("hooks", {}).values()]


@pytest.mark.parametrize("case", CASES)
def test_each_kind_of_change_is_run_verified_and_published(world, case):
    values, flags, _ = CASES[case]
    name = f"c{list(CASES).index(case)}"
    path, plan = make_plan(world, name, values, flags)
    allow = code_of(flags) + [f"--allow={plan['operations'][0]['class']}" for plan in plan["collections"]
                              if plan["operations"][0]["kind"] == "rekey"]
    before = documents(world[3])
    first, report = migrate(world, name, "run", path, *allow)
    assert first.returncode == 0, first.stderr
    assert report["complete"] and report["scanned"] == ORDERS and report["failures"] == []
    after = documents(world[3])
    changed = sum(1 for key, text in before.items() if after.get(key) != text)
    assert report["changed"] == changed > 0
    again, second = migrate(world, name, "run", path, *allow)
    assert again.returncode == 0 and second["changed"] == 0 and second["run"] != report["run"]
    verified, found = migrate(world, name, "verify", path, "--allow=shop:Order", *allow)
    assert verified.returncode == 0 and found["safe"] and found["recorded"], verified.stdout
    published = orna(world, name, "publish", "shop:Order", "--domain", "sales", "--json")
    assert published.returncode == 0, published.stdout
    history = json.loads(orna(world, name, "history", "sales", "Order", "--json").stdout)
    on_data = history["versions"][-1]["on_data"]
    if json.loads(published.stdout)["models"] and on_data is not None:
        assert on_data["migration"]["plan"] == plan["fingerprint"]
        assert on_data["migration"]["run"]["id"] == report["run"]
    # Published, the plan's starting point is gone: a run of it is refused in one line.
    stale, _ = migrate(world, name, "run", path, *allow)
    assert stale.returncode == 2 and "the plan is out of date" in stale.stderr


def test_verify_records_nothing_for_another_tree_and_a_publish_without_it_is_refused(world):
    path, plan = make_plan(world, "drop", {"note": ""})
    assert migrate(world, "drop", "run", path)[0].returncode == 0
    # The verification of another tree (here: none at all) lets nothing through.
    refused = orna(world, "drop", "publish", "shop:Order", "--domain", "sales")
    assert refused.returncode == 1 and "FIELD_REMOVED" in refused.stdout
    app(world[0], "drop", {**BASE, "note": "", "extra": "memo = StringField()"})
    changed, _ = migrate(world, "drop", "verify", path, "--allow=shop:Order")
    assert changed.returncode == 2 and "is not the tree the plan migrates to" in changed.stderr


def _doubled_key(catalogue):
    """Gives the stored verification record its store twice, the second naming another store."""
    engine, collection = Store(catalogue).engine, collection_of(catalogue)
    document, = engine.find(collection, {})
    engine.save(collection, document.pop("_id"),
                {**document, "verification": document["verification"][:-1] + ',"store":"elsewhere"}'})


def _version_past_its_head(catalogue):
    store = Store(catalogue)
    document = store.engine.load(store.versions, {"key": json.dumps(["sales", "Order", 1])})
    document.pop("_id")
    store.engine.save(store.versions, json.dumps(["sales", "Order", 2]),
                      {**document, "key": json.dumps(["sales", "Order", 2])})


@pytest.mark.parametrize("damage, message", [
    (_doubled_key, 'damaged migration verification record in'),
    (_version_past_its_head, "version 2 is stored, but its head names version 1"),
], ids=["a key given twice in the verification", "a version past its head"])
def test_a_publish_through_a_damaged_verification_or_history_is_refused_in_one_line(world, damage, message):
    path, _ = make_plan(world, "drop", {"note": ""})
    assert migrate(world, "drop", "run", path)[0].returncode == 0
    assert migrate(world, "drop", "verify", path, "--allow=shop:Order")[1]["recorded"]
    # In a process of its own: this one's connection to the catalogue may still see it as the fixture left it.
    code = f"from orna_models.catalogue import open_catalogue; import test_migrate_run as t;" \
           f" t.{damage.__name__}(open_catalogue({str(world[1])!r}))"
    damaged = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(__file__), capture_output=True, text=True)
    assert damaged.returncode == 0, damaged.stderr
    refused = orna(world, "drop", "publish", "shop:Order", "--domain", "sales")
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1 and message in refused.stderr, refused.stderr
    if damage is _doubled_key:
        assert "given twice" in refused.stderr


def test_a_run_killed_at_20_points_ends_as_an_uninterrupted_run(world, tmp_path):
    folder, catalogue, label, engine = world
    path, plan = make_plan(world, "mixed", MIXED)
    original = documents(engine)
    # The uninterrupted run, on a copy of the documents in a store of its own.
    reference = SqliteEngine.at(str(tmp_path / "reference.db"))
    with reference.transaction():
        for collection in engine.collections():
            reference.save_many(collection, [(d["_id"], {k: v for k, v in d.items() if k != "_id"})
                                             for d in engine.scan_by_id(collection, 500)])
    proc = run_orna("migrate", "run", str(path), "--catalogue", str(catalogue), "--data", str(tmp_path / "reference.db"),
                    cwd=folder / "mixed")
    assert proc.returncode == 0, proc.stderr
    expected = documents(reference)
    command = [sys.executable, "-m", "orna_models", "migrate", "run", str(path), "--catalogue", str(catalogue),
               "--data", label, "--batch", "25", "--rate", "300", "--keep-before"]
    for point in range(20):
        runner = subprocess.Popen(command, cwd=folder / "mixed", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.4 + 0.04 * point)
        runner.send_signal(signal.SIGKILL)
        runner.wait()
    done = subprocess.run([*command, "--json"], cwd=folder / "mixed", capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert documents(engine) == expected
    # The first run, resumed after each kill, counts one pass over the documents; any later one (started
    # once it had finished) changes nothing.
    first, *later = json.loads(orna(world, "mixed", "migrate", "status", "--data", label, "--json").stdout)["runs"]
    assert first["state"] == "finished" and first["scanned"] == ORDERS
    assert first["changed"] == sum(1 for key in original if key not in expected or expected[key] != original[key])
    assert all(run["changed"] == 0 for run in later) and report["changed"] == 0 or not later
    again, second = migrate(world, "mixed", "run", path, "--keep-before")
    assert again.returncode == 0 and second["changed"] == 0 and second["scanned"] == 0  # the old collection is empty
    reverted = orna(world, "mixed", "migrate", "revert", first["id"], "--data", label, "--json")
    assert reverted.returncode == 0, reverted.stdout
    assert documents(engine) == original


WRITER = """
import os, random, sys, time
from orna_engine import PostgresEngine, SqliteEngine
label, log, seed, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
engine = PostgresEngine.at(label) if "://" in label else SqliteEngine.at(label)
random.seed(seed)
with open(log, "a") as out:
    for n in range(100000):
        if os.path.exists(stop):
            break
        time.sleep(0.02)
        doc_id = repr((str(random.randrange(2000)),))
        with engine.transaction():
            found = engine.load_ids("Order", [doc_id])[0]
            stored = dict(found)
            stored.pop("_id")
            stored["note"] = f"w{seed}-{n}"
            engine.save("Order", doc_id, stored)
        new = repr((f"new{seed}-{n}",))
        engine.save("Order", new, {**ORDER, "number": f"new{seed}-{n}", "note": f"w{seed}-{n}"})
        out.write(f"{doc_id} w{seed}-{n}\\n{new} w{seed}-{n}\\n")
        out.flush()
"""


def run_beside_writers(world, tmp_path, path, *arguments):
    """`migrate run PATH ARGUMENTS` while three writer processes of the old code insert and update
    throughout; (the run's process, its report, the documents stored after it by identifier), once
    the writers have stopped and no update of theirs is found lost."""
    label, engine = world[2], world[3]
    script = tmp_path / "writer.py"
    script.write_text(WRITER.replace("ORDER", repr(order(1))))
    log, stop = tmp_path / "writes.log", tmp_path / "stop"
    writers = [subprocess.Popen([sys.executable, str(script), label, str(log), str(seed), str(stop)],
                                stderr=subprocess.PIPE) for seed in range(3)]
    time.sleep(0.5)
    run, report = migrate(world, "live", "run", path, "--batch", "50", "--rate", "2000", *arguments)
    stop.write_text("")
    for writer in writers:
        assert writer.wait(timeout=120) == 0, writer.stderr.read()
    assert run.returncode == 0, run.stderr
    last = {}
    for line in log.read_text().splitlines():
        doc_id, note = line.rsplit(" ", 1)
        last[doc_id] = note
    stored = {document["_id"]: document for document in engine.scan_by_id("Order", 500)}
    assert {doc_id: stored[doc_id]["note"] for doc_id in last} == last  # no update lost
    return run, report, stored


def test_writers_of_the_old_code_lose_no_update_and_verify_names_what_they_left(world, tmp_path):
    values = {"zip": 'StringField(required=True, default="00000")', "qty": "NumberField()"}
    path, plan = make_plan(world, "live", values)
    run, _, stored = run_beside_writers(world, tmp_path, path)
    operations = plan["collections"][0]["operations"]
    old_shape = sorted(doc_id for doc_id, document in stored.items() if apply_operations(operations, document).changed)
    assert old_shape  # the writers' documents since the scan passed them
    verified, found = migrate(world, "live", "verify", path, "--allow=shop:Order")
    assert verified.returncode == 1 and not found["recorded"]
    assert sorted(item["id"] for item in found["left"]) == old_shape
    mend, second = migrate(world, "live", "run", path)
    assert mend.returncode == 0 and second["changed"] == len(old_shape)
    assert migrate(world, "live", "verify", path, "--allow=shop:Order")[1]["safe"]


def store_bytes(label, engine):
    if "://" in label:
        return documents(engine)
    with sqlite3.connect(label) as raw:  # what the log holds, into the file, so the file's bytes are the store's
        raw.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return hashlib.sha256(open(label, "rb").read()).hexdigest()


def test_a_dry_run_writes_nothing_and_says_what_would_change(world):
    path, plan = make_plan(world, "dry", MIXED)
    before = store_bytes(world[2], world[3])
    proc, report = migrate(world, "dry", "run", path, "--dry-run")
    assert proc.returncode == 0 and report["run"] is None and report["dry_run"]
    assert report["changed"] == ORDERS and len(report["changing"]) == 1000
    assert store_bytes(world[2], world[3]) == before
    status = orna(world, "dry", "migrate", "status", "--data", world[2], "--json")
    assert json.loads(status.stdout)["runs"] == []


def test_revert_gives_back_exactly_what_no_one_changed_since(world):
    folder, catalogue, label, engine = world
    original = documents(engine)
    path, plan = make_plan(world, "rev", {"note": "", "qty": "NumberField()", "key": ["number", "status"]})
    allow = [f"--allow={plan['collections'][0]['operations'][-1]['class']}"]
    run = migrate(world, "rev", "run", path, "--keep-before", *allow)[1]
    assert run["changed"] == ORDERS
    touched = next(iter(engine.scan_by_id("Order", 10)))
    engine.save("Order", touched["_id"], {**{k: v for k, v in touched.items() if k != "_id"}, "status": "paid"})
    proc = orna(world, "rev", "migrate", "revert", run["run"], "--data", label, "--json")
    assert proc.returncode == 1
    report = json.loads(proc.stdout)
    assert report["restored"] == ORDERS - 1
    assert report["conflicts"] == [{"collection": "Order", "id": touched["_id"], "why": "it was changed since the run"}]
    was = repr(("Order", repr((touched["number"],))))
    assert {repr(key): text for key, text in documents(engine).items() if key != ("Order", touched["_id"])} == \
           {repr(key): text for key, text in original.items() if repr(key) != was}
    # A run that kept no previous states cannot be reverted.
    without = migrate(world, "rev", "run", path, *allow)[1]
    assert without["changed"] == ORDERS  # the touched one gets a new identifier again
    refused = orna(world, "rev", "migrate", "revert", without["run"], "--data", label)
    assert refused.returncode == 2 and "--keep-before" in refused.stderr
    status = json.loads(orna(world, "rev", "migrate", "status", "--data", label, "--json").stdout)
    assert [item["state"] for item in status["runs"]] == ["finished", "finished"]


HOSTILE = {
    "items a text": {**order(7), "items": "not a list"},
    "an embedded document a list": {**order(8), "customer": {"name": "n", "address": [1, 2]}},
    "a value no conversion takes": {**order(9), "items": [{"sku": "x", "qty": "many"}]},
}


def test_hostile_documents_are_counted_left_and_named(world):
    folder, catalogue, label, engine = world
    path, plan = make_plan(world, "hostile", {"zip": 'StringField(required=True, default="00000")', "qty": "NumberField()"})
    for name, document in HOSTILE.items():
        engine.save("Order", f"odd {name}", document)
    if "://" not in label:
        with sqlite3.connect(label) as raw:
            raw.execute("INSERT INTO documents (collection, doc_id, data) VALUES ('Order', 'odd row', '{bad json')")
    before = documents(engine)
    proc, report = migrate(world, "hostile", "run", path)
    assert proc.returncode == 1 and not report["complete"]
    named = {item["id"]: (item["path"], item["why"]) for item in report["failures"]}
    assert set(named) == {f"odd {name}" for name in HOSTILE} | ({"odd row"} if "://" not in label else set())
    assert named["odd items a text"] == ("items", "items holds a str, not a list")
    assert named["odd a value no conversion takes"][0] == "items[0].qty"
    after = documents(engine)
    assert all(after[("Order", doc_id)] == before[("Order", doc_id)] for doc_id in named if doc_id != "odd row")
    assert report["failed"] == len(named) and report["changed"] == ORDERS
    text = orna(world, "hostile", "migrate", "status", "--data", label)
    assert text.returncode == 0 and "odd items a text" in text.stdout


@pytest.mark.parametrize("args, message", [
    (["--batch", "0"], "--batch and --rate take a number above 0"),
    ([], "the plan runs shop_hooks:channel: give it again on this command line"),
])
def test_bad_input_is_one_line(world, args, message):
    path, plan = make_plan(world, "bad", {"extra": "channel = StringField(required=True)"},
                           {"hooks": {"Order.channel": "shop_hooks:channel"}})
    proc, _ = migrate(world, "bad", "run", path, *args)
    assert proc.returncode == 2 and message in proc.stderr and len(proc.stderr.splitlines()) == 1
