"""An engine's read snapshot: every read of a block sees one state of the store, whatever other
writers do meanwhile; and a transaction belongs to the process that began it."""
import subprocess
import sys
import threading
import time

import pytest

from conftest import run_python
from test_engine_contract import engine  # noqa: F401  (the fixture: every engine)

WRITER = """
import itertools, sys
from orna_engine import PostgresEngine, SqliteEngine
engine = (SqliteEngine if sys.argv[1] == "sqlite" else PostgresEngine).at(sys.argv[2])
for n in itertools.count():
    with engine.transaction():
        for name in "abc":
            engine.save("pairs", name, {"n": n})
    if n == 0:
        print("writing", flush=True)
"""


def start_writer(engine):
    """A writer that saves records a, b and c, always equal, together and over again, until stopped.

    A process of its own on a file or a server; a thread in memory, which has no other process.
    """
    if not hasattr(engine, "path") and not hasattr(engine, "dsn"):
        stop = threading.Event()

        def write():
            n = 0
            while not stop.is_set():
                with engine.transaction():
                    for name in "abc":
                        engine.save("pairs", name, {"n": n})
                n += 1

        thread = threading.Thread(target=write)
        thread.start()
        while engine.load("pairs", {"_id": "c"}) is None:
            time.sleep(0.001)
        return lambda: (stop.set(), thread.join())
    kind, target = ("sqlite", engine.path) if hasattr(engine, "path") else ("postgres", engine.dsn)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, kind, target], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "writing\n"
    return lambda: (writer.kill(), writer.wait())


def test_reads_in_a_snapshot_see_one_state_while_another_writer_commits(engine):
    stop = start_writer(engine)
    seen = set()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            with engine.snapshot():
                first = engine.load("pairs", {"_id": "a"})["n"]
                time.sleep(0.002)  # the writer commits meanwhile, more often than not
                found = [doc["n"] for doc in engine.find("pairs", {})]
                last = engine.load("pairs", {"_id": "c"})["n"]
            assert found == [first] * 3 and last == first
            seen.add(first)
    finally:
        stop()
    assert len(seen) > 1  # the writer did commit while the reads went on


def test_a_snapshot_joins_a_transaction_and_a_write_inside_it_begins_a_new_state(engine):
    engine.save("c", "k", {"v": 0})
    other = threading.Thread(target=lambda: engine.save("c", "k", {"v": 1}))
    with engine.snapshot():
        assert engine.load("c", {"_id": "k"})["v"] == 0
        other.start()
        other.join()
        with engine.snapshot():  # joins the outer one
            assert engine.load("c", {"_id": "k"})["v"] == 0
        assert engine.find("c", {}) == [{"_id": "k", "v": 0}]
        engine.save("c", "own", {"v": 2})  # a write ends the view: the next read sees both
        assert engine.find("c", {}) == [{"_id": "k", "v": 1}, {"_id": "own", "v": 2}]
        with engine.transaction():
            engine.save("c", "k", {"v": 3})
            with engine.snapshot():  # inside a transaction: its reads see its saves
                assert engine.load("c", {"_id": "k"})["v"] == 3
        assert engine.load("c", {"_id": "k"})["v"] == 3
    assert engine.collections() == ["c"]


FORK = """
import os, sys, threading
from orna_engine import PostgresEngine, RamEngine, SqliteEngine, StorageError
kind, target, leave = sys.argv[1:]
engine = {"ram": lambda: RamEngine, "sqlite": lambda: SqliteEngine.at(target),
          "postgres": lambda: PostgresEngine.at(target)}[kind]()
engine.clear()
engine.save("c", "before", {})

def stored():
    return [doc["_id"] for doc in engine.find("c", {})]

child = None
try:
    with engine.transaction():
        engine.save("c", "pending", {})
        child = os.fork()
        if child == 0:
            seen = stored()  # what is committed, not the parent's pending save
        else:
            code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
            outside = []  # read on a connection of another thread: nothing of the block yet
            reader = threading.Thread(target=lambda: outside.append(stored()))
            reader.start()
            reader.join()
            assert (code, outside) == (0, [["before"]]), (code, outside)
except StorageError as error:
    if child != 0:
        raise
    ok = seen == ["before"] and "made by fork inside it, commits nothing of it" in str(error)
    if leave == "exit":
        sys.exit(0 if ok else 4)  # through the interpreter's shutdown, which finalises what it holds
    os._exit(0 if ok else 4)
if child == 0:
    os._exit(5)  # the child's end of the block raised nothing
print(stored())
"""


@pytest.mark.parametrize("leave", ["_exit", "exit"])
@pytest.mark.parametrize("kind", ["ram", "sqlite", "postgres"])
def test_a_child_forked_inside_a_transaction_commits_nothing_of_it(kind, leave, tmp_path, request):
    target = request.getfixturevalue("postgres_dsn") if kind == "postgres" else str(tmp_path / "store.db")
    proc = subprocess.run([sys.executable, "-c", FORK, kind, target, leave], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and proc.stdout == "['before', 'pending']\n", proc.stderr


def test_a_snapshot_reads_on_in_the_file_it_began_in_when_another_is_renamed_onto_the_path(tmp_path):
    from orna_engine import SqliteEngine

    path, other = tmp_path / "store.db", tmp_path / "other.db"
    # A complete, closed file, as one replaces a catalogue: made by a process of its own.
    made = run_python(f"from orna_engine import SqliteEngine\n"
                      f"SqliteEngine.at({str(other)!r}).save('c', 'k', {{'v': 'new file'}})")
    assert made.returncode == 0, made.stderr
    engine = SqliteEngine.at(str(path))
    engine.save("c", "k", {"v": "old file"})
    with engine.snapshot():
        assert engine.load("c", {"_id": "k"})["v"] == "old file"
        other.rename(path)
        assert engine.find("c", {}) == [{"_id": "k", "v": "old file"}]
    assert engine.find("c", {}) == [{"_id": "k", "v": "new file"}]
