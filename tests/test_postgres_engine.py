"""What the PostgreSQL engine adds to the shared contract: its rows, its index, its refusals, its
connections and its errors."""
import json
import os
import re

import pytest

from conftest import run_python
from orna_engine import PostgresEngine, StorageError
from orna_engine.postgres_engine import _SELECT_BY_ENTRY

psycopg = pytest.importorskip("psycopg", reason='PostgreSQL tests need psycopg: pip install "./hosts[postgres]"')


@pytest.fixture
def engine(postgres_dsn):
    engine = PostgresEngine.at(postgres_dsn)
    engine.clear()
    return engine


def raw(dsn, sql, params=()):
    """Runs one statement on a connection of its own; returns its rows, if it has any."""
    with psycopg.connect(dsn, autocommit=True) as connection:
        cursor = connection.execute(sql, params)
        return cursor.fetchall() if cursor.description else None


def test_documents_are_jsonb_and_byte_strings_bytea(engine, postgres_dsn):
    engine.save("c", "k", {"a": b"\x00pickled", "b": [b""], "s": "text"})
    [(data, blobs, data_type, blobs_type)] = raw(
        postgres_dsn, "SELECT data, blobs, pg_typeof(data)::text, pg_typeof(blobs)::text FROM orna_documents"
    )
    assert (data_type, blobs_type) == ("jsonb", "bytea[]")
    assert data == {"_id": "k", "a": {"$": "bytes", "seq": 0}, "b": [{"$": "bytes", "seq": 1}], "s": "text"}
    assert blobs == [b"\x00pickled", b""]


def test_loads_by_key_go_through_the_index(engine, postgres_dsn):
    for number in range(2000):
        engine.save("models", str(number), {"domain_name": "d", "model_name": f"M{number}", "v": number})
    raw(postgres_dsn, "ANALYZE")
    key = {"collection": "models", "names": ["domain_name", "model_name"], "values": ["d", "M7"]}
    [(plan,)] = raw(postgres_dsn, "EXPLAIN (FORMAT JSON) " + _SELECT_BY_ENTRY, key)
    scans = re.findall(r'"Node Type": "([^"]*Scan)", [^{]*?"Relation Name": "(\w+)"', json.dumps(plan))
    assert ("Seq Scan", "orna_entries") not in scans and ("Seq Scan", "orna_documents") not in scans, scans
    assert engine.load("models", {"domain_name": "d", "model_name": "M7"})["v"] == 7


def test_a_load_by_key_decodes_only_its_candidates(engine, postgres_dsn):
    raw(postgres_dsn, "INSERT INTO orna_documents (collection, doc_id, data, blobs) VALUES"
        " ('models', 'broken', '{\"_id\": \"broken\", \"model_name\": \"B\", \"p\": {\"$\": \"bytes\", \"seq\": 3}}',"
        " '{}')")
    engine.save("models", "good", {"model_name": "G", "p": b"1"})
    assert engine.load("models", {"model_name": "G"}) == {"_id": "good", "model_name": "G", "p": b"1"}
    with pytest.raises(StorageError, match="document 'broken' of collection 'models' is damaged"):
        engine.load("models", {})


@pytest.mark.parametrize("doc_id, data, error", [
    (1, {}, TypeError),
    ("k", {"v": {1, 2}}, TypeError),
    ("k", {"v": "NUL \x00 inside"}, ValueError),
])
def test_refuses_what_it_cannot_store_and_writes_nothing(engine, doc_id, data, error):
    with pytest.raises(error):
        engine.save("c", doc_id, data)
    assert engine.collections() == []
    with pytest.raises(TypeError, match="bound to no database"):
        PostgresEngine.load("c", {})


def test_an_unreachable_server_is_a_storage_error_that_keeps_the_password(tmp_path):
    engine = PostgresEngine.at(f"postgresql://ada:s3cret-pw@/catalogue?host={tmp_path}")
    for call in (lambda: engine.load("c", {}), lambda: engine.save("c", "k", {}), engine.collections):
        with pytest.raises(StorageError) as caught:
            call()
        message = str(caught.value)
        assert message.startswith(f"PostgreSQL server (user=ada dbname=catalogue host={tmp_path}) unavailable: ")
        assert "s3cret" not in message and isinstance(caught.value.__cause__, psycopg.OperationalError)


@pytest.mark.parametrize("dsn", ["postgresql://ada:s3cret-pw@[::1", "host=x password=s3cret-pw = nonsense"])
def test_a_malformed_dsn_is_refused_without_quoting_it(dsn):
    with pytest.raises(ValueError) as caught:
        PostgresEngine.at(dsn)
    assert "s3cret" not in str(caught.value) and caught.value.__cause__ is None


def test_without_the_driver_only_binding_to_a_server_fails():
    proc = run_python("""
    import sys
    sys.modules["psycopg"] = None  # as if it were not installed
    import orna_engine
    from orna_engine import PostgresEngine, SqliteEngine
    try:
        PostgresEngine.at("postgresql:///catalogue")
    except ImportError as error:
        print(error)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == 'PostgresEngine needs the driver psycopg: pip install "./hosts[postgres]"\n'


def test_a_forked_child_opens_its_own_connection(engine, postgres_dsn):
    proc = run_python(f"""
    import os
    from orna_engine import PostgresEngine

    engine = PostgresEngine.at({postgres_dsn!r})
    engine.save("c", "parent", {{"v": 1}})
    pid = os.fork()
    if pid == 0:
        engine.save("c", "child", {{"v": engine.load("c", {{"_id": "parent"}})["v"] + 1}})
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    # The child's exit must not have closed the connection the parent still uses.
    print(engine.load("c", {{"_id": "child"}}), [doc["_id"] for doc in engine.find("c", {{}})])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "{'v': 2, '_id': 'child'} ['parent', 'child']\n"


def test_each_thread_keeps_one_connection_shared_by_its_engines(engine, postgres_dsn):
    proc = run_python(f"""
    import threading
    from orna_engine import PostgresEngine
    from orna_engine.postgres_engine import _connections

    dsn = {postgres_dsn!r}
    all_open = threading.Barrier(4)
    backends = {{}}

    def work(number):
        seen = set()
        for round in range(20):
            engine = PostgresEngine.at(dsn)
            engine.save("c", str(number), {{"round": round}})
            assert engine.load("c", {{"_id": str(number)}})["round"] == round
            seen.add(_connections.get(dsn).info.backend_pid)
        backends[number] = seen
        all_open.wait()

    threads = [threading.Thread(target=work, args=(number,)) for number in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(sorted(map(len, backends.values())), len(set.union(*backends.values())))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[1, 1, 1, 1] 4\n"


def test_a_lost_connection_fails_one_call_cleanly_and_the_next_reconnects(engine, postgres_dsn):
    engine.save("c", "k", {"v": 1, "b": b"1"})
    raw(postgres_dsn, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()")
    with pytest.raises(StorageError, match=r"^PostgreSQL server \(.*\) unavailable: "):
        engine.save("c", "k", {"v": 2, "b": b"2"})
    assert engine.load("c", {"_id": "k"}) == {"_id": "k", "v": 1, "b": b"1"}
    engine.save("c", "k", {"v": 3, "b": b"3"})
    assert engine.find("c", {}) == [{"_id": "k", "v": 3, "b": b"3"}]


def test_a_snapshot_whose_connection_is_lost_refuses_the_rest_of_its_block(engine, postgres_dsn):
    engine.save("c", "k", {"v": 1})
    with pytest.raises(StorageError, match="the snapshot was lost with its connection"):
        with engine.snapshot():
            assert engine.load("c", {"_id": "k"})["v"] == 1
            raw(postgres_dsn, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                " WHERE datname = current_database() AND pid <> pg_backend_pid()")
            with pytest.raises(StorageError, match="unavailable"):
                engine.load("c", {"_id": "k"})
            # A new connection would read another state: the block's reads refuse instead.
            engine.find("c", {})
    with engine.snapshot():
        assert engine.find("c", {}) == [{"_id": "k", "v": 1}]


def test_a_role_that_may_not_create_tables_uses_them_once_they_exist(engine, postgres_dsn):
    from psycopg import sql

    engine.save("c", "k", {"v": 1})  # the tables exist now
    name = f"orna_user_{os.getpid()}"
    role = sql.Identifier(name)
    raw(postgres_dsn, sql.SQL("CREATE ROLE {} LOGIN").format(role))
    try:
        raw(postgres_dsn, sql.SQL("GRANT SELECT, INSERT, UPDATE, DELETE ON orna_documents, orna_entries TO {}")
            .format(role))
        user = PostgresEngine.at(psycopg.conninfo.make_conninfo(postgres_dsn, user=name))
        user.save("c", "j", {"v": 2})
        assert [doc["_id"] for doc in user.find("c", {})] == ["k", "j"] and engine.load("c", {"v": 2})["_id"] == "j"
    finally:
        raw(postgres_dsn, sql.SQL("DROP OWNED BY {}").format(role))
        raw(postgres_dsn, sql.SQL("DROP ROLE {}").format(role))
