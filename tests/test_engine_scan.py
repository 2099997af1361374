"""`scan(collection, batch)`: every document of a collection, in first-save order, a batch at a time,
the same on the three engines; a scan stopped early leaves the engine usable, and writes go on
while a scan is under way."""
import pytest

from orna_engine import PostgresEngine, RamEngine, SqliteEngine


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
