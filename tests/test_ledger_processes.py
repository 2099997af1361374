"""Processes that record their use: many at once on several versions, some killed, and ledgers that
cannot be written (a lock held, a read-only file, a server gone), which never fail a lookup."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import run_orna, with_database
from orna_models.catalogue import open_catalogue
from orna_models.catalogue.model.ledger import parse_window
from orna_models.catalogue.operations.ledger import ledger_view
from test_file_read_only import as_nobody, folder, unprivileged_python  # noqa: F401 (a fixture)

DAY = 86400
T0 = 1_700_000_000.0

# Each V adds an optional field to Order, so each publish makes a version of its own.
APP = """
import json
import os
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField
V = int(os.environ.get("V", "1"))

class Address(EmbeddedDocument):
    street = StringField(description="Street")

class Order(Document):
    number = StringField(description="Order number", required=True)
    address = EmbeddedDocumentField(document_type=Address, description="Where to")
    if V >= 2:
        note = StringField(description="Note")
    if V >= 3:
        memo = StringField(description="Memo")
"""

# A process of a service: rebuilds Order from the catalogue (the app's module is not on its path),
# says so, and runs until its standard input closes. Its clock is the time in a file the test sets.
PROCESS = """
import sys
from orna_engine import {engine}
from orna_models.model import DataModel
from orna_models.ledger import record_use

def clock():
    with open({clock!r}) as file:
        return float(file.read())

class Catalogue(DataModel):
    _engine = {engine}.at({address!r})

record_use({service!r}, {role!r}, interval=0.1, clock=clock)
print(Catalogue.get_class("sales", "Order").__name__, flush=True)
sys.stdin.read()
"""


def start(tmp_path, service, role, address, engine="SqliteEngine"):
    code = PROCESS.format(engine=engine, clock=str(tmp_path / "clock"), address=address, service=service, role=role)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path / "elsewhere")
    assert proc.stdout.readline() == "Order\n", proc.communicate()[1]
    return proc


def set_clock(tmp_path, now):
    (tmp_path / "clock.new").write_text(repr(now))
    os.replace(tmp_path / "clock.new", tmp_path / "clock")


def publish_version(tmp_path, path, v):
    proc = run_orna("publish", "app:Order", "--catalogue", str(path), "--domain", "sales", *(["--new"] if v == 1 else []),
                    cwd=tmp_path / "code", env={"V": str(v)})
    assert proc.returncode == 0, proc.stderr


def uses_by_process(path, now):
    """{(service, version): (last seen, live)} of Order's uses, read at `now` for a window of 7 days."""
    view = ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d"), now=now)
    return {(use.service, item.version): (use.last_seen, use.is_live(now, view.window))
            for item in view.versions for use in item.uses}


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"waited {timeout} s for {what}"
        time.sleep(0.05)


@pytest.fixture
def app(tmp_path):
    (tmp_path / "code").mkdir()
    (tmp_path / "code" / "app.py").write_text(APP)
    (tmp_path / "elsewhere").mkdir()
    set_clock(tmp_path, T0)
    return tmp_path


# Twenty processes of three services: how many of each service run each version, and how many of
# those are killed. A (service, version) whose every process was killed goes stale.
GROUPS = {
    ("billing", "reader", 1): (3, 3), ("shop", "writer", 1): (3, 1), ("reports", "reader", 1): (1, 0),
    ("billing", "reader", 2): (3, 0), ("shop", "writer", 2): (2, 2),
    ("billing", "reader", 3): (2, 1), ("reports", "reader", 3): (4, 4), ("shop", "writer", 3): (2, 0),
}


def test_twenty_processes_on_three_versions_some_killed_are_live_or_stale_as_they_run(app):
    path = app / "catalogue.db"
    running = {}
    try:
        for version in (1, 2, 3):
            publish_version(app, path, version)  # processes started now rebuild this version
            for (service, role, v), (count, _) in GROUPS.items():
                if v == version:
                    running[service, v] = [start(app, service, role, str(path)) for _ in range(count)]
        assert sum(len(procs) for procs in running.values()) == 20
        wait_for(lambda: set(uses_by_process(path, T0)) == set(running), "every process's first write")
        assert all(last == T0 and live for last, live in uses_by_process(path, T0).values())

        for key, (_, killed) in ((key[::2], counts) for key, counts in GROUPS.items()):
            for proc in running[key][:killed]:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        later = T0 + 10 * DAY
        set_clock(app, later)
        alive = {key for key, (count, killed) in ((key[::2], counts) for key, counts in GROUPS.items())
                 if count > killed}
        wait_for(lambda: {key for key, (last, _) in uses_by_process(path, later).items() if last == later} == alive,
                 "the processes still running to refresh their last sighting")
        found = uses_by_process(path, later)
        assert {key for key, (_, live) in found.items() if live} == alive
        assert {key: last for key, (last, live) in found.items() if not live} == {
            ("billing", 1): T0, ("shop", 2): T0, ("reports", 3): T0}
        view = ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d"), now=later)
        assert view.live == [1, 2, 3]  # each version has a process still running
        assert ledger_view(open_catalogue(str(path)), "sales", "Address", parse_window("7d"), now=later).live == [1]
    finally:
        for procs in running.values():
            for proc in procs:
                if proc.poll() is None:
                    proc.stdin.close()
    for procs in running.values():  # the survivors end as processes do: their last write at exit
        for proc in procs:
            proc.wait(timeout=60)
            err = proc.stderr.read()
            assert proc.returncode in (0, -signal.SIGKILL), err
            assert "orna_models ledger" not in err, err


LOOKUP = """
import sys
from orna_engine import {engine}
from orna_models.model import DataModel

class Catalogue(DataModel):
    _engine = {engine}.at({address!r})

print(Catalogue.get_class("sales", "Order").__name__, flush=True)
print(Catalogue.get_class("sales", "Order").__name__, flush=True)
"""


def test_a_locked_file_never_fails_a_lookup_and_is_said_once(app):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")  # the write lock, held while the process runs and ends
    try:
        proc = subprocess.run([sys.executable, "-c", LOOKUP.format(engine="SqliteEngine", address=str(path))],
                              capture_output=True, text=True, cwd=app / "elsewhere", timeout=120,
                              env={**os.environ, "ORNA_LEDGER": "billing", "ORNA_LEDGER_INTERVAL": "0.1"})
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Order\nOrder\n"
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("orna_models ledger: the last write did not end within"), lines
    assert ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d")).versions == []


def test_a_read_only_file_never_fails_a_lookup_and_is_said_once(folder, app):  # noqa: F811
    python = unprivileged_python()
    path = folder / "catalogue.db"
    publish_version(app, path, 1)
    os.chmod(path, 0o444)
    os.chmod(folder, 0o555)
    try:
        proc = as_nobody(python, "from orna_models.ledger import record_use\n"
                                 "record_use('billing', interval=0.1)\n" + LOOKUP.format(engine="SqliteEngine",
                                                                                        address=str(path)))
    finally:
        os.chmod(folder, 0o755)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Order\nOrder\n"
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and "cannot record the use of its models in" in lines[0] and "read-only" in lines[0], lines


def test_a_server_gone_never_fails_the_process_and_is_said_once(app, postgres_server):
    import psycopg
    from psycopg import sql

    name = f"orna_ledger_{os.getpid()}"
    with psycopg.connect(postgres_server, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    dsn = with_database(postgres_server, name)
    try:
        publish_version(app, dsn, 1)
        proc = start(app, "billing", "reader", dsn, engine="PostgresEngine")
        wait_for(lambda: ledger_view(open_catalogue(dsn), "sales", "Order", parse_window("7d"), now=T0).live == [1],
                 "the first write")
    finally:
        with psycopg.connect(postgres_server, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP DATABASE {} WITH (FORCE)").format(sql.Identifier(name)))
    time.sleep(0.5)  # several intervals without a server
    proc.stdin.close()
    proc.wait(timeout=60)
    err = proc.stderr.read()
    assert proc.returncode == 0, err
    lines = err.splitlines()
    assert len(lines) == 1 and "cannot record the use of its models in" in lines[0], lines


def test_the_commands_record_nothing_whatever_the_environment_says(app):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    env = {"ORNA_LEDGER": "tools", "ORNA_LEDGER_INTERVAL": "0.1"}
    for args in (["verify", "sales", "Order"], ["diff", "sales", "Order", "1", "current"]):
        proc = run_orna(*args, "--catalogue", str(path), cwd=app / "elsewhere", env=env)
        assert proc.returncode == 0 and not proc.stderr, proc.stderr
    assert ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d")).versions == []


@pytest.mark.parametrize("value, said", [
    ("billing:owner", "ORNA_LEDGER='billing:owner' is neither SERVICE nor SERVICE:writer; nothing is recorded"),
    (":writer", "ORNA_LEDGER=':writer' is neither SERVICE nor SERVICE:writer; nothing is recorded"),
    ("\u202ebilling", "ORNA_LEDGER: the service's name holds a character that is not printable: '\\u202ebilling';"
                       " nothing is recorded"),
    ("b" * 100_000, "ORNA_LEDGER: the service's name is longer than 200 characters; nothing is recorded"),
])
def test_an_environment_it_cannot_read_is_said_and_records_nothing(app, value, said):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    proc = subprocess.run([sys.executable, "-c", LOOKUP.format(engine="SqliteEngine", address=str(path))],
                          capture_output=True, text=True, cwd=app / "elsewhere", timeout=120,
                          env={**os.environ, "ORNA_LEDGER": value})
    assert proc.returncode == 0 and proc.stdout == "Order\nOrder\n"
    assert proc.stderr.splitlines() == [f"orna_models ledger: {said}"]


@pytest.mark.parametrize("interval", ["1e308", "1e-300", "inf", "nan", "-1", "0", "sixty", "1" * 400])
def test_an_interval_it_cannot_take_is_said_once_and_the_default_kept(app, interval):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    proc = subprocess.run([sys.executable, "-c", LOOKUP.format(engine="SqliteEngine", address=str(path))],
                          capture_output=True, text=True, cwd=app / "elsewhere", timeout=120,
                          env={**os.environ, "ORNA_LEDGER": "billing", "ORNA_LEDGER_INTERVAL": interval})
    assert proc.returncode == 0 and proc.stdout == "Order\nOrder\n", proc.stderr
    (line,) = proc.stderr.splitlines()
    assert line.startswith("orna_models ledger: ORNA_LEDGER_INTERVAL=") and len(line) < 400
    assert line.endswith("is not a number of seconds from 0.1 to 86400; writing once every 60 s")
    (item,) = ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d")).versions
    assert item.version == 1  # written at exit all the same


def test_a_recorder_without_a_thread_never_fails_the_import(app):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    no_thread = ("import threading\n"
                 "def refused(thread):\n"
                 "    raise RuntimeError(\"can't start new thread\")\n"
                 "threading.Thread.start = refused\n")
    proc = subprocess.run([sys.executable, "-c", no_thread + LOOKUP.format(engine="SqliteEngine", address=str(path))],
                          capture_output=True, text=True, cwd=app / "elsewhere", timeout=120,
                          env={**os.environ, "ORNA_LEDGER": "billing"})
    assert proc.returncode == 0 and proc.stdout == "Order\nOrder\n", proc.stderr
    assert proc.stderr.splitlines() == ["orna_models ledger: cannot record as ORNA_LEDGER asks: RuntimeError:"
                                        " can't start new thread; nothing is recorded"]


def test_a_process_of_the_environment_records_at_exit(app):
    path = app / "catalogue.db"
    publish_version(app, path, 1)
    publish_version(app, path, 2)
    proc = subprocess.run([sys.executable, "-c", LOOKUP.format(engine="SqliteEngine", address=str(path))],
                          capture_output=True, text=True, cwd=app / "elsewhere", timeout=120,
                          env={**os.environ, "ORNA_LEDGER": "shop:writer"})  # the default interval: 60 s
    assert proc.returncode == 0 and not proc.stderr, proc.stderr
    (item,) = ledger_view(open_catalogue(str(path)), "sales", "Order", parse_window("7d")).versions
    assert item.version == 2 and [(u.service, u.role) for u in item.uses] == [("shop", "writer")]


def test_ledger_record_from_a_deployment_and_ledger_show(app):
    path = str(app / "catalogue.db")
    publish_version(app, path, 1)
    publish_version(app, path, 2)
    code = app / "code"
    record = ["ledger", "record", "--service", "billing", "--role", "reader", "app:Order", "--catalogue", path,
              "--domain", "sales", "--env", "prod"]
    proc = run_orna(*record, cwd=code, env={"V": "1"})  # the deployed code is that of version 1
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["recorded: billing (reader, prod) uses sales/Address version 1",
                                        "recorded: billing (reader, prod) uses sales/Order version 1"]
    proc = run_orna(*record[:5], "writer", *record[6:], "--json", cwd=code, env={"V": "2"})
    assert proc.returncode == 0, proc.stderr
    assert [(u["model"], u["version"], u["role"]) for u in json.loads(proc.stdout)["recorded"]] == [
        ("Address", 1, "writer"), ("Order", 2, "writer")]
    proc = run_orna(*record, cwd=code, env={"V": "3"})  # code never published: Order is not recorded
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("not recorded: the code of sales/Order matches no published")

    proc = run_orna("ledger", "show", "sales", "Order", "--catalogue", path, "--json")
    assert proc.returncode == 0, proc.stderr
    shown = json.loads(proc.stdout)
    assert shown["live"] == [1, 2] and shown["window"] == "7d"
    assert [(item["version"], [(u["service"], u["role"], u["env"], u["host_count"]) for u in item["uses"]])
            for item in shown["versions"]] == [(1, [("billing", "reader", "prod", 1)]),
                                              (2, [("billing", "writer", "prod", 1)])]
    proc = run_orna("ledger", "show", "sales", "Order", "--catalogue", path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "sales/Order: live within 7d: 1, 2"
    assert lines[1].split() == ["version", "service", "role", "env", "hosts", "first", "seen", "last", "seen", "state"]
    assert [line.split()[:5] + line.split()[-1:] for line in lines[2:]] == [
        ["1", "billing", "reader", "prod", "1", "live"], ["2", "billing", "writer", "prod", "1", "live"]]


@pytest.mark.parametrize("args, said", [
    (["show", "sales", "Order", "--window", "7w"], "error: argument --window: expected a duration such as 30s"),
    (["show", "sales", "Order", "--window", "99999999999d"], "error: argument --window: expected a duration"),
    (["record", "--service", "bill\u202eing", "app:Order", "--domain", "sales"],
     "error: a service's name holds a character that is not printable: 'bill\\u202eing'"),
    (["record", "--service", "billing", "--env", "prod\nerror: forged", "app:Order", "--domain", "sales"],
     "error: an environment's name holds a character that is not printable"),
    (["show", "sales", "Nothing"], "error: no stored model sales/Nothing in"),
    (["record", "--service", "s", "--role", "owner", "app:Order", "--domain", "sales"], "error: argument --role"),
    (["record", "--service", "s", "app:Order", "--domain", "sale"], "error: "),
])
def test_bad_input_to_ledger_is_one_line_and_status_2(app, args, said):
    path = str(app / "catalogue.db")
    publish_version(app, path, 1)
    proc = run_orna("ledger", *args, "--catalogue", path, cwd=app / "code")
    assert proc.returncode == 2 and proc.stdout == ""
    assert len(proc.stderr.splitlines()) == 1 and proc.stderr.startswith(said), proc.stderr


def test_the_page_shows_the_uses_beside_history(app):
    path = str(app / "catalogue.db")
    publish_version(app, path, 1)
    proc = run_orna("ledger", "record", "--service", "billing", "app:Order", "--catalogue", path, "--domain", "sales",
                    cwd=app / "code")
    assert proc.returncode == 0, proc.stderr
    proc = run_orna("site", "--catalogue", path, "-o", str(app / "site"), cwd=app)
    assert proc.returncode == 0, proc.stderr
    page = (app / "site" / "index.html").read_text()
    order = page[page.index('id="heading-'):]
    assert "<h3>History</h3>" in page and "<h3>In use</h3>" in page
    assert "<td>1</td><td>billing</td><td>reader</td><td></td><td>1</td>" in order and "<td>live</td>" in order

