"""A migration run and its verification, beside the engine's own reads and writes of the same documents.

    python benchmarks/migrate.py              # 100,000 orders in an SQLite file
    python benchmarks/migrate.py --dsn DSN    # and on a PostgreSQL server (its tables are emptied)
    python benchmarks/migrate.py --quick      # 5,000 orders, for a smoke check

Four ratios, each the median of alternating rounds:
- 1 % of the orders changing (a nested field now required, filled with its default): `run`
  beside the engine's own scan of the collection in identifier order (`scan_by_id`);
- every order changing (a field removed): `run` beside a plain loop that scans, drops the field
  and saves each batch in a transaction of the same size (1,000);
- `verify` (the data check of the target tree) beside a raw `scan` of the collection;
- peak memory: the resident peak of a fresh process running one run where every order changes
  (its own, VmHWM: see `own_peak_kb`), at 100,000 and at 10,000 orders;
- on the server only: one worker beside four (`--workers 4`), every order changing.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from stored_data import load_app

APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField

class Address(EmbeddedDocument):
    city = StringField()
    zip = StringField({zip})

class Item(EmbeddedDocument):
    sku = StringField()
    size = StringField()

class Order(Document):
    number = StringField(required=True)
    status = StringField()
    address = EmbeddedDocumentField(document_type=Address)
    items = ListField(EmbeddedDocumentField(document_type=Item))
    {note}
"""
OLD = {"zip": "", "note": "note = StringField()"}
VERSIONS = {"fill": {"zip": "required=True, default='00000'", "note": "note = StringField()"},
            "drop": {"zip": "", "note": ""}}
BATCH = 1000


def order(i):
    return {"number": str(i), "status": "new", "address": {"city": "Lyon", "zip": None if i % 100 == 3 else "69001"},
            "items": [{"sku": f"sku{i % 97}", "size": "M"}, {"sku": "b", "size": "S"}], "note": f"n{i}"}


def write_app(folder, name, values):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    with open(os.path.join(folder, name, "shop.py"), "w") as out:
        out.write(textwrap.dedent(APP.format(**values)))


def fill(engine, count):
    engine.clear()
    with engine.transaction():
        engine.save_many("Order", [(f"o{i:07d}", order(i)) for i in range(count)])


def prepare(folder, engine, count):
    """Fills `engine`, publishes the old tree into a catalogue file; the two plans, by name."""
    from orna_models.catalogue.operations.migrate import plan_migration
    from orna_models.catalogue.store.open import open_catalogue

    fill(engine, count)
    write_app(folder, "old", OLD)
    # A file of its own each time: this process may still have the last one open.
    catalogue = os.path.join(tempfile.mkdtemp(dir=folder), "catalogue.db")
    open_catalogue(catalogue, create=True).record_class.upsert_models(load_app(folder, "old"), None, "bench")
    plans = {}
    for name, values in VERSIONS.items():
        write_app(folder, name, values)
        plans[name] = plan_migration(load_app(folder, name), open_catalogue(catalogue), "bench").plan
    return catalogue, plans


def run_once(plan, catalogue, engine, workers=1):
    from orna_models.catalogue.operations.migrate_workers import run_migration
    from orna_models.catalogue.store.open import open_catalogue

    return run_migration(plan, open_catalogue(catalogue), ("bench", engine), batch=BATCH, workers=workers).run.changed


def plain_loop(engine):
    """Scans, drops the field and saves each batch in its own transaction: what a hand-written script does."""
    after = None
    while True:
        page = [document for _, document in zip(range(BATCH), engine.scan_by_id("Order", BATCH, after=after))]
        if not page:
            return
        with engine.transaction():
            engine.save_many("Order", [(document["_id"], {k: v for k, v in document.items() if k not in ("_id", "note")})
                                       for document in page])
        after = page[-1]["_id"]


def reset_fill(engine, count):
    """The 1 % the fill changes, put back in the old shape."""
    with engine.transaction():
        engine.save_many("Order", [(f"o{i:07d}", order(i)) for i in range(3, count, 100)])


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def median_pair(first, second, rounds, before=None):
    ones, twos = [], []
    for _ in range(rounds):  # alternating, so a spell of load falls on both
        if before:
            before()
        ones.append(timed(first))
        if before:
            before()
        twos.append(timed(second))
    return statistics.median(ones), statistics.median(twos)


def row(label, what, mine, theirs, against):
    print(f"{label:<22} {what:<26} {mine:7.3f} s   {against:<24} {theirs:7.3f} s   ratio {mine / theirs:5.2f}"
          " (target at most 1.3)")


def measure(label, folder, engine, count, rounds):
    from orna_models.catalogue.operations.migrate_verify import verify_migration
    from orna_models.catalogue.store.open import open_catalogue

    catalogue, plans = prepare(folder, engine, count)
    scan = lambda: sum(1 for _ in engine.scan_by_id("Order", BATCH))
    mine, theirs = median_pair(lambda: run_once(plans["fill"], catalogue, engine), scan, rounds,
                               lambda: reset_fill(engine, count))
    row(label, "run, 1 % changing", mine, theirs, "scan_by_id")
    mine, theirs = median_pair(lambda: run_once(plans["drop"], catalogue, engine), lambda: plain_loop(engine), rounds,
                               lambda: fill(engine, count))
    row(label, "run, every one changing", mine, theirs, "scan + save loop")
    cls = load_app(folder, "drop")
    verify = lambda: verify_migration(plans["drop"], cls, open_catalogue(catalogue), ("bench", engine))
    mine, theirs = median_pair(verify, lambda: sum(1 for _ in engine.scan("Order", BATCH)), rounds)
    row(label, "verify", mine, theirs, "scan")


def measure_workers(label, folder, engine, count, rounds, workers=4):
    """One worker's run beside `workers`', every order changing, the orders filled again before each."""
    catalogue, plans = prepare(folder, engine, count)
    one, many = median_pair(lambda: run_once(plans["drop"], catalogue, engine),
                            lambda: run_once(plans["drop"], catalogue, engine, workers), rounds,
                            lambda: fill(engine, count))
    print(f"{label:<22} {'run, one worker':<26} {one:7.3f} s   {f'--workers {workers}':<24} {many:7.3f} s"
          f"   ratio {one / many:5.2f} (target at least 2.5)")


def peak_memory(count):
    """The peak resident size (MB) of a fresh process running one run, every order changing."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as folder:
        setup = (f"import sys, json; sys.path.insert(0, {here!r}); import migrate;"
                 f" from orna_engine import SqliteEngine;"
                 f" catalogue, plans = migrate.prepare({folder!r}, SqliteEngine.at({folder!r} + '/orders.db'), {count});"
                 f" open({folder!r} + '/plan.json', 'w').write(json.dumps([plans['drop'], catalogue]))")
        subprocess.run([sys.executable, "-c", setup], check=True)
        run = (f"import sys, json; sys.path.insert(0, {here!r}); import migrate;"
               f" from orna_engine import SqliteEngine;"
               f" migrate.run_once(*json.load(open({folder!r} + '/plan.json')),"
               f" SqliteEngine.at({folder!r} + '/orders.db'));"
               f" print(migrate.own_peak_kb())")
        done = subprocess.run([sys.executable, "-c", run], capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1]) / 1024


def own_peak_kb():
    """The peak resident size (kB) of this process's own memory since it began.

    Not getrusage's ru_maxrss: Linux carries it over an exec, and a child the benchmark starts
    (through vfork, sharing the parent's memory until the exec) reports the parent's peak
    whenever that is the larger. VmHWM belongs to the memory of the program now running.
    """
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", help="also on this PostgreSQL server (its tables are emptied)")
    parser.add_argument("--quick", action="store_true", help="5,000 orders and fewer rounds")
    args = parser.parse_args()
    from orna_engine import PostgresEngine, SqliteEngine

    count, rounds = (5_000, 1) if args.quick else (100_000, 3)
    with tempfile.TemporaryDirectory() as folder:
        measure(f"{count:,} orders, file", folder, SqliteEngine.at(os.path.join(folder, "orders.db")), count, rounds)
        if args.dsn:
            server = PostgresEngine.at(args.dsn)
            measure(f"{count:,} orders, server", folder, server, count, rounds)
            measure_workers(f"{count:,} orders, server", folder, server, count, rounds)
            server.clear()
    if not args.quick:
        small, large = peak_memory(10_000), peak_memory(100_000)
        print(f"peak memory of a run: {small:.1f} MB at 10,000, {large:.1f} MB at 100,000"
              f" (difference {large - small:.1f} MB, target under 20)")


if __name__ == "__main__":
    main()
