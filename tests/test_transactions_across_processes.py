"""Transactions on a file and on a server as processes meet them: killed, racing, out of disk, cut off."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from orna_engine import PostgresEngine, SqliteEngine, StorageError

SCRIPT = textwrap.dedent(r'''
    import sys, time
    from orna_engine import PostgresEngine, SqliteEngine

    kind, target, role, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    engine = SqliteEngine.at(target) if kind == "file" else PostgresEngine.at(target)
    if role == "hold":
        with engine.transaction():
            for number in range(count):
                engine.save("c", f"k{number}", {"n": number, "b": bytes(1000)})
            print("saved", flush=True)
            time.sleep(600)
    elif role == "count":
        for _ in range(count):
            with engine.transaction():
                value = engine.load("c", {"_id": "counter"})["n"]
                time.sleep(0.002)  # invites another process in, if anything would let it
                engine.save("c", "counter", {"n": value + 1})
    print("done", flush=True)
''')


@pytest.fixture(params=["file", "server"])
def store(request, tmp_path):
    """(kind, target, engine) of an empty store."""
    if request.param == "file":
        target = str(tmp_path / "catalogue.db")
        return "file", target, SqliteEngine.at(target)
    target = request.getfixturevalue("postgres_dsn")
    engine = PostgresEngine.at(target)
    engine.clear()
    return "server", target, engine


def start(tmp_path, kind, target, role, count):
    script = tmp_path / "transactions.py"
    # Written once: writing it again while an earlier process reads it can hand that one an
    # empty script, which runs nothing and exits 0.
    if not script.exists():
        script.write_text(SCRIPT)
    return subprocess.Popen([sys.executable, str(script), kind, target, role, str(count)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_process_killed_inside_a_transaction_leaves_nothing_of_it(store, tmp_path):
    kind, target, engine = store
    engine.save("c", "k1", {"n": "before"})
    process = start(tmp_path, kind, target, "hold", 50)
    try:
        assert process.stdout.readline() == "saved\n", process.stderr.read()
    finally:
        os.kill(process.pid, signal.SIGKILL)
        process.communicate()
    assert engine.find("c", {}) == [{"_id": "k1", "n": "before"}]
    # Its write lock went with it: another writer goes on.
    with engine.transaction():
        engine.save("c", "k2", {"n": "after"})
    assert [doc["_id"] for doc in engine.find("c", {})] == ["k1", "k2"]


def test_transactions_of_several_processes_run_one_at_a_time(store, tmp_path):
    kind, target, engine = store
    engine.save("c", "counter", {"n": 0})
    processes = [start(tmp_path, kind, target, "count", 20) for _ in range(4)]
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0 and out == "done\n", err
    # A lost update would leave less.
    assert engine.load("c", {"_id": "counter"})["n"] == 80


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of 2 MiB of its own."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def fill(disk):
    """Fills the disk to its last byte."""
    with open(disk / "filler", "wb", buffering=0) as filler:
        for size in (16384, 1):
            with contextlib.suppress(OSError):
                while True:
                    filler.write(bytes(size))


def test_a_full_disk_inside_a_transaction_leaves_the_file_as_it_was(small_disk):
    path = str(small_disk / "catalogue.db")
    engine = SqliteEngine.at(path)
    for number in range(3):
        engine.save("c", f"k{number}", {"n": number, "b": bytes(2000)})
    before = engine.find("c", {})
    fill(small_disk)
    with pytest.raises(StorageError, match=f"catalogue file {path}") as caught:
        with engine.transaction():
            engine.save("c", "k0", {"n": "changed"})
            for number in range(3, 40):
                engine.save("c", f"k{number}", {"n": number, "b": os.urandom(50_000)})
    assert "full" in str(caught.value)
    assert engine.find("c", {}) == before
    os.unlink(small_disk / "filler")
    # A fresh process reads the same, and the engine saves again once there is room.
    assert SqliteEngine.at(path).find("c", {}) == before
    engine.save("c", "k9", {"n": 9})
    assert [doc["_id"] for doc in engine.find("c", {})] == ["k0", "k1", "k2", "k9"]


@pytest.fixture
def own_server(postgres_server):
    """(DSN, restart) of a PostgreSQL server of this test's own, which it may stop and start."""
    # Outside pytest's folders, which the server's own user may not enter; a short path, for the socket.
    folder = tempfile.mkdtemp(prefix="orna-pg-")
    script = os.path.join(os.path.dirname(__file__), "..", ".ci", "postgres.sh")
    if shutil.which("runuser") is None and os.getuid() == 0:
        pytest.skip("no runuser to run a server as")

    def run(action):
        return subprocess.run(["bash", script, action, folder], capture_output=True, text=True, check=True)

    dsn = run("start").stdout.strip()

    def restart():
        run("stop")
        run("start")

    yield dsn, restart
    run("stop")
    shutil.rmtree(folder)


def test_a_server_restart_inside_a_transaction_is_a_storage_error_and_the_next_call_works(own_server):
    dsn, restart = own_server
    engine = PostgresEngine.at(dsn)
    engine.clear()
    engine.save("c", "k1", {"n": "before"})
    with pytest.raises(StorageError, match=r"^PostgreSQL server \(.*\)"):
        with engine.transaction():
            engine.save("c", "k1", {"n": "changed"})
            restart()
            with pytest.raises(StorageError, match="unavailable"):
                engine.save("c", "k2", {"n": 2})
            # Carrying on regardless never commits what is left on its own.
            engine.save("c", "k3", {"n": 3})
    assert engine.find("c", {}) == [{"_id": "k1", "n": "before"}]
    with engine.transaction():
        engine.save("c", "k4", {"n": 4})
    assert [doc["_id"] for doc in engine.find("c", {})] == ["k1", "k4"]
