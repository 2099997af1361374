"""A catalogue file removed or replaced while a process holds a connection to it."""
import contextlib
import os
import sqlite3

import pytest

from conftest import run_python
from orna_engine import SqliteEngine, StorageError
from orna_engine.sqlite_engine import _connections


def made_elsewhere(path, records):
    """A catalogue file at `path` written by another process, which has closed it."""
    proc = run_python(f"""
        from orna_engine import SqliteEngine
        engine = SqliteEngine.at({str(path)!r})
        for doc_id in {records!r}:
            engine.save("c", doc_id, {{"v": doc_id}})
    """)
    assert proc.returncode == 0, proc.stderr


def ids_in_file(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return [doc_id for (doc_id,) in connection.execute("SELECT doc_id FROM documents ORDER BY rowid")]


@pytest.fixture
def held(tmp_path):
    """(path, engine) of a catalogue file this process has open, with its journal files beside it."""
    path = tmp_path / "catalogue.db"
    engine = SqliteEngine.at(path)
    engine.save("c", "old", {"v": "old"})
    assert os.path.exists(f"{path}-wal")
    return path, engine


@pytest.mark.parametrize("first_call", ["load", "save"])
def test_a_file_replaced_by_another_is_opened_anew(held, tmp_path, first_call):
    path, engine = held
    made_elsewhere(tmp_path / "new.db", ["a", "b"])
    os.replace(tmp_path / "new.db", path)
    if first_call == "save":
        engine.save("c", "c", {"v": "c"})
        assert ids_in_file(path) == ["a", "b", "c"]
    assert [doc["_id"] for doc in engine.find("c", {})] == ["a", "b"] + (["c"] if first_call == "save" else [])
    engine.save("c", "d", {"v": "d"})
    assert "old" not in ids_in_file(path) and ids_in_file(path)[-1] == "d"


@pytest.mark.parametrize("call", [
    lambda engine: engine.load("c", {}),
    lambda engine: engine.find("c", {}),
    lambda engine: engine.save("c", "new", {"v": 1}),
    lambda engine: engine.transaction().__enter__(),
], ids=["load", "find", "save", "transaction"])
def test_a_removed_file_is_a_storage_error_once_then_a_missing_file(held, call):
    path, engine = held
    for name in (path, f"{path}-wal", f"{path}-shm"):
        os.unlink(name)
    with pytest.raises(StorageError, match=f"^catalogue file {path}: the file was removed"):
        call(engine)
    assert not os.path.exists(path)
    assert engine.load("c", {}) is None  # as for any missing file
    engine.save("c", "new", {"v": 1})
    assert ids_in_file(path) == ["new"]


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_file_replaced_while_a_save_commits_is_a_storage_error(held, tmp_path, in_transaction):
    path, engine = held
    made_elsewhere(tmp_path / "new.db", ["a"])
    connection = _connections.get(str(path))

    def replace_at_commit(statement):
        if statement == "COMMIT":
            os.replace(tmp_path / "new.db", path)

    connection.set_trace_callback(replace_at_commit)
    with pytest.raises(StorageError, match="replaced or removed while this save was being written"):
        if in_transaction:
            with engine.transaction():
                engine.save("c", "lost", {"v": 1})
        else:
            engine.save("c", "lost", {"v": 1})
    assert _connections.get(str(path)) is not connection  # the old file is let go
    # The save never returned, and it is not in the file at the path.
    assert ids_in_file(path) == ["a"]
    assert [doc["_id"] for doc in engine.find("c", {})] == ["a"]
