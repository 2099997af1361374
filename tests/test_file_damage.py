"""Files the SQLite engine must refuse: each gives a StorageError naming the file, and is left as it was."""
import contextlib
import json
import os
import sqlite3

import pytest

from conftest import run_orna, store_tree
from orna_engine import SqliteEngine, StorageError
from orna_engine.sqlite_engine import _connections
from test_sqlite_engine import write_old_file

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def catalogue(path, count=40):
    """A real catalogue file of several pages, closed, so it is whole without its journal."""
    engine = SqliteEngine.at(path)
    for number in range(count):
        engine.save("c", f"k{number}", {"name": f"n{number}", "params": b"\x80" * 300, "text": "t" * 500})
    _connections.drop(os.path.abspath(path)).close()
    return path


def truncated(path, keep):
    data = open(catalogue(str(path) + ".whole"), "rb").read()
    os.unlink(str(path) + ".whole")
    with open(path, "wb") as file:
        file.write(data[: keep(len(data))])


def sqlite_file(path, script):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.executescript(script)


FILES = {
    "text": lambda path: path.write_text("name,value\nnot,a database\n" * 20),
    "empty": lambda path: path.write_bytes(b""),
    "truncated to half": lambda path: truncated(path, lambda size: size // 2),
    "truncated to one page": lambda path: truncated(path, lambda size: 4096),
    "truncated inside the header": lambda path: truncated(path, lambda size: 60),
    "another application's": lambda path: sqlite_file(path, "CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('ada');"),
    "ours and another's tables": lambda path: sqlite_file(
        path, "CREATE TABLE documents (a); CREATE TABLE blobs (b); CREATE TABLE invoices (c);"
    ),
    "SQLite without tables": lambda path: sqlite_file(path, "PRAGMA user_version = 7;"),
    "a newer catalogue": lambda path: sqlite_file(path, "PRAGMA application_id = 1330794049; PRAGMA user_version = 9; CREATE TABLE t (a);"),
}

OPERATIONS = {
    "load": lambda engine: engine.load("c", {"name": "n1"}),
    "find": lambda engine: engine.find("c", {}),
    "collections": lambda engine: engine.collections(),
    "save": lambda engine: engine.save("c", "new", {"v": b"1"}),
    "clear": lambda engine: engine.clear(),
}


def snapshot(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("kind", FILES)
def test_a_file_that_is_no_catalogue_is_refused_and_left_unchanged(tmp_path, kind):
    path = tmp_path / "catalogue.db"
    FILES[kind](path)
    before = snapshot(tmp_path)
    engine = SqliteEngine.at(path)
    for name, operation in OPERATIONS.items():
        with pytest.raises(StorageError) as caught:
            operation(engine)
        assert str(path) in str(caught.value), (name, caught.value)
        assert "\n" not in str(caught.value)
    # Not a byte written, not even a journal beside it.
    assert snapshot(tmp_path) == before


def test_sqlite_errors_are_chained_and_our_own_findings_say_what_is_wrong(tmp_path):
    text, empty, other = tmp_path / "text.db", tmp_path / "empty.db", tmp_path / "other.db"
    FILES["text"](text)
    FILES["empty"](empty)
    FILES["another application's"](other)
    with pytest.raises(StorageError, match="file is not a database") as caught:
        SqliteEngine.at(text).load("c", {})
    assert isinstance(caught.value.__cause__, sqlite3.DatabaseError)
    with pytest.raises(StorageError, match="empty"):
        SqliteEngine.at(empty).load("c", {})
    with pytest.raises(StorageError, match=r"another application .*tables: users"):
        SqliteEngine.at(other).load("c", {})


def test_a_directory_or_a_path_that_cannot_be_a_file_is_refused(tmp_path):
    folder = tmp_path / "folder.db"
    folder.mkdir()
    (tmp_path / "plain").write_text("")
    under_a_file = tmp_path / "plain" / "catalogue.db"
    for path in (folder, under_a_file, tmp_path / "missing" / "catalogue.db"):
        with pytest.raises(StorageError, match="catalogue file " + str(path)):
            SqliteEngine.at(path).save("c", "k", {})
    with pytest.raises(StorageError, match="is a directory"):
        SqliteEngine.at(folder).load("c", {})
    # Where no file can be, there is none to read.
    assert SqliteEngine.at(under_a_file).load("c", {}) is None
    assert sorted(os.listdir(tmp_path)) == ["folder.db", "plain"] and os.listdir(folder) == []


ROW_DAMAGE = {
    "cut JSON": ("UPDATE documents SET data = substr(data, 1, 20) WHERE doc_id = 'k1'", "Expecting|Unterminated"),
    "JSON of no object": ("UPDATE documents SET data = '[1, 2]' WHERE doc_id = 'k1'", "list, not an object"),
    "byte string gone": ("DELETE FROM blobs WHERE doc_id = 'k1'", "byte string 0 is missing"),
    "byte string as text": ("UPDATE blobs SET value = 'text' WHERE doc_id = 'k1'", "byte string 0 is stored as str"),
    "tag without its number": (
        """UPDATE documents SET data = '{"_id": "k1", "name": "n1", "params": {"$": "bytes"}}' WHERE doc_id = 'k1'""",
        "no entry 'seq'",
    ),
    # Too deep for any stack, not only for the caller's.
    "JSON nested beyond the recursion limit": (
        """UPDATE documents SET data = '{"_id": "k1", "name": "n1", "params": '"""
        " || replace(hex(zeroblob(50000)), '00', '[') || replace(hex(zeroblob(50000)), '00', ']') || '}'"
        " WHERE doc_id = 'k1'",
        "maximum recursion depth exceeded",
    ),
}


@pytest.mark.parametrize("kind", ROW_DAMAGE)
def test_a_damaged_record_names_the_file_collection_and_document(tmp_path, kind):
    path = catalogue(tmp_path / "catalogue.db", count=3)
    statement, reason = ROW_DAMAGE[kind]
    with contextlib.closing(sqlite3.connect(path)) as connection, connection:
        connection.execute(statement)
    engine = SqliteEngine.at(path)
    assert engine.load("c", {"name": "n0"})["_id"] == "k0"
    for operation in (lambda: engine.load("c", {"name": "n1"}), lambda: engine.find("c", {})):
        with pytest.raises(StorageError, match=reason) as caught:
            operation()
        assert f"catalogue file {path}, collection 'c', document 'k1': damaged record" in str(caught.value)
        assert caught.value.__cause__ is not None
    # Saving the document again replaces the damaged record and its index entries.
    engine.save("c", "k1", {"name": "n1"})
    assert engine.load("c", {"name": "n1"}) == {"_id": "k1", "name": "n1"}


def test_an_older_file_with_a_damaged_record_is_not_migrated(tmp_path):
    path = tmp_path / "old.db"
    write_old_file(path, [
        ("c", "good", json.dumps({"_id": "good", "name": "x"}), []),
        ("c", "bad", '{"_id": "bad", "name": ', []),
    ])
    before = snapshot(tmp_path)
    with pytest.raises(StorageError, match=f"catalogue file {path}, collection 'c', document 'bad': damaged record"):
        SqliteEngine.at(path).load("c", {"name": "x"})
    assert snapshot(tmp_path) == before
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("PRAGMA application_id").fetchone() == (0,)
        assert {name for (name,) in connection.execute("SELECT name FROM sqlite_schema")} >= {"documents", "blobs"}
        assert connection.execute("SELECT count(*) FROM sqlite_schema WHERE name = 'entries'").fetchone() == (0,)


COMMANDS = [["list"], ["show", "sales", "Order"], ["verify", "sales", "Order"], ["export", "--stored", "sales", "Order"]]


@pytest.mark.parametrize("kind", FILES)
def test_the_commands_print_a_file_that_is_no_catalogue_in_one_line(tmp_path, kind):
    path = tmp_path / "catalogue.db"
    FILES[kind](path)
    before = snapshot(tmp_path)
    for args in COMMANDS:
        proc = run_orna(*args, "--catalogue", str(path))
        assert (proc.returncode, proc.stdout) == (2, ""), (args, proc.stdout)
        assert proc.stderr.count("\n") == 1 and str(path) in proc.stderr, (args, proc.stderr)
    assert snapshot(tmp_path) == before


def test_the_commands_name_a_damaged_record_and_import_leaves_a_damaged_file_alone(tmp_path):
    path = tmp_path / "catalogue.db"
    store_tree(EXAMPLES, "shop:Order", path, "sales")
    exported = tmp_path / "order.json"
    assert run_orna("export", "--stored", "sales", "Order", "--catalogue", str(path), "-o", str(exported)).returncode == 0
    with contextlib.closing(sqlite3.connect(path)) as connection, connection:
        connection.execute("UPDATE documents SET data = substr(data, 1, 30) WHERE doc_id LIKE '%Customer%'")
    for args in COMMANDS:
        proc = run_orna(*args, "--catalogue", str(path))
        assert proc.returncode == 2 and proc.stderr.count("\n") == 1, (args, proc.stderr)
        assert f"catalogue file {path}, collection 'Catalogue', document " in proc.stderr
        assert "Customer" in proc.stderr and "damaged record" in proc.stderr
    text = tmp_path / "text.db"
    FILES["text"](text)
    before = snapshot(tmp_path)
    proc = run_orna("import", str(exported), "--catalogue", str(text), cwd=EXAMPLES)
    assert proc.returncode == 2 and str(text) in proc.stderr and proc.stderr.count("\n") == 1
    assert snapshot(tmp_path) == before
