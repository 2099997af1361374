"""What a migration needs of an engine, on all three: a scan in identifier order that resumes after
a given identifier, removal, a batch of saves in one transaction, and a read inside the writing
transaction that sees what is stored now and holds it against other writers until the end."""
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from orna_engine import SqliteEngine
from stored_rows import Rows
from test_engine_contract import TRAP, engine, never  # noqa: F401  (the fixture: every engine)

# Identifiers whose code point order differs from their first-save order, and from a careless one
# (numbers as texts, case, accents, a prefix of another, the empty text).
IDS = ["o10", "o9", "O1", "", "é", "e", "ea", "z", "~", "o1", TRAP, "\U0001f600", "a b", "a"]


def fill(engine, ids=IDS):
    with engine.transaction():
        for number, doc_id in enumerate(ids):
            engine.save("c", doc_id, {"n": number, "b": bytes([number])})
        engine.save("other", "x", {"n": -1})


def ids_of(documents):
    return [document["_id"] for document in documents]


@pytest.mark.parametrize("batch", [1, 3, 1000])
def test_a_scan_by_id_gives_every_document_in_identifier_order_and_resumes_after_any_of_them(engine, batch):
    assert list(engine.scan_by_id("c", batch)) == []
    fill(engine)
    in_order = sorted(IDS)
    scanned = list(engine.scan_by_id("c", batch, damaged=never))
    assert ids_of(scanned) == in_order
    assert scanned == sorted(engine.find("c", {}), key=lambda document: document["_id"])
    for position, last in enumerate(in_order):
        assert ids_of(engine.scan_by_id("c", batch, after=last)) == in_order[position + 1:]
    assert ids_of(engine.scan_by_id("c", batch, after="o95")) == [i for i in in_order if i > "o95"]


def test_a_scan_by_id_stopped_halfway_resumes_with_what_was_written_meanwhile(engine):
    fill(engine, [f"k{number:03}" for number in range(40)])
    scan = engine.scan_by_id("c", 4)
    first = [next(scan)["_id"] for _ in range(10)]
    scan.close()
    engine.save("c", "k005", {"n": "before the point: not met again"})
    engine.save("c", "k0205", {"n": "after it"})
    engine.remove("c", "k030")
    rest = ids_of(engine.scan_by_id("c", 4, after=first[-1]))
    assert first == [f"k{number:03}" for number in range(10)]
    assert rest == sorted({f"k{number:03}" for number in range(10, 40)} - {"k030"} | {"k0205"})


def test_remove_takes_the_document_and_its_index_rows_away(engine):
    fill(engine)
    engine.remove("c", "o9")
    engine.remove("c", "never stored")
    engine.remove("elsewhere", "o9")
    assert engine.load("c", {"_id": "o9"}) is None and engine.find("c", {"n": 1}) == []
    assert engine.load_ids("c", ["o9", "o10"]) == [None, {"_id": "o10", "n": 0, "b": b"\x00"}]
    assert ids_of(engine.find("c", {})) == [i for i in IDS if i != "o9"]
    engine.save("c", "o9", {"n": 1})  # saved again, it is a new document: last in first-save order
    assert ids_of(engine.find("c", {}))[-1] == "o9" and engine.find("c", {"n": 1}) == [{"_id": "o9", "n": 1}]
    engine.remove("other", "x")
    assert engine.collections() == ["c"]


def test_load_ids_gives_each_identifier_its_document_in_the_order_asked(engine):
    fill(engine)
    asked = ["z", "missing", "", "z", TRAP]
    assert engine.load_ids("c", asked) == [engine.load("c", {"_id": doc_id}) for doc_id in asked]
    assert engine.load_ids("c", []) == [] and engine.load_ids("elsewhere", ["z"]) == [None]


class Halfway(Exception):
    pass


def test_inside_a_transaction_the_new_reads_see_its_writes_and_a_failure_takes_them_all_back(engine):
    fill(engine)
    before = engine.find("c", {})
    with pytest.raises(Halfway):
        with engine.transaction():
            engine.remove("c", "z")
            engine.save_many("c", [("new", {"n": 100}), ("a", {"n": "changed"})])
            assert engine.load_ids("c", ["z", "new", "a"]) == [None, {"_id": "new", "n": 100},
                                                              {"_id": "a", "n": "changed"}]
            scanned = ids_of(engine.scan_by_id("c", 2))
            assert scanned == sorted({*IDS, "new"} - {"z"})
            assert engine.load("c", {"_id": "z"}) is None and "c" in engine.collections()
            raise Halfway()
    assert engine.find("c", {}) == before


@pytest.mark.parametrize("inside", [False, True])
def test_a_batch_of_saves_lands_whole_or_not_at_all(engine, inside):
    engine.save("c", "kept", {"n": 0})
    good = [(f"d{number}", {"n": number, "l": [b"x"]}) for number in range(300)]
    engine.save_many("c", good)
    assert engine.find("c", {}) == [{"_id": "kept", "n": 0}, *({"_id": i, **data} for i, data in good)]
    with pytest.raises(TypeError):
        if inside:
            with engine.transaction():
                engine.save_many("c", [("d1", {"n": "lost"}), ("bad", "no mapping of entries")])
        else:
            engine.save_many("c", [("d1", {"n": "lost"}), ("bad", "no mapping of entries")])
    assert engine.load("c", {"_id": "d1"}) == {"_id": "d1", "n": 1, "l": [b"x"]}


@pytest.mark.parametrize("engine", ["sqlite", "postgres"], indirect=True)
def test_a_writer_behind_the_engines_back_waits_for_the_transaction_that_read_the_document(engine):
    """The writer takes none of the engine's locks: only the lock on what the transaction read holds it."""
    engine.save("c", "x", {"n": 1})
    rows = Rows("file", engine.path) if issubclass(engine, SqliteEngine) else Rows("server", engine.dsn)
    text = '{"_id": "x", "n": 2}'
    wrote = threading.Event()

    def writer():
        rows.sql("UPDATE {documents} SET data = ? WHERE doc_id = 'x'", (text,))
        wrote.set()

    with engine.transaction():
        (read,) = engine.load_ids("c", ["x"])
        thread = threading.Thread(target=writer)
        thread.start()
        assert not wrote.wait(1.0), "the writer changed a document the open transaction had read"
        engine.save("c", "x", {"n": read["n"] + 10})
    thread.join()
    assert engine.load("c", {"_id": "x"}) == {"_id": "x", "n": 2}  # written after the transaction: not lost


@pytest.mark.parametrize("batch", [1, 4, 1000])
def test_a_scan_by_id_up_to_an_identifier_stops_there_including_it(engine, batch):
    fill(engine)
    in_order = sorted(IDS)
    for position, upto in enumerate(in_order):
        assert ids_of(engine.scan_by_id("c", batch, upto=upto)) == in_order[:position + 1]
        assert ids_of(engine.scan_by_id("c", batch, after=in_order[0], upto=upto)) == in_order[1:position + 1]
    assert ids_of(engine.scan_by_id("c", batch, after="o", upto="o95")) == [i for i in in_order if "o" < i <= "o95"]
    assert ids_of(engine.scan_by_id("c", batch, after="z", upto="e")) == []


@pytest.mark.parametrize("count", [0, 1, 3, 7, 8, 9, 101])
@pytest.mark.parametrize("parts", [1, 2, 8])
def test_split_ids_cut_a_collection_into_parts_of_about_equal_size_that_scans_cover_exactly(engine, count, parts):
    ids = [f"k{number * 7919 % 1009:04}" for number in range(count)]
    fill(engine, ids + ([TRAP, "\U0001f600", "é"] if count else []))
    points = engine.split_ids("c", parts)
    everything = ids_of(engine.scan_by_id("c", 1000))
    assert points == sorted(points) and len(points) == min(parts, len(everything)) - (1 if everything else 0)
    bounds = [None, *points, None]
    scanned = [ids_of(engine.scan_by_id("c", 3, after=bounds[k], upto=bounds[k + 1])) for k in range(len(bounds) - 1)]
    assert [doc_id for part in scanned for doc_id in part] == everything
    sizes = [len(part) for part in scanned]
    assert max(sizes) - min(sizes) <= 1
    assert engine.split_ids("elsewhere", parts) == []


# Texts of any code point a store holds (no NUL, no lone surrogate), short so that they share prefixes.
ID_TEXTS = st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\x00"), max_size=4)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(ids=st.sets(ID_TEXTS, max_size=40), parts=st.integers(1, 6))
def test_the_parts_of_any_collection_cover_it_once_in_order_and_differ_in_size_by_one_at_most(engine, ids, parts):
    engine.clear()
    if ids:
        engine.save_many("c", [(doc_id, {}) for doc_id in ids])
    bounds = [None, *engine.split_ids("c", parts), None]
    scanned = [ids_of(engine.scan_by_id("c", 2, after=bounds[k], upto=bounds[k + 1])) for k in range(len(bounds) - 1)]
    assert [doc_id for part in scanned for doc_id in part] == sorted(ids)
    assert len(scanned) == max(1, min(parts, len(ids))) and max(map(len, scanned)) - min(map(len, scanned)) <= 1


def test_shared_transactions_run_beside_each_other_and_every_other_writer_before_or_after_them(engine):
    """On the server two shared transactions are open at once and a plain save waits for both; the
    engines that take one writer at a time run a shared one as a plain one."""
    inside, release, saved = [threading.Event(), threading.Event()], threading.Event(), threading.Event()

    def part(number):
        with engine.transaction(shared=True):
            engine.save_many("c", [(f"p{number}", {"n": number})])
            inside[number].set()
            release.wait(10)

    def writer():
        engine.save("c", "plain", {"n": 2})
        saved.set()

    threads = [threading.Thread(target=part, args=(number,)) for number in range(2)]
    for thread in threads:
        thread.start()
    assert all([event.wait(2) for event in inside]) == engine.concurrent_writers
    plain = threading.Thread(target=writer)
    plain.start()
    assert not saved.wait(1.0), "a plain save went between a transaction's statements"
    release.set()
    for thread in (*threads, plain):
        thread.join()
    assert saved.is_set() and sorted(ids_of(engine.find("c", {}))) == ["p0", "p1", "plain"]
