"""The SQLite-file engine keeps the in-memory engine's contract across connections and processes."""
import json
import sqlite3

import pytest

from conftest import run_python
from orna_engine import SqliteEngine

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
