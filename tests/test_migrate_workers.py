"""`migrate run --workers N` on the server: each collection cut into parts, one worker process a part.

Four workers end document by document as one does, with counts that add up; a worker killed,
then the parent killed, and the run resumed, end the same; writers live during the run lose no
update; the numbers of workers a run refuses, each in one line.
"""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import run_orna
from orna_engine import PostgresEngine, SqliteEngine
from orna_models.catalogue.operations.migrate_workers import MOST
from orna_models.catalogue.operations.publish import publish
from orna_models.catalogue.store.migration_runs import PARTS
from test_migrate_plan import BASE, app, fill
from test_migrate_run import MIXED, ORDERS, documents, make_plan, migrate, run_beside_writers

# Values filled and converted in place: the workers' transactions run beside each other. MIXED
# moves the documents to another collection: its batches are written one at a time.
IN_PLACE = {"zip": 'StringField(required=True, default="00000")', "qty": "NumberField()"}
PLANS = {"in place": IN_PLACE, "moved": MIXED}


@pytest.fixture
def world(tmp_path, postgres_dsn):
    """As test_migrate_run's world, on the server alone."""
    catalogue = tmp_path / "catalogue.db"
    publish(app(tmp_path, "v1", BASE), str(catalogue), "sales", new=True)
    engine = PostgresEngine.at(postgres_dsn)
    engine.clear()
    fill(engine, ORDERS)
    return tmp_path, catalogue, postgres_dsn, engine


def one_worker_run(world, path, name):
    """The documents after a one-worker run of the plan, on a copy of the store in a file of its own."""
    folder, catalogue, _, engine = world
    reference = SqliteEngine.at(str(folder / f"{name}-reference.db"))
    with reference.transaction():
        for collection in engine.collections():
            reference.save_many(collection, [(d["_id"], {k: v for k, v in d.items() if k != "_id"})
                                             for d in engine.scan_by_id(collection, 500)])
    proc = run_orna("migrate", "run", str(path), "--catalogue", str(catalogue), "--data", reference.path,
                    cwd=folder / name)
    assert proc.returncode == 0, proc.stderr
    return documents(reference)


def status(world, name):
    proc = run_orna("migrate", "status", "--data", world[2], "--json", cwd=world[0] / name)
    return json.loads(proc.stdout)["runs"]


def changed_between(before, after):
    return sum(1 for key, text in before.items() if after.get(key) != text)


@pytest.mark.parametrize("plan", PLANS)
def test_four_workers_end_document_by_document_as_one_does_and_their_counts_add_up(world, plan):
    name = plan.replace(" ", "_")
    path, _ = make_plan(world, name, PLANS[plan])
    before = documents(world[3])
    expected = one_worker_run(world, path, name)
    proc, report = migrate(world, name, "run", path, "--workers", "4", "--batch", "64")
    assert proc.returncode == 0, proc.stderr
    assert documents(world[3]) == expected
    assert report["complete"] and report["workers"] == 4 and report["scanned"] == ORDERS
    assert report["changed"] == changed_between(before, expected) > 0
    assert report["collections"][0]["scanned"] == ORDERS and report["collections"][0]["done"]
    parts = sorted(document["part"]["scanned"] for document in world[3].find(PARTS, {}))
    assert parts == [ORDERS // 4] * 4  # one record a part, of equal parts
    (run,) = status(world, name)
    assert {key: run[key] for key in ("state", "scanned", "changed", "workers")} == \
           {"state": "finished", "scanned": ORDERS, "changed": report["changed"], "workers": 4}
    again, second = migrate(world, name, "run", path, "--workers", "4")
    assert again.returncode == 0 and second["changed"] == 0 and documents(world[3]) == expected


def workers_of(pid, count, timeout=20):
    """The process ids of the `count` worker processes of the run `pid`, once they are all started."""
    children = f"/proc/{pid}/task/{pid}/children"
    if not os.path.exists(children):
        pytest.skip("this system does not list a process's children in /proc")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [int(text) for text in open(children).read().split()]
        if len(found) == count:
            return found
        time.sleep(0.02)
    raise AssertionError(f"the run did not start {count} workers")


def gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


def test_a_worker_killed_then_the_parent_killed_and_the_run_resumed_end_as_one_worker_does(world):
    folder, catalogue, label, engine = world
    path, _ = make_plan(world, "mixed", MIXED)
    original = documents(engine)
    expected = one_worker_run(world, path, "mixed")
    command = [sys.executable, "-m", "orna_models", "migrate", "run", str(path), "--catalogue", str(catalogue),
               "--data", label, "--batch", "25", "--rate", "1200", "--keep-before", "--workers", "4"]
    # The parent killed: its workers die with it.
    runner = subprocess.Popen(command, cwd=folder / "mixed", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    workers = workers_of(runner.pid, 4)
    time.sleep(0.3)
    runner.send_signal(signal.SIGKILL)
    runner.wait()
    assert all(gone(pid) for pid in workers)
    (running,) = status(world, "mixed")  # what the parts landed, summed
    parts = [document["part"] for document in engine.find(PARTS, {})]
    assert running["state"] == "running" and len(parts) == 4
    assert 0 < running["scanned"] == sum(part["scanned"] for part in parts) < ORDERS
    # One worker killed: the others finish their parts, the run says which stopped and how.
    runner = subprocess.Popen(command, cwd=folder / "mixed", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    victim = workers_of(runner.pid, 4)[1]
    time.sleep(0.5)
    os.kill(victim, signal.SIGKILL)
    assert runner.wait(timeout=120) == 2
    message = runner.stderr.read()
    assert message.count("\n") == 1 and "was killed by SIGKILL" in message and "the same command" in message
    # Resumed with another number of workers, it is refused: its parts are cut for four.
    for other in ("2", "1"):
        refused = subprocess.run([*command[:-1], other], cwd=folder / "mixed", capture_output=True, text=True)
        assert refused.returncode == 2 and "started with --workers 4" in refused.stderr, refused.stderr
    done = subprocess.run([*command, "--json"], cwd=folder / "mixed", capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert documents(engine) == expected
    (first,) = status(world, "mixed")
    assert first["state"] == "finished" and first["scanned"] == ORDERS
    assert first["changed"] == changed_between(original, expected)
    reverted = run_orna("migrate", "revert", first["id"], "--data", label, cwd=folder / "mixed")
    assert reverted.returncode == 0, reverted.stdout + reverted.stderr
    assert documents(engine) == original


def test_writers_live_during_a_run_of_four_workers_lose_no_update(world, tmp_path):
    path, _ = make_plan(world, "live", IN_PLACE)
    run, report, _ = run_beside_writers(world, tmp_path, path, "--workers", "4")
    assert report["scanned"] >= ORDERS
    mend, second = migrate(world, "live", "run", path)
    assert mend.returncode == 0
    assert migrate(world, "live", "verify", path, "--allow=shop:Order")[1]["safe"]


@pytest.mark.parametrize("workers, store, message", [
    ("0", "server", f"--workers takes a number from 1 to {MOST}"),
    ("-3", "server", f"--workers takes a number from 1 to {MOST}"),
    (str(MOST + 1), "server", f"--workers takes a number from 1 to {MOST}"),
    ("many", "server", "--workers: invalid int value"),
    ("4", "file", "takes one writer at a time, so workers would only wait for each other"),
])
def test_a_number_of_workers_the_run_cannot_take_is_refused_in_one_line(world, workers, store, message):
    folder, catalogue, label, engine = world
    path, _ = make_plan(world, "bad", IN_PLACE)
    if store == "file":
        label = one_worker_file(folder)
    proc = run_orna("migrate", "run", str(path), "--catalogue", str(catalogue), "--data", label, "--workers", workers,
                    cwd=folder / "bad")
    assert proc.returncode == 2 and message in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert status(world, "bad") == []


def one_worker_file(folder):
    data = SqliteEngine.at(str(folder / "orders.db"))
    fill(data, 10)
    return data.path
