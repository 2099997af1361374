"""One contract, three engines: in memory, an SQLite file and a PostgreSQL server.

The module relies on `save` replacing by identifier, `load` giving the first document in
first-save order whose entries equal all the criteria (with Python's ==), `find` and
`collections` enumerating, and `clear`. Every engine must keep it the same way.
"""
import collections
import math

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from orna_engine import PostgresEngine, RamEngine, SqliteEngine, StorageError
from stored_rows import Rows

TRAP = "it's \"quoted\"'); DROP TABLE orna_documents; -- %s %(x)s \\ {}"


@pytest.fixture(params=["ram", "sqlite", "postgres"])
def engine(request, tmp_path):
    if request.param == "ram":
        RamEngine.clear()
        yield RamEngine
        RamEngine.clear()
    elif request.param == "sqlite":
        yield SqliteEngine.at(str(tmp_path / "store.db"))
    else:
        server = PostgresEngine.at(request.getfixturevalue("postgres_dsn"))
        server.clear()
        yield server


def kinds(value):
    """The value's shape with the type of every part, which == alone ignores (1 == 1.0 == True)."""
    if isinstance(value, dict):
        return {(kinds(key), key): kinds(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value), tuple(kinds(item) for item in value)
    return type(value)


def test_save_replaces_by_id_and_keeps_the_first_save_place(engine):
    engine.save("c", "a", {"v": 1, "old": b"gone"})
    engine.save("c", "b", {"v": 2})
    engine.save("c", "a", {"v": 3, "w": [b"x"]})
    assert engine.find("c", {}) == [{"_id": "a", "v": 3, "w": [b"x"]}, {"_id": "b", "v": 2}]
    assert engine.load("c", {}) == {"_id": "a", "v": 3, "w": [b"x"]}
    assert engine.load("c", {"_id": "b"}) == {"_id": "b", "v": 2}
    assert engine.load("c", {"old": b"gone"}) is None


def test_load_by_key_among_many(engine):
    for model in range(60):
        for domain in ("sales", "stock"):
            engine.save("models", f"{domain}/{model}", {
                "domain_name": domain, "model_name": f"M{model}", "field_list": [{"params": bytes([model])}],
            })
    found = engine.load("models", {"domain_name": "stock", "model_name": "M41"})
    assert found == {
        "_id": "stock/41", "domain_name": "stock", "model_name": "M41", "field_list": [{"params": bytes([41])}],
    }
    assert engine.load("models", {"_id": "sales/7"})["model_name"] == "M7"
    assert engine.load("models", {"domain_name": "stock", "model_name": "M60"}) is None
    assert [doc["_id"] for doc in engine.find("models", {"model_name": "M3"})] == ["sales/3", "stock/3"]


def test_first_save_order_across_collections_and_clear(engine):
    for doc_id, collection, kind in [("1", "b", "x"), ("2", "a", "y"), ("3", "b", "y"), ("4", "b", "x")]:
        engine.save(collection, doc_id, {"kind": kind})
    engine.save("b", "1", {"kind": "y"})
    assert [doc["_id"] for doc in engine.find("b", {"kind": "y"})] == ["1", "3"]
    assert engine.load("b", {"kind": "x"}) == {"_id": "4", "kind": "x"}
    assert engine.collections() == ["b", "a"]
    engine.clear()
    assert engine.collections() == [] and engine.load("b", {}) is None and engine.find("a", {}) == []


@pytest.mark.parametrize("collection, criteria", [
    ("c", {"v": 2}),
    ("c", {"missing": None}),
    ("c", {"v": "1"}),
    ("c", {"v": 1, "w": 1}),
    ("c", {"l": (1, "a")}),
    ("c", {"l": [1]}),
    ("c", {"s": "tex"}),
    ("c", {"s": "text\x00"}),
    ("c", {"_id": "K"}),
    ("elsewhere", {}),
])
def test_criteria_that_match_nothing(engine, collection, criteria):
    assert engine.load("c", {}) is None
    engine.save("c", "k", {"v": 1, "l": [1, "a"], "s": "text"})
    assert engine.load(collection, criteria) is None and engine.find(collection, criteria) == []


@pytest.mark.parametrize("stored, criterion", [
    (1, 1.0),
    (1, True),
    (True, 1),
    (0, False),
    (2.5, 2.5),
    ([1, "a"], [True, "a"]),
    ({"n": 1}, {"n": 1.0}),
    (None, None),
])
def test_criteria_compare_as_python_does(engine, stored, criterion):
    engine.save("c", "other", {"v": "no"})
    engine.save("c", "k", {"v": stored})
    assert engine.load("c", {"v": criterion}) == {"_id": "k", "v": stored}


@pytest.mark.parametrize("value", [
    b"\x00\xff pickled",
    b"",
    [{"name": "a", "params": b"\x80\x04}\x94.", "tags": ["x"]}, {"name": "b", "params": b""}],
    {"nested": {"deep": [b"\x00\xff", None, 1.5, -3]}},
    (1, "one", b"1", (2.0, None)),
    (),
    {1: "int key", (2, 3): "tuple key", None: b"none key"},
    {"$": "looks tagged", "seq": 0},
    {"$": {"$": "bytes", "seq": 0}},
    [True, 1, 0, False, None, 1.0, 2**70],
    "texte accentué ✓ \U0001f600",
    TRAP,
    {TRAP: [TRAP, b"'"]},
])
def test_values_of_every_kind_round_trip_and_match_as_criteria(engine, value):
    engine.save("c", "k", {"value": value})
    engine.save("c", "other", {"value": "other"})
    loaded = engine.load("c", {"value": value})
    expected = {"_id": "k", "value": value}
    assert loaded == expected and kinds(loaded) == kinds(expected)
    assert engine.find("c", {"value": value}) == [expected]


def same(a, b):
    """Equal in value and in type, part by part: floats by their bits (sign of zero, NaN), ordered
    mappings in their order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or (a != a and b != b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(x, y) and same(a[x], b[y]) for x, y in zip(a, b)) if isinstance(
            a, collections.OrderedDict) else a.keys() == b.keys() and all(same(a[key], b[key]) for key in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    return a == b


# What a JSON number does not give back on every reader (a server's JSON type keeps 1e16 as the
# integer it equals, -0.0 as 0), and what JSON has no plain form for.
EXACT = [
    1e16, -1e16, 1.5e300, 1e308, -0.0, 0.0, 5e-324, 1e-7, 9999999999999998.0, 0.1 + 0.2,
    float("nan"), -float("nan"), float("inf"), -float("inf"),
    2**63, 2**64 + 1, -(2**70), 10**40,
    collections.OrderedDict([("b", 1), ("a", -0.0)]), collections.OrderedDict(),
    collections.OrderedDict([(2, "int key"), ("$", (1e16,))]),
    {"by": collections.OrderedDict([("z", [1e16, {"n": -0.0}])]), 1e16: "float key"},
    [(-0.0, 2**64 + 1), {"$": "float", "repr": "1.0"}],
]


@pytest.mark.parametrize("value", EXACT, ids=repr)
def test_values_come_back_exactly_as_they_were_saved(engine, value):
    engine.save("c", "k", {"value": value, "top": value if isinstance(value, float) else 1})
    loaded = engine.load("c", {"_id": "k"})
    assert same(loaded["value"], value), loaded
    assert same(loaded["top"], value if isinstance(value, float) else 1)
    if isinstance(value, float) and value == value:
        assert engine.find("c", {"top": value}) == [loaded]


# Texts without NUL and lone surrogates, which the server refuses (its own test shows that).
_TEXTS = st.text(st.characters(blacklist_characters="\x00", blacklist_categories=("Cs",)), max_size=4)
_SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-(2**80), 2**80), st.floats(), _TEXTS,
                     st.binary(max_size=4), st.sampled_from([1e16, -0.0, 5e-324, 1e308, -1e300]))
_KEYS = st.one_of(_TEXTS, st.sampled_from(["$", "seq", "items"]), st.integers(-3, 3), st.floats(allow_nan=False))
VALUES = st.recursive(_SCALARS, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
    st.dictionaries(_KEYS, inner, max_size=3),
    st.dictionaries(_KEYS, inner, max_size=3).map(lambda d: collections.OrderedDict(reversed(d.items()))),
), max_leaves=8)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=VALUES)
def test_any_value_comes_back_exactly(engine, value):
    engine.save("c", "k", {"value": value})
    assert same(engine.load("c", {"_id": "k"})["value"], value)


@pytest.mark.parametrize("data", [
    {"$": "a key the encoding tags", "name": "n"},
    {1: "a key that is no text", "name": "n"},
])
def test_documents_whose_own_keys_are_tagged(engine, data):
    engine.save("c", "plain", {"name": "n"})
    engine.save("c", "k", data)
    assert engine.find("c", {"name": "n"}) == [{"_id": "plain", "name": "n"}, {"_id": "k", **data}]
    assert engine.load("c", {"name": "n", "_id": "k"}) == {"_id": "k", **data}


def test_sql_metacharacters_in_collection_id_names_and_values(engine):
    engine.save(TRAP, TRAP, {TRAP: TRAP, "v": 1})
    engine.save(TRAP, "plain", {TRAP: "other"})
    assert engine.load(TRAP, {"_id": TRAP}) == {"_id": TRAP, TRAP: TRAP, "v": 1}
    assert engine.load(TRAP, {TRAP: "other"})["_id"] == "plain"
    assert engine.collections() == [TRAP]
    assert engine.load("c", {}) is None


BATCHES = [
    [],
    [{"domain_name": "stock", "model_name": "M41"}, {"domain_name": "sales", "model_name": "M3"}],
    # Duplicates, misses, a value shared by the domains, criteria that need the exact test.
    [{"domain_name": "stock", "model_name": "M5"}, {"domain_name": "stock", "model_name": "M5"},
     {"domain_name": "stock", "model_name": "M200"}, {"domain_name": "other", "model_name": "M5"},
     {"domain_name": "sales", "model_name": "M5", "rank": 5.0}, {"domain_name": "sales", "model_name": "M5", "rank": "5"}],
    # No text under one name in every criteria: each one looked up as load does.
    [{"model_name": "M7"}, {"rank": 9}, {}, {"_id": "sales/2"}],
    [{"model_name": f"M{number}", "domain_name": "sales"} for number in range(0, 260, 3)],
    [{"model_name": TRAP}, {"model_name": "M1", "domain_name": TRAP}],
]


@pytest.mark.parametrize("batch", BATCHES)
def test_load_many_gives_what_load_gives_for_each_criteria(engine, batch):
    with engine.transaction():
        for model in range(200):
            for domain in ("sales", "stock"):
                engine.save("models", f"{domain}/{model}", {"domain_name": domain, "model_name": f"M{model}",
                                                             "rank": model, "params": bytes([model % 256])})
        engine.save("models", "again/5", {"domain_name": "stock", "model_name": "M5", "rank": -1})
    assert engine.load_many("models", batch) == [engine.load("models", criteria) for criteria in batch]
    assert engine.load_many("elsewhere", batch) == [None] * len(batch)


def test_load_many_inside_a_transaction_sees_its_saves(engine):
    engine.save("c", "a", {"model_name": "A", "v": 1})
    with engine.transaction():
        engine.save("c", "a", {"model_name": "A", "v": 2})
        engine.save("c", "b", {"model_name": "B"})
        assert engine.load_many("c", [{"model_name": "B"}, {"model_name": "A"}]) == [
            {"_id": "b", "model_name": "B"}, {"_id": "a", "model_name": "A", "v": 2}]


# scan(collection, batch): every document of a collection, in first-save order, a batch at a time;
# a scan stopped early leaves the engine usable, and writes go on while a scan is under way.

@pytest.mark.parametrize("batch", [1, 7, 1000])
def test_a_scan_gives_what_find_gives(engine, batch):
    assert list(engine.scan("orders", batch)) == []  # nothing stored yet
    with engine.transaction():
        for i in range(50):
            engine.save("orders", f"o{i}", {"n": i, "blob": b"\x00" * (i % 3), "items": [{"i": i}]})
            engine.save("other", f"x{i}", {"n": -i})
        engine.save("orders", "o3", {"n": "replaced"})  # keeps its first-save place
    assert list(engine.scan("orders", batch)) == engine.find("orders", {})
    assert [item["_id"] for item in engine.scan("other", batch)] == [f"x{i}" for i in range(50)]
    assert list(engine.scan("orders", batch, damaged=never)) == engine.find("orders", {})


def never(doc_id, reason):
    raise AssertionError(f"a sound row {doc_id!r} reported as damaged: {reason}")


def test_a_scan_stopped_early_and_writes_during_a_scan(engine):
    for i in range(30):
        engine.save("orders", f"o{i}", {"n": i})
    scan = engine.scan("orders", 4)
    first = [next(scan) for _ in range(5)]
    engine.save("orders", "late", {"n": 99})  # a writer is not held up by the reader
    scan.close()
    assert [item["n"] for item in first] == [0, 1, 2, 3, 4]
    assert engine.load("orders", {"_id": "late"}) == {"_id": "late", "n": 99}
    assert len(list(engine.scan("orders", 4))) == 31


# scan(collection, batch, damaged): a row that does not decode goes to damaged(doc_id, reason) in its
# place among the documents, and the scan reads on; without damaged it raises, as find and load do.
# Rows no engine wrote, put in behind its back (the server's JSON type holds no bad JSON).
DAMAGED = {
    "bad JSON": ("{not json", ["sqlite"]),
    "a list": ("[1, 2]", ["sqlite", "postgres"]),
    "a missing byte string": ('{"b": {"$": "bytes", "seq": 3}}', ["sqlite", "postgres"]),
    "a 10,000-digit integer": ('{"n": ' + "1" * 10_000 + "}", ["sqlite", "postgres"]),
    "nesting deeper than a fresh stack": ("[" * 5_000 + "]" * 5_000, ["sqlite", "postgres"]),
}


def put_behind_the_engines_back(engine, doc_id, text):
    rows = Rows("file", engine.path) if issubclass(engine, SqliteEngine) else Rows("server", engine.dsn)
    if rows.kind == "file":
        rows.sql("INSERT INTO {documents} (collection, doc_id, data) VALUES ('c', ?, ?)", (doc_id, text))
    else:
        rows.sql("INSERT INTO {documents} (collection, doc_id, data, blobs) VALUES ('c', ?, ?, ?)", (doc_id, text, []))


@pytest.mark.parametrize("engine", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("batch", [1, 2, 1000])
def test_a_scan_passes_each_row_that_does_not_decode_to_damaged_and_reads_on(engine, batch):
    kind = "sqlite" if issubclass(engine, SqliteEngine) else "postgres"
    order = []
    for name, (text, kinds) in DAMAGED.items():
        engine.save("c", f"before {name}", {"n": len(order), "b": b"\x01"})
        order.append(f"before {name}")
        if kind in kinds:
            put_behind_the_engines_back(engine, name, text)
            order.append(name)
    engine.save("c", "last", {"n": -1})
    met = []
    for document in engine.scan("c", batch, damaged=lambda doc_id, reason: met.append((doc_id, reason))):
        met.append(document["_id"])
    assert [item if isinstance(item, str) else item[0] for item in met] == [*order, "last"]
    assert all(isinstance(item, str) or (isinstance(item[1], str) and item[1]) for item in met)
    first = next(name for name in order if name in DAMAGED)
    for read in (lambda: list(engine.scan("c", batch)), lambda: engine.find("c", {})):
        with pytest.raises(StorageError, match=f"'{first}'"):
            read()


@pytest.mark.parametrize("engine", ["sqlite", "postgres"], indirect=True)
def test_what_damaged_raises_ends_the_scan_and_passes_unchanged(engine):
    class Enough(Exception):
        pass

    def enough(doc_id, reason):
        raise Enough(doc_id)

    engine.save("c", "a", {"n": 1})
    put_behind_the_engines_back(engine, "bad", "[1, 2]")
    engine.save("c", "b", {"n": 2})
    scan = engine.scan("c", 1000, damaged=enough)
    assert next(scan)["_id"] == "a"
    with pytest.raises(Enough, match="bad"):
        next(scan)
    engine.save("c", "late", {"n": 3})  # nothing of the scan is left holding the store
    assert [document["_id"] for document in engine.scan("c", 1000, damaged=lambda *row: None)] == ["a", "b", "late"]
