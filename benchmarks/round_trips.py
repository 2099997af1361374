"""A cold rebuild of the 1,000-class tree from a PostgreSQL server, plain and across a slow link,
and a dry-run publish of a change of every class of it.

    python benchmarks/round_trips.py --dsn DSN            # DSN of a server the benchmark may use
    python benchmarks/round_trips.py --dsn DSN --quick    # fewer rounds

A worker that starts without the application's code rebuilds its classes from the catalogue;
what it waits for is the number of round trips to the server times the time of one. The rebuild
is timed from the catalogue file, from the server on its own socket, and from the server through
a proxy on the loopback link that holds every message to the server for a fixed delay, in the same
rounds; the figures are ratios to the file. The engine calls are counted by a counting engine and
the statements by the server itself (the transactions it committed in the benchmark's database,
each read of the engine being one). A dry-run publish of the same tree with every class changed is
timed against the catalogue each holds, with a history of three versions of each class, in the
same way. The benchmark makes a scratch database of its own and drops it.
"""
import argparse
import asyncio
import collections
import contextlib
import statistics
import sys
import tempfile
import multiprocessing
import time
import urllib.parse
import uuid

from orna_engine import PostgresEngine, SqliteEngine
from orna_models.catalogue import publish
from orna_models.catalogue.store.access import Catalogue
from orna_models.model import DataModel
from trees import DOMAIN, batch, forget, make_tree

SIZE = 1000
DELAY = 0.001
# The proxy stops by itself after this long, should the benchmark not stop it.
PROXY_LIFETIME = 600.0
STATISTICS_DELAY = 11.0


class DelayProxy:
    """Listens on 127.0.0.1 and forwards to the server's socket, each message to it `delay` late.

    It runs in a process of its own, so that forwarding takes nothing from the process measured,
    and ends by itself after PROXY_LIFETIME should the benchmark not end it.
    """

    def __init__(self, target_socket, delay):
        self.target_socket, self.delay = target_socket, delay
        self.port = None
        self._process = None

    def __enter__(self):
        ours, theirs = multiprocessing.Pipe()
        self._process = multiprocessing.Process(target=_serve, args=(theirs, self.target_socket, self.delay),
                                                daemon=True)
        self._process.start()
        if not ours.poll(10):
            raise SystemExit("the proxy did not start")
        self.port = ours.recv()
        return self

    def __exit__(self, *exc):
        self._process.terminate()
        self._process.join(10)


def _serve(pipe, target_socket, delay):
    asyncio.run(_proxy(pipe, target_socket, delay))


async def _proxy(pipe, target_socket, delay):
    async def client(reader, writer):
        # Connections still open when the proxy stops end with it.
        with contextlib.suppress(asyncio.CancelledError, OSError):
            upstream_reader, upstream_writer = await asyncio.open_unix_connection(target_socket)
            await asyncio.gather(_pipe(reader, upstream_writer, delay), _pipe(upstream_reader, writer, 0.0),
                                 return_exceptions=True)

    server = await asyncio.start_server(client, "127.0.0.1", 0)
    pipe.send(server.sockets[0].getsockname()[1])
    async with server:
        await asyncio.sleep(PROXY_LIFETIME)


async def _pipe(reader, writer, delay):
    try:
        while chunk := await reader.read(65536):
            if delay:
                await asyncio.sleep(delay)
            writer.write(chunk)
            await writer.drain()
    finally:
        writer.close()


def counting(engine):
    """`engine` with a tally of its read calls."""
    calls = collections.Counter()

    def counted(name):
        original = getattr(engine, name)
        return classmethod(lambda cls, *args: (calls.update([name]), original(*args))[1])

    names = ("load", "load_many", "find")
    return type(engine.__name__, (engine,), {name: counted(name) for name in names}), calls


def with_database(dsn, name):
    return urllib.parse.urlsplit(dsn)._replace(path="/" + name).geturl()


def socket_of(dsn):
    """The unix socket of a DSN of the form postgresql://user@/db?host=/folder."""
    parts = urllib.parse.urlsplit(dsn)
    folder = urllib.parse.parse_qs(parts.query).get("host", ["/tmp"])[0]
    return f"{folder}/.s.PGSQL.{parts.port or 5432}"


def through_proxy(dsn, port, name):
    user = urllib.parse.urlsplit(dsn).username or ""
    return f"postgresql://{user}@127.0.0.1:{port}/{name}?sslmode=disable"


@contextlib.contextmanager
def scratch_database(dsn):
    import psycopg
    from psycopg import sql

    name = f"orna_bench_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(dsn, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    try:
        yield name
    finally:
        with psycopg.connect(dsn, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP DATABASE {} WITH (FORCE)").format(sql.Identifier(name)))


def committed(dsn, name):
    """The transactions the server has committed in database `name`, once its statistics are in."""
    import psycopg

    # A backend that has gone idle reports what it did within ten seconds.
    time.sleep(STATISTICS_DELAY)
    with psycopg.connect(dsn, autocommit=True) as admin:
        admin.execute("SELECT pg_stat_clear_snapshot()")
        return admin.execute("SELECT xact_commit FROM pg_stat_database WHERE datname = %s", (name,)).fetchone()[0]


def counted_engines(dsn, folder, name, proxy):
    """(engine, its tally of calls) by label: the file, the server, and the server through the proxy."""
    engines = {
        "file": SqliteEngine.at(f"{folder}/catalogue.db"),
        "server": PostgresEngine.at(with_database(dsn, name)),
        f"server, {DELAY * 1000:g} ms a round trip": PostgresEngine.at(through_proxy(dsn, proxy.port, name)),
    }
    return {label: counting(engine) for label, engine in engines.items()}


def run(dsn, rounds):
    classes = make_tree(SIZE)
    root = classes[0]
    with tempfile.TemporaryDirectory() as folder, scratch_database(dsn) as name, \
            DelayProxy(socket_of(dsn), DELAY) as proxy:
        counted = counted_engines(dsn, folder, name, proxy)
        catalogues = {label: type("Catalogue", (DataModel,), {"_engine": engine})
                      for label, (engine, _) in counted.items()}
        # A record class with a `load` of its own reads one record a call, as every rebuild did
        # before the batch read.
        slow_label = f"{DELAY * 1000:g} ms, one load a record"
        counted[slow_label] = counted[f"server, {DELAY * 1000:g} ms a round trip"]
        catalogues[slow_label] = type("Catalogue", (DataModel,), {
            "_engine": counted[slow_label][0],
            "load": classmethod(lambda cls, **key: DataModel.load.__func__(cls, **key)),
        })
        for label in ("file", "server"):
            with catalogues[label]._engine.transaction():
                catalogues[label].upsert_models(root, None, DOMAIN)
        for catalogue in catalogues.values():
            catalogue._engine.collections()  # the connection is open, as in a worker that started

        def rebuild(catalogue):
            return lambda: catalogue.get_class(DOMAIN, root.__name__)

        samples = {label: [] for label in catalogues}
        for _ in range(rounds):
            for label, catalogue in catalogues.items():
                samples[label].append(batch(rebuild(catalogue), lambda: forget(classes), 1))
        calls = {}
        for label, catalogue in catalogues.items():
            counter = counted[label][1]
            counter.clear()
            forget(classes)
            catalogue.get_class(DOMAIN, root.__name__)
            calls[label] = sum(counter.values())
        statements, before = {}, committed(dsn, name)
        for label in ("server", slow_label):
            forget(classes)
            catalogues[label].get_class(DOMAIN, root.__name__)
            after = committed(dsn, name)
            statements[label], before = after - before, after
    print(f"cold rebuild of the {SIZE}-class tree, to the same rebuild from the catalogue file")
    print(f"{'from':<28} {'ms':>8} {'ratio':>7} {'engine calls':>13} {'target':>7}")
    for label, times in samples.items():
        ratios = [sample / base for sample, base in zip(times, samples["file"])]
        target = "<= 2" if label.endswith("round trip") else "-"
        print(f"{label:<28} {statistics.median(times) * 1000:8.1f} {statistics.median(ratios):7.2f}"
              f" {calls[label]:>13} {target:>7}")
    print("statements the server committed for one rebuild (its own statistics, read after they settle):"
          f" {statements['server']}; one load a record: {statements[slow_label]}")


def dry_runs(dsn, rounds):
    """A dry-run publish of a change of every class, on the file, the server and through the proxy."""
    versions = [make_tree(SIZE, f"Note {n}") for n in range(4)]
    with tempfile.TemporaryDirectory() as folder, scratch_database(dsn) as name, \
            DelayProxy(socket_of(dsn), DELAY) as proxy:
        counted = counted_engines(dsn, folder, name, proxy)
        catalogues = {label: Catalogue(label, type("Catalogue", (DataModel,), {"_engine": engine}))
                      for label, (engine, _) in counted.items()}
        for label in ("file", "server"):
            for number, tree in enumerate(versions[:3]):
                publish(tree[0], catalogues[label], DOMAIN, new=number == 0)
        samples = {label: [] for label in catalogues}
        for _ in range(rounds):
            for label, catalogue in catalogues.items():
                samples[label].append(batch(lambda: publish(versions[3][0], catalogue, DOMAIN, dry_run=True),
                                            lambda: None, 1))
        calls = {}
        for label, catalogue in catalogues.items():
            counted[label][1].clear()
            publish(versions[3][0], catalogue, DOMAIN, dry_run=True)
            calls[label] = sum(counted[label][1].values())
    print()
    print(f"dry-run publish changing every class of the {SIZE}-class tree (three versions each), to the file")
    print(f"{'against a catalogue on':<28} {'ms':>8} {'ratio':>7} {'engine calls':>13}")
    for label, times in samples.items():
        ratios = [sample / base for sample, base in zip(times, samples["file"])]
        print(f"{label:<28} {statistics.median(times) * 1000:8.1f} {statistics.median(ratios):7.2f}"
              f" {calls[label]:>13}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", required=True, help="a PostgreSQL server on which a scratch database may be made")
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    library = DataModel._model_library
    saved = dict(library)
    try:
        run(args.dsn, 3 if args.quick else 9)
        dry_runs(args.dsn, 3 if args.quick else 9)
    finally:
        library.clear()
        library.update(saved)


if __name__ == "__main__":
    sys.exit(main())
