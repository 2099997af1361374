"""A check against the documents actually stored, beside the engine's own read of them.

    python benchmarks/stored_data.py              # 100,000 orders in an SQLite file
    python benchmarks/stored_data.py --dsn DSN    # and on a PostgreSQL server
    python benchmarks/stored_data.py --quick      # 10,000 orders, for a smoke check

The change touches three fields (choices narrowed, a nested field now required, a field removed),
a few documents offending in each way. The time of `check --data` is the median of alternating
runs beside a plain `scan` of the same collection through the same engine, which decodes every
document and nothing more. Peak memory is the resident size of a fresh process running one
check, at 100,000 and at 10,000 documents: their difference is what the collection's size costs.
"""
import argparse
import importlib
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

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
    status = StringField(choices={statuses!r})
    address = EmbeddedDocumentField(document_type=Address)
    items = ListField(EmbeddedDocumentField(document_type=Item))
    {note}
"""
OLD = {"zip": "", "statuses": ["new", "paid", "sent"], "note": "note = StringField()"}
NEW = {"zip": "required=True", "statuses": ["new", "paid"], "note": ""}


def order(i):
    return {"number": str(i), "status": "sent" if i % 10007 == 5 else "new",
            "address": {"city": "Lyon", "zip": None if i % 20011 == 3 else "69001"},
            "items": [{"sku": f"sku{i % 97}", "size": "M"}, {"sku": "b", "size": "S"}],
            "note": "fragile" if i % 30011 == 1 else None}


def write_app(folder, name, values):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    with open(os.path.join(folder, name, "shop.py"), "w") as out:
        out.write(textwrap.dedent(APP.format(**values)))


def load_app(folder, name):
    sys.path.insert(0, os.path.join(folder, name))
    sys.modules.pop("shop", None)
    try:
        return importlib.import_module("shop").Order
    finally:
        sys.path.pop(0)


def prepare(folder, engine, count):
    """Fills `engine` with `count` orders and publishes the old tree into a catalogue file."""
    from orna_models.catalogue.store.open import open_catalogue

    engine.clear()
    with engine.transaction():
        for i in range(count):
            engine.save("Order", f"o{i}", order(i))
    write_app(folder, "old", OLD)
    write_app(folder, "new", NEW)
    catalogue = os.path.join(folder, "catalogue.db")
    open_catalogue(catalogue, create=True).record_class.upsert_models(load_app(folder, "old"), None, "bench")
    return catalogue


def check_once(folder, catalogue, engine):
    from orna_models.catalogue.operations.check import check
    from orna_models.catalogue.store.open import open_catalogue

    report = check(load_app(folder, "new"), open_catalogue(catalogue), "bench", data=("bench", engine))
    return sum(finding.offending for finding in report.data.values())


def timed(action, rounds):
    seconds = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        seconds.append(time.perf_counter() - start)
    return seconds


def ratio_row(label, folder, catalogue, engine, rounds):
    check_times, read_times = [], []
    for _ in range(rounds):  # alternating, so a spell of load falls on both
        check_times += timed(lambda: check_once(folder, catalogue, engine), 1)
        read_times += timed(lambda: sum(1 for _ in engine.scan("Order", 1000)), 1)
    check_median, read_median = statistics.median(check_times), statistics.median(read_times)
    print(f"{label:<28} check --data {check_median:7.3f} s   engine read {read_median:7.3f} s"
          f"   ratio {check_median / read_median:5.2f} (target at most 1.3)")


def peak_memory(count):
    """The peak resident size (MB) of a fresh process running one check of `count` orders in a file.

    The file is filled by another process first, so the peak is the check's own.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as folder:
        fill = (f"import sys; sys.path.insert(0, {here!r}); import stored_data;"
                f" from orna_engine import SqliteEngine;"
                f" stored_data.prepare({folder!r}, SqliteEngine.at({folder!r} + '/orders.db'), {count})")
        subprocess.run([sys.executable, "-c", fill], check=True)
        run = (f"import resource, sys; sys.path.insert(0, {here!r}); import stored_data;"
               f" from orna_engine import SqliteEngine;"
               f" stored_data.check_once({folder!r}, {folder!r} + '/catalogue.db', SqliteEngine.at({folder!r} + '/orders.db'));"
               f" print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
        done = subprocess.run([sys.executable, "-c", run], capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", help="also on this PostgreSQL server (its tables are emptied)")
    parser.add_argument("--quick", action="store_true", help="10,000 orders and fewer rounds")
    args = parser.parse_args()
    from orna_engine import PostgresEngine, SqliteEngine

    count, rounds = (10_000, 3) if args.quick else (100_000, 5)
    with tempfile.TemporaryDirectory() as folder:
        engine = SqliteEngine.at(os.path.join(folder, "orders.db"))
        catalogue = prepare(folder, engine, count)
        ratio_row(f"{count:,} orders, file", folder, catalogue, engine, rounds)
        if args.dsn:
            server = PostgresEngine.at(args.dsn)
            catalogue = prepare(folder, server, count)
            ratio_row(f"{count:,} orders, server", folder, catalogue, server, rounds)
            server.clear()
    if not args.quick:
        small, large = peak_memory(10_000), peak_memory(100_000)
        print(f"peak memory of the check: {small:.1f} MB at 10,000, {large:.1f} MB at 100,000"
              f" (difference {large - small:.1f} MB, target under 20)")


if __name__ == "__main__":
    main()
