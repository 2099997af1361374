"""The SQLite-file engine keeps the in-memory engine's contract across connections and processes."""
import contextlib
import enum
import json
import multiprocessing
import os
import sqlite3
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import run_python
from orna_engine import RamEngine, SqliteEngine
from orna_engine.sqlite_engine import _connections

TRAP = "it's \"quoted\"'); DROP TABLE documents; --"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "store.db")


def raw(db, sql):
    with sqlite3.connect(db) as connection:
        return connection.execute(sql).fetchall()


def test_save_replaces_by_id_across_engines_on_one_file(db):
    first, second = SqliteEngine.at(db), SqliteEngine.at(db)
    first.save("c", "k", {"v": [b"1", b"2"], "old": 1})
    first.save("c", "other", {"v": []})
    second.save("c", "k", {"v": [b"3"]})
    assert first.load("c", {"_id": "k"}) == {"_id": "k", "v": [b"3"]}
    # The replaced document keeps its place ahead of the later one.
    assert second.load("c", {}) == {"_id": "k", "v": [b"3"]}
    assert raw(db, "SELECT collection, doc_id FROM documents ORDER BY rowid") == [("c", "k"), ("c", "other")]
    assert raw(db, "SELECT doc_id, seq, value FROM blobs") == [("k", 0, b"3")]
    first.clear()
    assert second.load("c", {}) is None and raw(db, "SELECT * FROM blobs") == []


@pytest.mark.parametrize("value", [
    [{"name": "a", "params": b"\x80\x04}\x94.", "tags": ["x"]}, {"name": "b", "params": b""}],
    {"nested": {"deep": [b"\x00\xff", None, 1.5]}},
    (1, "one", b"1"),
    {1: "int key", (2, 3): "tuple key"},
    {"$": "looks tagged", "seq": 0},
    [True, 1, 0, False, None],
    TRAP,
    {TRAP: TRAP},
])
def test_values_round_trip_with_their_types_and_match_as_criteria(db, value):
    engine = SqliteEngine.at(db)
    engine.save("c", "k", {"value": value})
    loaded = engine.load("c", {"value": value})
    assert repr(loaded) == repr({"_id": "k", "value": value})


def test_bytes_are_blobs_and_rows_are_json(db):
    SqliteEngine.at(db).save("c", "k", {"a": b"\x00pickled", "b": [b""], "s": "text"})
    assert raw(db, "SELECT typeof(value), value FROM blobs ORDER BY seq") == [("blob", b"\x00pickled"), ("blob", b"")]
    [(data,)] = raw(db, "SELECT data FROM documents")
    assert json.loads(data) == {"_id": "k", "a": {"$": "bytes", "seq": 0}, "b": [{"$": "bytes", "seq": 1}], "s": "text"}


def test_sql_metacharacters_in_collection_and_id(db):
    engine = SqliteEngine.at(db)
    engine.save(TRAP, TRAP, {"v": TRAP})
    assert engine.load(TRAP, {"_id": TRAP}) == {"_id": TRAP, "v": TRAP}
    assert raw(db, "SELECT collection, doc_id FROM documents") == [(TRAP, TRAP)]


@pytest.mark.parametrize("collection, criteria", [
    ("c", {"v": 2}),
    ("c", {"missing": None}),
    ("c", {"v": "1"}),
    ("c", {"v": 1, "w": 1}),
    ("elsewhere", {}),
])
def test_load_without_match_is_none(db, collection, criteria):
    engine = SqliteEngine.at(db)
    assert engine.load("c", {}) is None
    engine.save("c", "k", {"v": 1})
    assert engine.load(collection, criteria) is None


@pytest.mark.parametrize("doc_id, data", [
    (1, {}),
    ("k", {"v": {1, 2}}),
    ("k", {"v": object()}),
])
def test_refuses_what_it_cannot_store(db, doc_id, data):
    engine = SqliteEngine.at(db)
    with pytest.raises(TypeError):
        engine.save("c", doc_id, data)
    assert engine.load("c", {}) is None
    with pytest.raises(TypeError):
        SqliteEngine.load("c", {})


CATALOGUE = """
    import pickle
    from orna_engine import SqliteEngine
    from orna_models.model import DataField, DataModel

    class Catalogue(DataModel):
        _engine = SqliteEngine.at({db!r})
"""


def test_record_written_by_one_process_is_loaded_by_another(db):
    written = run_python(CATALOGUE.format(db=db) + """
    Catalogue(domain_name="d", model_name="m", parent_class="Document", field_list=[
        DataField(field_name="tags", class_name="ListField", field_params=pickle.dumps({"description": "Tags"}),
                  list_params=pickle.dumps({"field_class": None})),
        DataField(field_name="name", class_name="StringField", field_params=b"", list_params=None),
    ]).save()
    """)
    assert written.returncode == 0, written.stderr
    read = run_python(CATALOGUE.format(db=db) + """
    record = Catalogue.load(domain_name="d", model_name="m")
    assert Catalogue.load(domain_name="d", model_name="x") is None
    assert type(record) is Catalogue and record._id == record.calculate_id() and record.parent_class == "Document"
    assert isinstance(record.field_list, list) and [type(f) for f in record.field_list] == [DataField, DataField]
    tags, name = record.field_list
    assert pickle.loads(tags.field_params) == {"description": "Tags"} and type(tags.list_params) is bytes
    assert (name.field_name, name.field_params, name.list_params) == ("name", b"", None)
    print("ok")
    """)
    assert read.returncode == 0 and read.stdout == "ok\n", read.stderr


# ---- the index: the same answers as a scan, in the same order ----

class Level(enum.IntEnum):
    LOW = 1


class Colour(str, enum.Enum):
    RED = "a"


# Values that Python finds equal across types (1, 1.0, True; 2**70 and 2.0**70), near misses
# the index must not confuse with them (2**70 + 1, 1e308 and 10**308), values SQLite cannot
# hold as they are (beyond 64 bits, lone surrogates, NaN), subclasses, and non-scalars.
SCALARS = st.sampled_from([
    None, True, False, 0, 1, -1, 1.0, -0.0, 0.0, 2**63, 2**70, 2**70 + 1, 2.0**70, 10**308, 1e308, 10**400,
    float("inf"), float("nan"), "", "a", "1", "\ud800", Level.LOW, Colour.RED,
])
VALUES = SCALARS | st.sampled_from([[1], [], (1,), b"1", b"", {"a": 1}, {"$": "x"}])
NAMES = st.sampled_from(["a", "b", "_id"])
DOCUMENTS = st.lists(st.dictionaries(st.sampled_from(["a", "b"]), VALUES, max_size=2), max_size=6)
CRITERIA = st.dictionaries(NAMES, VALUES | st.sampled_from(["k0", "k1", "k5"]), max_size=3)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(documents=DOCUMENTS, updates=DOCUMENTS, criteria=CRITERIA)
def test_load_and_find_answer_as_the_scanning_engine_does(db, documents, updates, criteria):
    engine = SqliteEngine.at(db)
    engine.clear()
    RamEngine.clear()
    try:
        # The updates replace the first documents, which keep their places.
        for number, data in [*enumerate(documents), *enumerate(updates)]:
            engine.save("c", f"k{number}", data)
            RamEngine.save("c", f"k{number}", data)
        expected = [data["_id"] for data in RamEngine.find("c", criteria)]
        assert [data["_id"] for data in engine.find("c", criteria)] == expected
        first = engine.load("c", criteria)
        assert (first and first["_id"]) == (expected[0] if expected else None)
    finally:
        RamEngine.clear()


def test_index_follows_replacements_and_keeps_first_save_order(db):
    engine = SqliteEngine.at(db)
    engine.save("c", "one", {"domain": "d", "name": "x", "n": 1})
    engine.save("c", "two", {"domain": "d", "name": "x", "n": 2})
    engine.save("other", "one", {"domain": "d", "name": "x"})
    engine.save("c", "one", {"domain": "d", "name": "y", "n": 1})
    assert engine.load("c", {"domain": "d", "name": "x"})["_id"] == "two"
    engine.save("c", "one", {"domain": "d", "name": "x", "n": 3})
    assert [data["n"] for data in engine.find("c", {"name": "x", "domain": "d"})] == [3, 2]
    # Each document has one row per non-None scalar entry, old values gone.
    assert raw(db, "SELECT seq, name, value FROM entries WHERE collection = 'c' AND doc_id = 'one' ORDER BY name") == [
        (1, "_id", "one"), (1, "domain", "d"), (1, "n", 3), (1, "name", "x"),
    ]
    engine.clear()
    assert raw(db, "SELECT count(*) FROM entries") == [(0,)]


def test_a_row_changed_behind_the_engine_is_saved_over_and_found_by_what_it_holds(db):
    engine = SqliteEngine.at(db)
    engine.save("c", "one", {"domain": "d", "n": 1})
    # Someone with the file rewrites the row: its index rows no longer match what it holds.
    raw(db, """UPDATE documents SET data = '{"other": 1}' WHERE collection = 'c' AND doc_id = 'one'""")
    engine.save("c", "one", {"domain": "d", "n": 2})
    assert [data["n"] for data in engine.find("c", {"domain": "d"})] == [2]
    assert engine.find("c", {"other": 1}) == []


def test_a_key_is_found_through_the_index_without_reading_the_collection(db):
    engine = SqliteEngine.at(db)
    for number in range(200):
        engine.save("c", f"k{number}", {"domain_name": "d", "model_name": f"m{number}"})
    connection = _connections.get(os.path.abspath(db))
    statements = []
    connection.set_trace_callback(statements.append)
    try:
        assert engine.load("c", {"domain_name": "d", "model_name": "m150"})["_id"] == "k150"
    finally:
        connection.set_trace_callback(None)
    [query] = [sql for sql in statements if "JOIN documents" in sql]
    plan = " ".join(row[3] for row in connection.execute("EXPLAIN QUERY PLAN " + query))
    assert "SCAN" not in plan and "TEMP B-TREE" not in plan, plan
    # The model name, shared by one document, leads; the domain, shared by all, is checked.
    assert "'m150'" in query.split("EXISTS")[0]


# ---- connections ----


def test_one_connection_per_thread_in_wal_mode_with_a_busy_timeout(db):
    engine = SqliteEngine.at(db)
    engine.save("c", "k", {})
    path = os.path.abspath(db)
    mine = _connections.get(path)
    engine.load("c", {"_id": "k"})
    engine.save("c", "k", {"v": 1})
    assert _connections.get(path) is mine
    other = []
    thread = threading.Thread(target=lambda: (engine.load("c", {}), other.append(_connections.get(path))))
    thread.start()
    thread.join()
    assert other and other[0] is not mine
    assert mine.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert mine.execute("PRAGMA busy_timeout").fetchone()[0] >= 10_000
    assert mine.execute("PRAGMA synchronous").fetchone() == (1,)  # NORMAL


def test_a_forked_child_opens_its_own_connection(db):
    engine = SqliteEngine.at(db)
    engine.save("c", "parent", {"v": 1})
    child = multiprocessing.get_context("fork").Process(target=_save_in_child, args=(db,))
    child.start()
    child.join(60)
    assert child.exitcode == 0
    engine.save("c", "parent again", {"v": 3})
    assert [data["_id"] for data in engine.find("c", {})] == ["parent", "child", "parent again"]
    assert raw(db, "PRAGMA integrity_check") == [("ok",)]


def _save_in_child(db):
    SqliteEngine.at(db).save("c", "child", {"v": 2})


# ---- files: missing, new, written before the index ----


def test_reading_a_missing_file_finds_nothing_and_creates_nothing(tmp_path):
    path = tmp_path / "missing.db"
    engine = SqliteEngine.at(path)
    assert engine.load("c", {}) is None and engine.find("c", {}) == [] and engine.collections() == []
    engine.clear()
    assert os.listdir(tmp_path) == []
    engine.save("c", "k", {"v": b"1"})
    assert raw(path, "PRAGMA application_id") == [(0x4F524E41,)]
    assert sorted(os.listdir(tmp_path))[0] == "missing.db"
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".new")]


OLD_SCHEMA = """
CREATE TABLE IF NOT EXISTS documents (
    collection TEXT NOT NULL, doc_id TEXT NOT NULL, data TEXT NOT NULL, PRIMARY KEY (collection, doc_id));
CREATE TABLE IF NOT EXISTS blobs (
    collection TEXT NOT NULL, doc_id TEXT NOT NULL, seq INTEGER NOT NULL, value BLOB NOT NULL,
    PRIMARY KEY (collection, doc_id, seq));
"""


def write_old_file(path, rows):
    """A file as the engine wrote it before it kept an index: rows of (collection, doc_id, json, blobs)."""
    with contextlib.closing(sqlite3.connect(path)) as connection, connection:
        connection.executescript(OLD_SCHEMA)
        for collection, doc_id, text, blobs in rows:
            connection.execute("INSERT INTO documents VALUES (?, ?, ?)", (collection, doc_id, text))
            connection.executemany(
                "INSERT INTO blobs VALUES (?, ?, ?, ?)", [(collection, doc_id, n, b) for n, b in enumerate(blobs)]
            )


def test_a_file_written_before_the_index_loads_and_is_migrated_once(db):
    write_old_file(db, [
        ("c", "a", json.dumps({"_id": "a", "name": "x", "p": {"$": "bytes", "seq": 0}}), [b"\x80"]),
        ("c", "b", json.dumps({"_id": "b", "name": "y", "t": {"$": "tuple", "items": [1]}}), []),
        ("d", "a", json.dumps({"_id": "a", "name": "x"}), []),
    ])
    engine = SqliteEngine.at(db)
    assert engine.load("c", {"name": "y"}) == {"_id": "b", "name": "y", "t": (1,)}
    assert engine.find("c", {"name": "x"}) == [{"_id": "a", "name": "x", "p": b"\x80"}]
    assert engine.collections() == ["c", "d"]
    assert raw(db, "PRAGMA application_id") == [(0x4F524E41,)] and raw(db, "PRAGMA user_version") == [(2,)]
    assert raw(db, "SELECT collection, doc_id, name, value FROM entries ORDER BY seq, name") == [
        ("c", "a", "_id", "a"), ("c", "a", "name", "x"), ("c", "b", "_id", "b"), ("c", "b", "name", "y"),
        ("d", "a", "_id", "a"), ("d", "a", "name", "x"),
    ]
    engine.save("c", "a", {"name": "z"})
    assert [data["_id"] for data in SqliteEngine.at(db).find("c", {})] == ["a", "b"]


def test_a_path_is_only_a_path(tmp_path):
    # Characters a file URI would read as options, a fragment or an escape.
    folder = tmp_path / "a?mode=ro&cache=shared#x %41"
    folder.mkdir()
    engine = SqliteEngine.at(folder / "cat?alogue.db")
    engine.save("c", "k", {"v": 1})
    assert engine.load("c", {"v": 1}) == {"_id": "k", "v": 1}
    assert "cat?alogue.db" in os.listdir(folder)
    assert raw(str(folder / "cat?alogue.db"), "SELECT doc_id FROM documents") == [("k",)]
