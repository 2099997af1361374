"""Several processes on one catalogue file: writers and readers at once, and a writer killed mid-save."""
import contextlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

from test_sqlite_engine import write_old_file

WORKER = r'''
import json, os, random, sys, time, types
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, MetaDocument, SqliteEngine
from orna_fields import StringField
from orna_models.model import DataModel

role, path, seed, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
DOMAIN, MODULE, VERSIONS = "shared", "orna_test_nowhere", 3
# The classes claim a module that holds none of them, so a rebuild reads every record.
sys.modules[MODULE] = types.ModuleType(MODULE)


class Catalogue(DataModel):
    _engine = SqliteEngine.at(path)


def tree(version):
    """`size` classes in a chain, class i holding class i + 1; every description names the version."""
    held = None
    for index in reversed(range(size)):
        fields = {f"f{n}": StringField(description=f"v{version} c{index} f{n}") for n in range(version + 2)}
        if held is not None:
            fields["child"] = EmbeddedDocumentField(document_type=held, description=f"v{version} c{index}")
        base = Document if index == 0 else EmbeddedDocument
        held = MetaDocument(f"C{index}", (base,), {"__module__": MODULE, **fields})
    return held


def chain(root):
    while root is not None:
        yield root
        child = root._fields.get("child")
        root = child.document_type_class if child is not None else None


def signature(cls):
    return sorted((name, type(field).__name__, vars(field).get("description")) for name, field in cls._fields.items())


versions = [tree(version) for version in range(VERSIONS)]
rng = random.Random(seed)
# Processes started together begin together, once the test has made this file.
while os.environ.get("START_FILE") and not os.path.exists(os.environ["START_FILE"]):
    time.sleep(0.005)
if role == "write":
    for _ in range(count):
        Catalogue.upsert_models(versions[rng.randrange(VERSIONS)], None, DOMAIN)
elif role == "write forever":
    Catalogue.upsert_models(versions[0], None, DOMAIN)
    print("stored", flush=True)
    while True:
        Catalogue.upsert_models(versions[rng.randrange(VERSIONS)], None, DOMAIN)
elif role == "read":
    expected = [{json.dumps(signature(cls)) for cls in classes} for classes in zip(*map(chain, versions))]
    for _ in range(count):
        for index in range(size):
            DataModel._model_library.pop((DOMAIN, f"C{index}"), None)
        rebuilt = list(chain(Catalogue.get_class(DOMAIN, "C0")))
        assert len(rebuilt) == size, rebuilt
        for index, cls in enumerate(rebuilt):
            assert json.dumps(signature(cls)) in expected[index], (index, signature(cls))
elif role == "decode":
    # What a killed writer left: every record of every collection decodes.
    engine = Catalogue._engine
    assert engine.collections() == ["Catalogue"], engine.collections()
    stored = engine.find("Catalogue", {})
    assert stored and all(isinstance(data["field_list"], list) for data in stored)
    assert len(Catalogue.find()) == len(stored)
elif role == "check":
    # Every stored record decodes, and the tree the last writer stored is whole.
    records = Catalogue.find()
    assert sorted(record.model_name for record in records) == sorted(f"C{i}" for i in range(size)), records
    assert all(len(record.field_list) >= 2 for record in records)
    rebuilt = list(chain(Catalogue.get_class(DOMAIN, "C0")))
    assert [signature(cls) for cls in rebuilt] == [signature(cls) for cls in chain(versions[seed])]
print("done", flush=True)
'''


def worker(tmp_path, role, path, seed=0, count=1, size=4, **options):
    script = tmp_path / "worker.py"
    if not script.exists():
        script.write_text(WORKER)
    command = [sys.executable, str(script), role, str(path), str(seed), str(count), str(size)]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def finish(process, timeout=120):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0 and out.endswith("done\n"), err
    return out


def integrity(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute("PRAGMA integrity_check").fetchall()


def test_four_writers_and_four_readers_share_one_file(tmp_path):
    path = tmp_path / "catalogue.db"
    finish(worker(tmp_path, "write", path))
    # 4 x 25 upserts of 4 records, 4 x 25 rebuilds of 4 classes: 200 operations, 800 records.
    start = tmp_path / "start"
    environment = {**os.environ, "START_FILE": str(start)}
    processes = [worker(tmp_path, "write", path, seed=seed, count=25, env=environment) for seed in range(4)]
    processes += [worker(tmp_path, "read", path, seed=seed, count=25, env=environment) for seed in range(4)]
    time.sleep(0.5)
    start.write_text("")
    for process in processes:
        finish(process)
    assert integrity(path) == [("ok",)]


def test_a_writer_killed_mid_save_leaves_a_whole_file(tmp_path):
    path = tmp_path / "catalogue.db"
    size = 60
    process = worker(tmp_path, "write forever", path, seed=1, size=size)
    try:
        assert process.stdout.readline() == "stored\n", process.stderr.read()
        # Some way into the next upserts: each of them is 60 saves.
        time.sleep(0.4)
    finally:
        os.kill(process.pid, signal.SIGKILL)
        process.communicate()
    assert process.returncode == -signal.SIGKILL
    assert os.path.exists(f"{path}-wal")  # killed with its journal unmerged
    assert integrity(path) == [("ok",)]
    finish(worker(tmp_path, "decode", path, size=size))
    finish(worker(tmp_path, "write", path, seed=2, size=size))
    # The check rebuilds the version the last writer drew with its seed.
    finish(worker(tmp_path, "check", path, seed=_last_version(seed=2), size=size))
    assert integrity(path) == [("ok",)]


OLD_FILE_READER = """
    import sys
    from orna_engine import SqliteEngine
    engine = SqliteEngine.at(sys.argv[1])
    for number in range(0, 2000, 250):
        assert engine.load("c", {"n": number})["_id"] == f"k{number}"
    engine.save("c", "new" + sys.argv[2], {"n": -1})
    print("done")
"""


def test_processes_opening_an_older_file_at_once_migrate_it_once(tmp_path):
    path = tmp_path / "old.db"
    write_old_file(path, [("c", f"k{n}", json.dumps({"_id": f"k{n}", "n": n}), []) for n in range(2000)])
    command = [sys.executable, "-c", textwrap.dedent(OLD_FILE_READER), str(path)]
    processes = [
        subprocess.Popen([*command, str(n)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for n in range(6)
    ]
    for process in processes:
        finish(process)
    with contextlib.closing(sqlite3.connect(path)) as connection:
        # Two entries (_id and n) for each of the 2,000 old and the 6 new records: none twice.
        assert connection.execute("SELECT count(*) FROM entries").fetchone() == (4012,)
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert integrity(path) == [("ok",)]


def _last_version(seed, versions=3):
    return random.Random(seed).randrange(versions)
