"""An engine's transaction: the saves of a block land together at its end, or none of them do."""
import threading
import time

import pytest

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
