"""An engine's transaction: the saves of a block land together at its end, or none of them do."""
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import run_python
from test_engine_contract import engine  # noqa: F401  (the fixture: every engine)


class Halfway(Exception):
    """The failure a test injects between saves."""


def state(engine):
    return engine.collections(), {name: engine.find(name, {}) for name in engine.collections()}


def seed(engine):
    engine.save("c", "kept", {"v": 0, "b": b"0"})
    engine.save("c", "replaced", {"v": 1})


def fail_after_the_first_save(engine):
    with engine.transaction():
        engine.save("c", "new", {"v": 2})
        raise Halfway()


def fail_after_several_saves_and_a_clear(engine):
    with engine.transaction():
        engine.save("c", "replaced", {"v": 10, "b": [b"x"]})
        engine.save("other", "new", {"v": 3})
        engine.clear()
        engine.save("c", "after the clear", {})
        raise Halfway()


def fail_in_a_nested_block(engine):
    with engine.transaction():
        engine.save("c", "new", {"v": 2})
        with engine.transaction():
            engine.save("c", "replaced", {"v": 11})
        with engine.transaction():
            engine.save("other", "x", {})
            raise Halfway()


@pytest.mark.parametrize("block", [fail_after_the_first_save, fail_after_several_saves_and_a_clear,
                                   fail_in_a_nested_block])
def test_a_block_that_raises_leaves_the_store_as_it_was_and_its_exception_passes(engine, block):
    seed(engine)
    before = state(engine)
    raised = Halfway()

    def block_raising_this():
        try:
            block(engine)
        except Halfway:
            raise raised  # the same object, to see that it passes unchanged

    with pytest.raises(Halfway) as caught:
        with engine.transaction():
            block_raising_this()
    assert caught.value is raised
    assert state(engine) == before
    engine.save("c", "later", {"v": 4})  # the engine carries on
    assert [doc["_id"] for doc in engine.find("c", {})] == ["kept", "replaced", "later"]


def test_inside_the_block_its_saves_are_seen_and_outside_only_once_it_ends(engine):
    seed(engine)
    before = state(engine)
    seen_elsewhere = []

    def look():
        seen_elsewhere.append(state(engine))

    with engine.transaction():
        engine.save("c", "replaced", {"v": 5})
        engine.save("c", "new", {"v": 6})
        with engine.transaction():
            engine.save("other", "x", {"v": 7})
        assert engine.load("c", {"v": 5})["_id"] == "replaced"
        assert [doc["_id"] for doc in engine.find("c", {})] == ["kept", "replaced", "new"]
        assert engine.collections() == ["c", "other"]
        thread = threading.Thread(target=look)  # another thread: another connection
        thread.start()
        thread.join()
    assert seen_elsewhere == [before]
    look()
    assert seen_elsewhere[1] == (["c", "other"], {
        "c": [{"_id": "kept", "v": 0, "b": b"0"}, {"_id": "replaced", "v": 5}, {"_id": "new", "v": 6}],
        "other": [{"_id": "x", "v": 7}],
    })


def test_a_clear_inside_the_block_and_saves_after_it(engine):
    seed(engine)
    with engine.transaction():
        engine.clear()
        assert engine.collections() == [] and engine.load("c", {}) is None
        engine.save("c", "replaced", {"v": 8})
    assert state(engine) == (["c"], {"c": [{"_id": "replaced", "v": 8}]})


class Model:
    """What the store holds after a sequence of saves and clears: collection -> {id: document}."""

    def __init__(self):
        self.collections = {}

    def apply(self, operation):
        if operation == "clear":
            self.collections = {}
        else:
            collection, doc_id, value = operation
            self.collections.setdefault(collection, {})[doc_id] = {"_id": doc_id, "v": value}

    def state(self):
        return list(self.collections), {name: list(docs.values()) for name, docs in self.collections.items()}


OPERATIONS = st.lists(
    st.one_of(
        st.just("clear"),
        st.tuples(st.sampled_from(["a", "b"]), st.sampled_from(["x", "y", "z"]),
                  # No NUL and no lone surrogate: the server refuses them in a text, as its own test shows.
                  st.one_of(st.integers(-3, 3),
                            st.text(st.characters(blacklist_characters="\x00", blacklist_categories=("Cs",)),
                                    max_size=3),
                            st.binary(max_size=3))),
    ),
    max_size=8,
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(before=OPERATIONS, inside=OPERATIONS, fail_at=st.one_of(st.none(), st.integers(0, 8)))
def test_a_transaction_lands_whole_or_not_at_all(engine, before, inside, fail_at):
    """Inside, every read answers as the saves so far would; after, the store is as before or as all of them."""
    engine.clear()
    model = Model()
    for operation in before:
        model.apply(operation)
        _apply(engine, operation)
    expected_before = model.state()
    failing = fail_at is not None and fail_at <= len(inside)
    try:
        with engine.transaction():
            for number, operation in enumerate(inside):
                if failing and number == fail_at:
                    raise Halfway()
                model.apply(operation)
                _apply(engine, operation)
                assert state(engine) == model.state()
            if failing:
                raise Halfway()
    except Halfway:
        assert state(engine) == expected_before
    else:
        assert not failing and state(engine) == model.state()


def _apply(engine, operation):
    if operation == "clear":
        engine.clear()
    else:
        collection, doc_id, value = operation
        engine.save(collection, doc_id, {"v": value})


def test_transactions_of_several_threads_run_one_at_a_time(engine):
    engine.save("c", "counter", {"n": 0})
    failures = []

    def add(times):
        try:
            for _ in range(times):
                with engine.transaction():
                    count = engine.load("c", {"_id": "counter"})["n"]
                    time.sleep(0.001)  # invites another writer in, if anything would let it
                    engine.save("c", "counter", {"n": count + 1})
        except Exception as error:  # reported below, where pytest sees it
            failures.append(error)

    threads = [threading.Thread(target=add, args=(15,)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert engine.load("c", {"_id": "counter"})["n"] == 60


def test_a_text_the_server_refuses_halfway_through_a_transaction(postgres_dsn):
    from orna_engine import PostgresEngine

    engine = PostgresEngine.at(postgres_dsn)
    engine.clear()
    engine.save("c", "kept", {"v": 0})
    with pytest.raises(ValueError, match="PostgreSQL cannot hold this value"):
        with engine.transaction():
            engine.save("c", "kept", {"v": 1})
            engine.save("c", "nul", {"v": "a\x00b"})
    assert engine.find("c", {}) == [{"_id": "kept", "v": 0}]
    # A caller that carries on past the refusal keeps the rest, and nothing of the refused save.
    with engine.transaction():
        engine.save("c", "kept", {"v": 2})
        with pytest.raises(ValueError):
            engine.save("c", "nul", {"v": "a\x00b"})
        engine.save("c", "after", {"v": 3})
    assert engine.find("c", {}) == [{"_id": "kept", "v": 2}, {"_id": "after", "v": 3}]


def test_a_process_forked_while_another_thread_holds_a_transaction_writes_on():
    proc = run_python("""
        import os, threading
        from orna_engine import RamEngine

        opened, done = threading.Event(), threading.Event()

        def hold():
            with RamEngine.transaction():
                RamEngine.save("c", "pending", {})
                opened.set()
                done.wait()

        thread = threading.Thread(target=hold)
        thread.start()
        opened.wait()
        pid = os.fork()
        if pid == 0:
            RamEngine.save("c", "child", {})
            with RamEngine.transaction():
                RamEngine.save("c", "child 2", {})
            os._exit(0 if [d["_id"] for d in RamEngine.find("c", {})] == ["child", "child 2"] else 1)
        assert os.waitpid(pid, 0)[1] == 0
        done.set()
        thread.join()
        print([d["_id"] for d in RamEngine.find("c", {})])
    """, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "['pending']\n", proc.stderr
