"""Benchmarks of the ledger of use: the library hit while recording, writes a process makes, reads of `ledger show`.

    python benchmarks/ledger.py            # this section alone
    python benchmarks/ledger.py --quick    # fewer repeats and a shorter run, rougher figures

- The class library hit (`get_class` of a class the library holds) with recording on, against
  the same hit with recording off, timed in alternating runs with the same harness: the ratio
  should stay within 1.03 (the hit calls nothing of the ledger).
- Writes: one process records while it rebuilds a 300-class tree a class at a time over several
  intervals, in a catalogue file; it counts its writes (transactions) against the intervals that
  passed, and should make at most one an interval, plus the one at its end.
- Reads: a ledger of 1,000 models used by 10 services (10,000 uses) in a catalogue file; the
  engine calls of `ledger show` for one model, and of the uses of the whole domain (what a page
  shows), each counted: one read.
- The gate with live readers: a dry-run publish with `--readers live` of a 100-class tree whose
  models each have 300 versions of distinct contents (their `code` defaults differ), 3 of them
  used by a live reader and 30 more by stale ones, under forward-transitive, against the same
  publish (`--readers live`, the same 3 live uses) of the same tree where each model has only
  those 3 versions: at most 1.1. Beside it, the ratio to a plain dry-run publish of those 3
  versions, which reads no ledger at all, and the first ratio again with no stale use recorded
  (what the versions stored cost, the ledger's stale uses aside).
"""
import argparse
import os
import statistics
import tempfile
import time
import timeit

from orna_engine import SqliteEngine
from orna_models import ledger
from orna_models._rebuilds import observe
from history import long_history
from orna_models.catalogue import open_catalogue, publish
from orna_models.catalogue.model.ledger import LiveReaders, Use, parse_window
from orna_models.catalogue.operations.ledger import ledger_view
from orna_models.catalogue.store.access import Catalogue
from orna_models.catalogue.store.history import Store
from orna_models.catalogue.store.ledger import Ledger, record
from orna_models.model import DataModel
from trees import DOMAIN, batch, forget, make_tree

INTERVAL = 0.25


def hit_ratio(repeat, number):
    """(on, off, on / off): median seconds of a library hit with and without a recorder running."""
    with tempfile.TemporaryDirectory() as folder:
        cls = _catalogue(os.path.join(folder, "catalogue.db"))
        classes = make_tree(10)
        cls.upsert_models(classes[0], None, DOMAIN)
        forget(classes)
        name = classes[0].__name__
        names = {"get": cls.get_class, "d": DOMAIN, "m": name}
        timer = timeit.Timer("get(d, m)", globals=names)
        recorder = ledger.record_use("bench", interval=3600)
        cls.get_class(DOMAIN, name)  # rebuilt once, recorded; every later call is a hit
        on, off = [], []
        try:
            for _ in range(repeat):
                observe(recorder.observe)
                on.append(timer.timeit(number) / number)
                observe(None)
                off.append(timer.timeit(number) / number)
        finally:
            ledger.stop_recording()
        forget(classes)
    on, off = statistics.median(on), statistics.median(off)
    return on, off, on / off


def writes_per_interval(size, spread):
    """(writes, intervals passed, classes rebuilt) of one process rebuilding a tree over `spread` seconds."""
    with tempfile.TemporaryDirectory() as folder:
        cls = _catalogue(os.path.join(folder, "catalogue.db"))
        classes = make_tree(size)
        cls.upsert_models(classes[0], None, DOMAIN)
        forget(classes)
        recorder = ledger.record_use("bench", interval=INTERVAL)
        started = time.monotonic()
        pause = spread / size
        for item in reversed(classes):  # the leaves first: each lookup rebuilds one class
            cls.get_class(DOMAIN, item.__name__)
            time.sleep(pause)
        ledger.stop_recording()
        passed = (time.monotonic() - started) / INTERVAL
        rebuilt = len(Ledger(_opened(cls)).uses_of(DOMAIN))
        forget(classes)
    return recorder.writes, passed, rebuilt


def show_reads(models, services):
    """(engine reads of `ledger show` for one model, of the domain's uses, uses stored)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "catalogue.db")
        cls = _catalogue(path)
        classes = make_tree(1)
        cls.upsert_models(classes[0], None, DOMAIN)
        now = time.time()
        record(_opened(cls), [Use(f"service{s}", "reader", "", DOMAIN, f"Model{m}", 1 + m % 3, now, now, ("h",))
                              for m in range(models) for s in range(services)])
        reads = []
        counting = _counting(SqliteEngine.at(path), reads)
        catalogue = Catalogue(path, type(DataModel)("Catalogue", (DataModel,), {"_engine": counting}), "Catalogue")
        view = ledger_view(catalogue, DOMAIN, "Model7", parse_window("7d"))
        one = len(reads)
        reads.clear()
        stored = len(Ledger(catalogue).uses_of(DOMAIN))
        forget(classes)
    if len(view.versions[0].uses) != services:
        raise SystemExit("ledger show found another number of services than were recorded")
    return one, len(reads), stored


def readers_ratio(size, count, rounds, stale=True):
    """(ratio, versions compared forward) of a dry-run publish with live readers against `count`
    versions of each model, 3 of them live, to a dry-run publish against those 3 alone; without
    `stale`, the ledger of the long history holds the 3 live uses alone too."""
    live = (1, count // 2, count)
    tree, candidate = make_tree(size, "Readers A"), make_tree(size, "Readers B")
    with tempfile.TemporaryDirectory() as folder:
        long, short = (open_catalogue(os.path.join(folder, f"{name}.db"), create=True) for name in ("long", "short"))
        long_history(tree, long, count, _with_code)
        long_history(tree, short, len(live), lambda model, number: _with_code(model, live[number - 1]))
        for catalogue in (long, short):
            store = Store(catalogue)
            with store.transaction():
                store.set_mode(DOMAIN, "", "forward-transitive")
        now = time.time()
        stale = range(2, count, count // 30) if stale else ()
        record(long, [Use("reader", "reader", "", DOMAIN, item.__name__, number, now, now, ("h",))
                      for item in tree for number in live]
               + [Use("old", "reader", "", DOMAIN, item.__name__, number, 0, 0, ("h",))
                  for item in tree for number in stale])
        record(short, [Use("reader", "reader", "", DOMAIN, item.__name__, number, now, now, ("h",))
                       for item in tree for number in range(1, len(live) + 1)])
        readers = LiveReaders("7d")
        root = candidate[0]
        scoped = publish(root, long, DOMAIN, dry_run=True, readers=readers)
        if scoped.refused or sum(len(item.versions) for item in scoped.models[0].skipped) != count - len(live):
            raise SystemExit("publish --readers live skipped other versions than the stale ones")
        ratios, plain = [], []
        for _ in range(rounds):  # alternating, so a spell of load falls on each
            against_all = batch(lambda: publish(root, long, DOMAIN, dry_run=True, readers=readers), lambda: None, 1)
            against_three = batch(lambda: publish(root, short, DOMAIN, dry_run=True, readers=readers), lambda: None, 1)
            without_ledger = batch(lambda: publish(root, short, DOMAIN, dry_run=True), lambda: None, 1)
            ratios.append(against_all / against_three)
            plain.append(against_all / without_ledger)
        forget(tree)
        forget(candidate)
    return statistics.median(ratios), statistics.median(plain), scoped.models[0].compared


def _with_code(model, number):
    """Version `number` of a model: its `code` field's default names the number."""
    fields = [{**item, "params": {**item["params"], "default": f"v{number}"}} if item["name"] == "code" else item
              for item in model["fields"]]
    return {**model, "fields": fields}


def _catalogue(path):
    return type(DataModel)("Catalogue", (DataModel,), {"_engine": SqliteEngine.at(path)})


def _opened(cls):
    return Catalogue(cls._engine.path, cls, "Catalogue")


def _counting(engine, reads):
    """The engine, each of its reads counted."""
    def counted(name):
        method = getattr(engine, name)
        return staticmethod(lambda *args, **kwargs: (reads.append(name), method(*args, **kwargs))[1])
    return type("Counting", (engine,), {name: counted(name) for name in ("load", "find", "load_many")})


def run(repeat, number, size, spread, rounds=5, classes=100):
    on, off, ratio = hit_ratio(repeat, number)
    print("the ledger of use")
    print(f"{'case':<44}{'value':>12}")
    print(f"{'get_class, library hit, recording off (ns)':<44}{off * 1e9:>12.1f}")
    print(f"{'get_class, library hit, recording on (ns)':<44}{on * 1e9:>12.1f}")
    print(f"{'ratio on / off (target 1.03 at most)':<44}{ratio:>12.3f}")
    writes, passed, rebuilt = writes_per_interval(size, spread)
    print(f"{'classes rebuilt and recorded':<44}{rebuilt:>12}")
    print(f"{'intervals passed':<44}{passed:>12.1f}")
    print(f"{'writes (at most one an interval, +1 at end)':<44}{writes:>12}")
    print(f"{'writes an interval, the one at the end aside':<44}{(writes - 1) / int(passed):>12.2f}")
    one, domain, stored = show_reads(1000, 10)
    print(f"{'uses stored (1,000 models, 10 services)':<44}{stored:>12}")
    print(f"{'engine reads of ledger show (one model)':<44}{one:>12}")
    print(f"{'engine reads of the uses of the domain':<44}{domain:>12}")
    ratio, plain, compared = readers_ratio(classes, 300, rounds)
    print(f"{'publish --readers live, 300 versions, 3 live':<44}{'':>12}")
    print(f"{'  versions compared forward':<44}{', '.join(map(str, compared)):>12}")
    print(f"{'  ratio to against those 3 (target 1.1)':<44}{ratio:>12.3f}")
    print(f"{'  ratio to a plain publish of those 3':<44}{plain:>12.3f}")
    ratio, _, _ = readers_ratio(classes, 300, rounds, stale=False)
    print(f"{'  the same, no stale use recorded':<44}{ratio:>12.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and a shorter run")
    quick = parser.parse_args().quick
    run(5 if quick else 25, 20_000 if quick else 200_000, 100 if quick else 300, 1.0 if quick else 3.0,
        1 if quick else 7, 20 if quick else 100)


if __name__ == "__main__":
    main()
