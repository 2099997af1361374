"""The catalogue on a PostgreSQL server under load: writers and readers in several processes, and
a server restart in the middle of a run of rebuilds."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from orna_engine import PostgresEngine

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_SCRIPT = os.path.join(ROOT, ".ci", "postgres.sh")

# A process's catalogue, and the classes it describes: `version` goes into every description,
# so a rebuilt class shows which save it came from.
CATALOGUE = """
import json, sys, time
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, MetaDocument
from orna_engine import PostgresEngine, StorageError
from orna_fields import StringField
from orna_models.model import DataModel

class Catalogue(DataModel):
    _engine = PostgresEngine.at({dsn!r})

def make(name, version, fields=8):
    namespace = {{"__module__": "app_not_here"}}
    namespace.update((f"f{{i}}", StringField(description=f"{{name}} {{version}}")) for i in range(fields))
    namespace["items"] = ListField(StringField(description=f"{{name}} {{version}}"), description=f"{{name}} {{version}}")
    return MetaDocument(name, (Document,), namespace)

def versions(cls):
    return {{field.description for field in cls._fields.values()}}

def rebuild(name):
    Catalogue._model_library.pop(("d", name), None)
    return Catalogue.get_class("d", name)
"""


def spawn(dsn, body):
    """A process running `body` after CATALOGUE; its output goes to files, so it never waits on a full pipe."""
    code = textwrap.dedent(CATALOGUE.format(dsn=dsn)) + textwrap.dedent(body)
    out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stdout=out, stderr=err, text=True,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    return proc, out, err


def finish(procs, timeout=120):
    """stdout of each process, after checking that each exited cleanly."""
    outputs = []
    for proc, out, err in procs:
        proc.wait(timeout=timeout)
        out.seek(0), err.seek(0)
        assert proc.returncode == 0, err.read()
        outputs.append(out.read())
    return outputs


WRITER = """
for round in range({rounds}):
    for name in {names!r}:
        Catalogue.upsert_models(make(name, f"{writer}.{{round}}"), None, "d")
print("wrote")
"""

READER = """
seen = 0
deadline = time.monotonic() + 60
while seen < {reads} and time.monotonic() < deadline:
    for name in {names!r}:
        cls = rebuild(name)
        if cls is not None:
            # A record is written whole or not at all: every field of one save, never a mixture.
            assert len(versions(cls)) == 1 and len(cls._fields) == 9, versions(cls)
            seen += 1
print(seen)
"""


def test_writers_and_readers_in_several_processes(postgres_dsn):
    names = [f"M{number}" for number in range(6)]
    # The database is fresh: the processes also race to create the tables.
    writers = [spawn(postgres_dsn, WRITER.format(rounds=15, names=names, writer=w)) for w in range(3)]
    readers = [spawn(postgres_dsn, READER.format(reads=150, names=names)) for _ in range(3)]
    assert finish(writers) == ["wrote\n"] * 3
    assert all(int(out) > 0 for out in finish(readers))
    engine = PostgresEngine.at(postgres_dsn)
    records = engine.find("Catalogue", {})
    assert sorted(record["model_name"] for record in records) == names
    final = {f"{writer}.14" for writer in range(3)}
    for record in records:
        assert {field["description"].split()[1] for field in record["field_list"]} <= final


@contextlib.contextmanager
def own_server():
    """A server of this test's own, through the script `.ci/run` uses, removed at the end."""
    # Not under pytest's folder: the server's user must reach it, and a socket path is short.
    folder = tempfile.mkdtemp(prefix="orna-pg-")
    try:
        started = subprocess.run([SERVER_SCRIPT, "start", folder], capture_output=True, text=True, timeout=120)
        assert started.returncode == 0, started.stderr
        yield folder, started.stdout.strip()
    finally:
        subprocess.run([SERVER_SCRIPT, "stop", folder], capture_output=True, timeout=120)
        shutil.rmtree(folder, ignore_errors=True)


def server(action, folder):
    done = subprocess.run([SERVER_SCRIPT, action, folder], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# Calls `call()` until told to stop, and reports each call as one JSON line: its outcome, what
# it returned, and for a failure the error.
OUTAGE_LOOP = """
import os

def report(outcome):
    print(json.dumps(outcome), flush=True)

deadline = time.monotonic() + 90
while not os.path.exists({stop_file!r}) and time.monotonic() < deadline:
    try:
        report({{"ok": True, **(call() or {{}})}})
    except Exception as error:
        report({{"ok": False, "error": type(error).__name__, "message": str(error)}})
    time.sleep(0.01)
"""

REBUILDS = """
def call():
    if versions(rebuild("M1")) != {"M1 v1"}:
        sys.exit("the rebuild gave a wrong class")
"""

# Each save's number is in its text and in its byte string; a save that returned is acknowledged.
SAVES = """
count = 0

def call():
    global count
    count += 1
    Catalogue._engine.save("checks", "one", {"n": count, "text": str(count), "bytes": str(count).encode() * 1000})
    return {"acknowledged": count}
"""


def outcomes(out):
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.usefixtures("postgres_server")  # needs no shared server, but skips like the tests that do
def test_a_server_restart_during_rebuilds_fails_those_calls_cleanly_and_loses_nothing():
    with own_server() as (folder, dsn):
        engine = PostgresEngine.at(dsn)
        setup = spawn(dsn, """
        for name in ("M0", "M1", "M2"):
            Catalogue.upsert_models(make(name, "v1"), None, "d")
        """)
        finish([setup])
        stop_file = os.path.join(folder, "stop-the-loops")
        loop = OUTAGE_LOOP.format(stop_file=stop_file)
        procs = [spawn(dsn, calls + loop) for calls in (REBUILDS, REBUILDS, SAVES)]
        time.sleep(1.5)
        server("stop", folder)
        time.sleep(1.5)
        server("start", folder)
        time.sleep(2.0)
        open(stop_file, "w").close()
        runs = [outcomes(out) for out in finish(procs)]

        for calls in runs:
            failures = [index for index, line in enumerate(calls) if not line["ok"]]
            assert failures, "no call met the outage"
            assert calls[0]["ok"] and all(line["ok"] for line in calls[failures[-1] + 1:])
            assert len(calls) - failures[-1] > 10, "too few calls after the restart"
            for index in failures:
                assert calls[index]["error"] == "StorageError"
                assert calls[index]["message"].startswith(f"PostgreSQL server ({engine.server}) unavailable: ")
        # Nothing stored is lost or half-written: the classes rebuild as they were described, and
        # the saved record is whole and no older than the last save that was acknowledged.
        assert [record["model_name"] for record in engine.find("Catalogue", {})] == ["M0", "M1", "M2"]
        check = engine.load("checks", {"_id": "one"})
        assert check["text"] == str(check["n"]) and check["bytes"] == str(check["n"]).encode() * 1000
        acknowledged = [line["acknowledged"] for line in runs[2] if "acknowledged" in line]
        assert check["n"] >= acknowledged[-1]
        rebuilt = spawn(dsn, "print(sorted(versions(rebuild(name)).pop() for name in ('M0', 'M1', 'M2')))")
        assert finish([rebuilt]) == ["['M0 v1', 'M1 v1', 'M2 v1']\n"]
