"""`migrate` attacked by whoever can write one file or one record: a plan edited and signed again,
a run record, an archive entry or a stored document made by hand.

Whatever it is, the command ends in one line (exit status 2) or names what it leaves, writes
nothing it was not meant to write, and never reports a run complete that skipped documents.
"""
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from orna_engine import SqliteEngine
from orna_models.catalogue.formats.plan_file import plan_text
from orna_models.catalogue.operations.publish import publish
from orna_models.catalogue.store.migration_runs import ARCHIVE, FAILURES, RUNS, document_digest, record_id
from test_migrate_plan import BASE, app, fill, order
from test_migrate_run import ORDERS, documents, make_plan, migrate, orna, world  # noqa: F401 (the fixture)

DROP = {"note": ""}


def signed(plan, edit):
    """The plan edited, with the fingerprint of what it now holds: what anyone can write."""
    plan = json.loads(json.dumps(plan))
    edit(plan)
    plan.pop("fingerprint", None)
    return plan_text(plan)


def _operation(plan):
    return plan["collections"][0]["operations"][0]


def _deep_path(plan):
    _operation(plan)["path"] = [["items", True]] * 5000


def _twice(plan):
    plan["collections"].append(dict(plan["collections"][0]))


def _into_runs(plan):
    plan["collections"][0]["collection"] = RUNS


def _moved_into_archive(plan):
    plan["collections"][0]["operations"].append({"kind": "move", "model": "Order", "field": None, "rule": "R",
                                                 "path": [], "to": ARCHIVE})


def _identifier(field, kind="drop", **entries):
    def edit(plan):
        _operation(plan).update(kind=kind, field=field, **entries)
    return edit


# edit of a plan that matches the store -> what the one line says
HOSTILE_PLANS = {
    "a path deeper than any document": (_deep_path, ".collections[0].operations[0]: {"),
    "a collection named twice": (_twice, "names the collection Order a second time"),
    "the runs' own records": (_into_runs, "holds the records of migration runs"),
    "a move into the archive": (_moved_into_archive, "holds the records of migration runs"),
    "the identifier dropped": (_identifier("_id"), "changes _id"),
    "the identifier renamed": (_identifier("_id", kind="rename", to="number"), "changes _id"),
    "a field renamed to the identifier": (_identifier("note", kind="rename", to="_id"), "changes _id"),
    "a value holding NUL": (_identifier("channel", kind="fill", value="a\x00b"), "writes a text holding NUL"),
}


@pytest.mark.parametrize("case", HOSTILE_PLANS)
def test_a_plan_edited_and_signed_again_is_refused_in_one_line_writing_nothing(world, case):
    edit, message = HOSTILE_PLANS[case]
    path, plan = make_plan(world, "hostile", DROP)
    path.write_text(signed(plan, edit))
    before = documents(world[3])
    proc, _ = migrate(world, "hostile", "run", str(path))
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1 and message in proc.stderr, proc.stderr
    assert documents(world[3]) == before
    assert RUNS not in world[3].collections()


@pytest.fixture
def one_file(tmp_path):
    """(world, as test_migrate_run's) whose documents live in the catalogue's own file."""
    catalogue = tmp_path / "catalogue.db"
    publish(app(tmp_path, "v1", BASE), str(catalogue), "sales", new=True)
    engine = SqliteEngine.at(str(catalogue))
    fill(engine, 50)
    return tmp_path, catalogue, str(catalogue), engine


def _catalogue_collection(plan):
    plan["collections"][0]["collection"] = "Catalogue"


def _moved_into_history(plan):
    _moved_into_archive(plan)
    plan["collections"][0]["operations"][-1]["to"] = "Catalogue.versions"


@pytest.mark.parametrize("edit", [_catalogue_collection, _moved_into_history])
def test_a_plan_never_changes_the_catalogue_that_shares_the_data_store(one_file, edit):
    path, plan = make_plan(one_file, "shared", DROP)
    path.write_text(signed(plan, edit))
    before = {key: text for key, text in documents(one_file[3]).items()}
    proc, _ = migrate(one_file, "shared", "run", str(path))
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert "a collection of the catalogue" in proc.stderr
    assert documents(one_file[3]) == before


def _recorded_run(world, path, plan, edit):
    """The plan's run as a killed run leaves it, its record then edited by hand."""
    run_id = f"{plan['fingerprint'][:12]}-1"
    assert migrate(world, path.stem, "run", str(path), "--batch", "500")[0].returncode == 0
    engine = world[3]
    record = engine.load_ids(RUNS, [run_id])[0]
    record["run"].update(state="running", finished=None)
    edit(record["run"])
    engine.save(RUNS, run_id, {key: value for key, value in record.items() if key != "_id"})
    return run_id


def _no_collections(run):
    run["collections"] = []


def _thousands_of_collections(run):
    run["collections"] = [dict(run["collections"][0], collection=f"c{n}") for n in range(20000)]


def _collection_moved_elsewhere(run):
    run["collections"][0]["to"] = "Elsewhere"


def _count_of_a_text(run):
    run["collections"][0]["scanned"] = "many"


def _time_of_nan(run):
    run["seconds"] = float("nan")


def _checkpoint_of_a_list(run):
    run["collections"][0].update(last=[1, 2], done=False)


# edit of the record of a run left unfinished -> what the one line says (None: any one line)
FORGED_RUNS = {
    "no collections": (_no_collections, "does not hold the collections of its plan"),
    "thousands of collections": (_thousands_of_collections, "does not hold the collections of its plan"),
    "another target": (_collection_moved_elsewhere, "does not hold the collections of its plan"),
    "a count of a text": (_count_of_a_text, "a damaged migration run record"),
    "a time of NaN": (_time_of_nan, "a damaged migration run record"),
    "a checkpoint of a list": (_checkpoint_of_a_list, None),
}


@pytest.mark.parametrize("case", FORGED_RUNS)
def test_a_forged_run_record_is_refused_never_finished_as_complete(world, case):
    edit, message = FORGED_RUNS[case]
    path, plan = make_plan(world, "forged", DROP)
    _recorded_run(world, path, plan, edit)
    proc, report = migrate(world, "forged", "run", str(path))
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, (proc.stderr, report)
    assert message is None or message in proc.stderr, proc.stderr


def _catalogue_record(engine):
    return list(engine.scan_by_id("Catalogue", 1))[0]


def _over_a_catalogue_record(engine, archive):
    record = _catalogue_record(engine)
    archive.update(collection="Catalogue", ids=[record["_id"]], to="Catalogue", to_ids=[record["_id"]],
                   after=[document_digest(record)], before=[{"forged": True}])


def _catalogue_record_taken_away(engine, archive):
    record = _catalogue_record(engine)
    archive.update(to="Catalogue", to_ids=[record["_id"]], after=[document_digest(record)])


FORGE = """
import sys
sys.path.insert(0, {tests!r})
from orna_engine import SqliteEngine
from test_migrate_attacks import ARCHIVE, {forge}
engine = SqliteEngine.at({label!r})
record = list(engine.scan_by_id(ARCHIVE, 100))[0]
{forge}(engine, record["archive"])
engine.save(ARCHIVE, record["_id"], {{name: value for name, value in record.items() if name != "_id"}})
"""


@pytest.mark.parametrize("forge", ["_over_a_catalogue_record", "_catalogue_record_taken_away"])
def test_revert_writes_only_where_the_run_wrote_whatever_its_archive_says(one_file, forge):
    """An archive record names the place to give a document back to and the digest of what is there
    now: forged, it would name a record of the catalogue in the same file."""
    folder, _, label, engine = one_file
    path, plan = make_plan(one_file, "archive", DROP)
    # An archive record a batch: one document a batch, so the forged record holds one.
    run = migrate(one_file, "archive", "run", str(path), "--keep-before", "--batch", "1")[1]
    # A process of its own, as a forger's would be.
    script = FORGE.format(tests=os.path.dirname(__file__), forge=forge, label=label)
    subprocess.run([sys.executable, "-c", script], check=True)
    catalogue = {name: text for name, text in documents(SqliteEngine.at(label)).items()
                 if name[0].startswith("Catalogue")}
    proc = orna(one_file, "archive", "migrate", "revert", run["run"], "--data", label, "--json")
    assert proc.returncode == 1, proc.stdout
    report = json.loads(proc.stdout)
    assert [item["why"] for item in report["conflicts"]] == [
        "its archive record names collections the run did not migrate"]
    assert report["restored"] == 49
    assert {name: text for name, text in documents(SqliteEngine.at(label)).items()
            if name[0].startswith("Catalogue")} == catalogue


def _raw_row(label, doc_id, sqlite_expression, postgres_expression):
    """The stored row of Order `doc_id` changed by SQL, as whoever can write the store's tables would."""
    if "://" in label:
        import psycopg
        with psycopg.connect(label, autocommit=True) as connection:
            connection.execute(f"UPDATE orna_documents SET data = {postgres_expression}"
                               " WHERE collection = 'Order' AND doc_id = %s", (doc_id,))
    else:
        with contextlib.closing(sqlite3.connect(label)) as connection, connection:
            connection.execute(f"UPDATE documents SET data = {sqlite_expression}"
                               " WHERE collection = 'Order' AND doc_id = ?", (doc_id,))


@pytest.mark.parametrize("sqlite_expression, postgres_expression", [
    ("json_set(data, '$._id', '~~~')", "jsonb_set(data, '{_id}', '\"~~~\"')"),
    ("json_remove(data, '$._id')", "data - '_id'"),
])
def test_a_row_whose_id_is_not_its_key_is_named_and_no_document_is_skipped(world, sqlite_expression,
                                                                          postgres_expression):
    path, plan = make_plan(world, "row", DROP)
    first = repr(("0",))
    _raw_row(world[2], first, sqlite_expression, postgres_expression)
    proc, report = migrate(world, "row", "run", str(path), "--batch", "1", "--rate", "100000")
    assert proc.returncode == 1 and report["scanned"] == ORDERS, proc.stderr
    assert [(item["id"], item["why"]) for item in report["failures"]] == [
        (first, "the store cannot read it: the record's _id is not the identifier it is stored under")]
    assert report["changed"] == ORDERS - 1


def test_a_row_of_bytes_that_are_not_utf8_is_named_and_the_run_reads_on(world):
    if "://" in world[2]:
        pytest.skip("the server keeps only UTF-8 text")
    path, plan = make_plan(world, "bytes", DROP)
    with contextlib.closing(sqlite3.connect(world[2])) as connection, connection:
        connection.execute("INSERT INTO documents (collection, doc_id, data) VALUES"
                           " ('Order', 'odd', CAST(X'7B225F6964223A226F6464222C226E6F7465223A2280FF227D' AS TEXT))")
    proc, report = migrate(world, "bytes", "run", str(path))
    assert proc.returncode == 1, proc.stderr
    assert [(item["id"], item["why"]) for item in report["failures"]] == [
        ("odd", "the store cannot read it: the record is not UTF-8 text")]
    assert report["scanned"] == ORDERS + 1 and report["changed"] == ORDERS


FULL = {
    "file": ["CREATE TRIGGER disk_full BEFORE INSERT ON documents WHEN NEW.collection = 'orna_migration.archive' AND"
             " (SELECT count(*) FROM documents WHERE collection = 'orna_migration.archive') >= 5"
             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"],
    "server": ["CREATE FUNCTION full_disk() RETURNS trigger AS $$ BEGIN IF (SELECT count(*) FROM orna_documents"
               " WHERE collection = 'orna_migration.archive') >= 5 THEN RAISE EXCEPTION 'could not extend file:"
               " No space left on device'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
               "CREATE TRIGGER disk_full BEFORE INSERT ON orna_documents FOR EACH ROW WHEN"
               " (NEW.collection = 'orna_migration.archive') EXECUTE FUNCTION full_disk()"],
}
FREED = {"file": ["DROP TRIGGER disk_full"], "server": ["DROP TRIGGER disk_full ON orna_documents"]}


def _sql(label, statements):
    if "://" in label:
        import psycopg
        with psycopg.connect(label, autocommit=True) as connection:
            for statement in statements:
                connection.execute(statement)
    else:
        with contextlib.closing(sqlite3.connect(label)) as connection, connection:
            for statement in statements:
                connection.execute(statement)


def test_a_store_that_fails_in_the_middle_of_a_run_ends_it_in_one_line_and_the_same_command_resumes(world):
    """The store refuses writes after 500 documents (5 batches, an archive record each), as a full disk
    does; freed, the run goes on."""
    store = "server" if "://" in world[2] else "file"
    original = documents(world[3])
    path, plan = make_plan(world, "full", DROP)
    _sql(world[2], FULL[store])
    command = ("run", str(path), "--batch", "100", "--keep-before")
    stopped, _ = migrate(world, "full", *command)
    # With --json, the progress lines of the batches stored, then the one line of the error.
    *lines, error = stopped.stderr.splitlines()
    assert stopped.returncode == 2 and error.startswith("error: "), stopped.stderr
    assert all(json.loads(line)["progress"]["scanned"] <= 500 for line in lines)
    assert "the batch in progress was not stored, those before it stand: the same command resumes run" \
        in stopped.stderr
    [run] = json.loads(orna(world, "full", "migrate", "status", "--data", world[2], "--json").stdout)["runs"]
    assert (run["state"], run["scanned"], run["changed"]) == ("running", 500, 500)
    _sql(world[2], FREED[store])
    resumed, report = migrate(world, "full", *command)
    assert resumed.returncode == 0 and report["run"] == run["id"], resumed.stderr
    assert (report["scanned"], report["changed"]) == (ORDERS, ORDERS)
    assert orna(world, "full", "migrate", "revert", run["id"], "--data", world[2]).returncode == 0
    assert documents(world[3]) == original


def test_a_run_piped_to_a_log_names_every_document_it_left_each_on_a_whole_line(world):
    path, plan = make_plan(world, "log", {"qty": "NumberField()"})
    for number in range(30):
        world[3].save("Order", f"odd {number}\n", {**order(number), "items": "not a list"})
    proc = orna(world, "log", "migrate", "run", str(path), "--data", world[2])
    assert proc.returncode == 1 and proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert sorted(line for line in lines if line.startswith("  Order 'odd")) == sorted(
        f"  Order 'odd {number}\\n' at items: items holds a str, not a list" for number in range(30))
    assert not [line for line in lines if "more (--json" in line]


@pytest.mark.parametrize("doc_id", [b"\x00bytes", float("nan")], ids=["bytes", "NaN"])
def test_a_forged_failure_record_is_refused_in_one_line_by_status(world, doc_id):
    path, plan = make_plan(world, "failure", DROP)
    run = migrate(world, "failure", "run", str(path))[1]["run"]
    world[3].save(FAILURES, record_id(run, "Order", "x"),
                  {"run": run, "failure": {"collection": "Order", "id": doc_id, "path": "p", "why": "w"}})
    for args in [("--json",), ()]:
        proc = orna(world, "failure", "migrate", "status", "--data", world[2], *args)
        assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
        assert "a damaged migration failure record" in proc.stderr


def test_a_forged_archive_record_naming_bytes_is_refused_in_one_line_by_revert(world):
    path, plan = make_plan(world, "bytes", DROP)
    run = migrate(world, "bytes", "run", str(path), "--keep-before")[1]["run"]
    record = world[3].load_ids(ARCHIVE, [record_id(run, "Order", repr(("0",)))])[0]
    record["archive"]["to_ids"][0] = b"\x00"
    world[3].save(ARCHIVE, record["_id"], {name: value for name, value in record.items() if name != "_id"})
    proc = orna(world, "bytes", "migrate", "revert", run, "--data", world[2], "--json")
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "a damaged migration archive record" in proc.stderr


HOSTILE_HOOK = '''
def channel(value, document):
    number = int(document["number"])
    nested = []
    for _ in range(300):
        nested = [nested]
    return {0: {1, 2}, 1: object(), 2: "a\\x00b", 3: nested, 4: 10 ** 4300}.get(number, "web")
'''
# The document of each number, and what its report says of the hook's result.
HOOK_RESULTS = {"0": "a set", "1": "a object", "2": "a text holding NUL", "3": "a value nesting deeper than 100 levels",
                "4": "an integer of more than 4,300 digits"}


def test_a_hook_giving_what_no_store_holds_leaves_that_document_and_the_run_goes_on(world):
    path, plan = make_plan(world, "hook", {"extra": "channel = StringField(required=True)"},
                           {"hooks": {"Order.channel": "shop_hooks:channel"}})
    (world[0] / "hook" / "shop_hooks.py").write_text(HOSTILE_HOOK)
    proc, report = migrate(world, "hook", "run", str(path), "--allow=shop_hooks:channel")
    assert proc.returncode == 1, proc.stderr
    assert {item["id"]: item["why"] for item in report["failures"]} == {
        repr((number,)): f"shop_hooks:channel gave {why}, which no store holds" for number, why in HOOK_RESULTS.items()}
    assert report["changed"] == ORDERS - len(HOOK_RESULTS)


DEPTHS = range(380, 520, 4)


def _deep_rows(label):
    rows = [(f"deep {depth:03}", '{"_id": "deep %03d", "note": "x", "d": %s}' % (depth, "[" * depth + "]" * depth))
            for depth in DEPTHS]
    if "://" in label:
        _sql(label, [f"INSERT INTO orna_documents (collection, doc_id, data, blobs) VALUES ('Order', '{doc_id}',"
                     f" '{text}', '{{}}')" for doc_id, text in rows])
    else:
        _sql(label, [f"INSERT INTO documents (collection, doc_id, data) VALUES ('Order', '{doc_id}', '{text}')"
                     for doc_id, text in rows])


def test_documents_nesting_as_deep_as_the_store_reads_are_left_and_named_never_stopping_the_run(world):
    path, plan = make_plan(world, "deep", DROP)
    _deep_rows(world[2])
    proc, report = migrate(world, "deep", "run", str(path), "--keep-before")
    assert proc.returncode == 1, proc.stderr
    left = {item["id"] for item in report["failures"]}
    assert left == {f"deep {depth:03}" for depth in DEPTHS if depth > 400}
    assert report["changed"] == ORDERS + sum(1 for depth in DEPTHS if depth <= 400)
    assert {item["why"] for item in report["failures"] if item["id"] == "deep 404"} == {
        "it nests deeper than 400 levels, more than a run writes"}
    # What the run archived of the deepest documents it changed reads back: revert gives them back.
    reverted = orna(world, "deep", "migrate", "revert", report["run"], "--data", world[2])
    assert reverted.returncode == 0, reverted.stderr


def test_a_revert_while_its_run_goes_on_leaves_nothing_that_cannot_be_given_back(world):
    original = documents(world[3])
    path, plan = make_plan(world, "racing", DROP)
    folder, catalogue, label, _ = world
    command = [sys.executable, "-m", "orna_models", "migrate", "run", str(path), "--catalogue", str(catalogue),
               "--data", label, "--batch", "20", "--rate", "250", "--keep-before"]
    running = subprocess.Popen(command, cwd=folder / "racing", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    run_id = f"{plan['fingerprint'][:12]}-1"
    time.sleep(2)
    during = orna(world, "racing", "migrate", "revert", run_id, "--data", label)
    if during.returncode == 0:
        # The revert fell between two batches: the run, reverted, stops at its next one.
        assert running.wait(timeout=120) == 2 and "was reverted meanwhile" in running.stderr.read()
    else:
        assert during.returncode == 2 and "went on while it was reverted" in during.stderr, during.stderr
        assert running.wait(timeout=120) == 0, running.stderr.read()
        after = orna(world, "racing", "migrate", "revert", run_id, "--data", label)
        assert after.returncode == 0, after.stderr
    assert documents(world[3]) == original


def test_a_revert_killed_anywhere_ends_as_one_revert_does_when_given_again(world):
    original = documents(world[3])
    path, plan = make_plan(world, "killed", {**DROP, "qty": "NumberField()"})
    run = migrate(world, "killed", "run", str(path), "--keep-before")[1]["run"]
    command = [sys.executable, "-m", "orna_models", "migrate", "revert", run, "--data", world[2]]
    for point in range(8):
        reverting = subprocess.Popen(command, cwd=world[0] / "killed", stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.15 + 0.05 * point)
        reverting.send_signal(signal.SIGKILL)
        reverting.wait()
    last = orna(world, "killed", "migrate", "revert", run, "--data", world[2], "--json")
    assert last.returncode == 0 or "was reverted already" in last.stderr, last.stderr
    assert documents(world[3]) == original
    [state] = json.loads(orna(world, "killed", "migrate", "status", "--data", world[2], "--json").stdout)["runs"]
    assert state["state"] == "reverted"


SAME_FILE = """
import subprocess, sys
from orna_engine import SqliteEngine
from orna_models.catalogue.store.open import open_catalogue
path = sys.argv[1]

def other(code):
    script = f"from orna_engine import SqliteEngine\\nengine = SqliteEngine.at({path!r})\\n{code}"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout

engine = SqliteEngine.at(path)
engine.save("Order", "a", {"n": 1})
catalogue = open_catalogue(path)  # as a script calling run_migration(plan, catalogue, engine) does
other("engine.save('Other', 'b', {})")  # an application writing meanwhile
engine.save("Order", "c", {"n": 2})
print(other("print(engine.load_ids('Order', ['c'])[0])"))
"""


def test_opening_the_catalogue_in_a_file_this_process_writes_loses_none_of_its_writes(one_file):
    """A peek at the file closed a descriptor of it, which drops every lock this process held on it:
    another process then took the write-ahead log for unused and deleted it under this one."""
    # A copy that no descriptor of this process holds: the script's own process is the only one.
    copy = str(one_file[0] / "copy.db")
    with contextlib.closing(sqlite3.connect(one_file[2])) as source, contextlib.closing(sqlite3.connect(copy)) as to:
        source.backup(to)
    proc = subprocess.run([sys.executable, "-c", SAME_FILE, copy], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "{'_id': 'c', 'n': 2}"


def test_an_archive_record_of_a_kept_run_without_its_previous_state_is_refused_by_revert(world):
    path, plan = make_plan(world, "before", DROP)
    run = migrate(world, "before", "run", str(path), "--keep-before")[1]["run"]
    record = world[3].load_ids(ARCHIVE, [record_id(run, "Order", repr(("0",)))])[0]
    record["archive"]["before"] = None
    world[3].save(ARCHIVE, record["_id"], {name: value for name, value in record.items() if name != "_id"})
    changed = documents(world[3])
    proc = orna(world, "before", "migrate", "revert", run, "--data", world[2], "--json")
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "a damaged migration archive record" in proc.stderr
    assert documents(world[3]) == changed
