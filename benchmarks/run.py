"""Benchmarks of the class lookup, the tree dump, the persistence and the class rebuilding.

    python benchmarks/run.py            # the full run (a few minutes)
    python benchmarks/run.py --quick    # fewer repeats, for a smoke check
    python benchmarks/run.py --dsn DSN  # and a catalogue on a PostgreSQL server (benchmarks/server.py)

Every figure is a median over repeated runs. Each lookup is timed against the floor of the same
work done by hand (`lib_get((d, m))`, the library's own `dict.get`), with the same timeit harness
and globals and in alternating runs, so the ratios hold on any machine. The trees are generated
at run time; their classes claim a module that is loaded but does not hold them, so each held
class is rebuilt from its stored record through the whole lookup chain, and the catalogue class
keeps its records in a keyed store, so the growth measured is the module's own and not that of a
store's scan. Garbage collection is off while timing, as timeit has it (it runs for the memory
figure). The section from `stores.py` puts the SQLite file catalogue beside that store, and the
next, from `catalogue.py`, times the catalogue tools (check, export, import); `history.py` times
publish and counts what history stores, and the last, from `page.py`, the catalogue page beside the
JSON export.
"""
import argparse
import gc
import os
import statistics
import sys
import timeit
import tracemalloc
import types

from orna_engine import Document, MetaDocument
from orna_models.model import DataModel

import catalogue
import history
import page
import server
import stores
from trees import DOMAIN, MODULE, TREE_SIZES, Catalogue, KeyedEngine, batch, forget, make_tree

TREE_OPERATIONS = ("dump", "upsert", "rebuild")


# ---- timing ----


def paired_lookup(statement, floor, names, repeat, number):
    """Median seconds per call of `statement` and of `floor`, timed in alternating runs."""
    case_timer = timeit.Timer(statement, globals=names)
    floor_timer = timeit.Timer(floor, globals=names)
    case, base = [], []
    for _ in range(repeat):
        case.append(case_timer.timeit(number) / number)
        base.append(floor_timer.timeit(number) / number)
    return statistics.median(case), statistics.median(base)


def lookup_rows(repeat, number):
    d, m = DOMAIN, "Cached"
    cached = MetaDocument("Cached", (Document,), {"__module__": MODULE})
    DataModel.cache_model(d, m, cached)
    runtime_module = types.ModuleType("orna_bench_runtime")
    runtime_module.Cached = cached
    sys.modules["orna_bench_runtime"] = runtime_module
    names = {
        "DataModel": DataModel,
        "lib_get": DataModel._model_library.get,
        "d": d,
        "m": m,
        "mod": "orna_bench_runtime",
    }
    floor_statement = "lib_get((d, m))"
    cases = [
        ("get_class, library hit", "DataModel.get_class(d, m)", 1.5),
        ("load_class_from_library", "DataModel.load_class_from_library(d, m)", 1.3),
        ("get_class, runtime step", "DataModel.get_class(d, m, mod, True)", None),
    ]
    rows = []
    for label, statement, target in cases:
        case, floor = paired_lookup(statement, floor_statement, names, repeat, number)
        rows.append((label, case, floor, target))
    return rows


def tree_operations(classes):
    """The timed operations on one tree with their setups, in the order in which they run."""
    root = classes[0]
    last = {}

    def rebuild():
        last["class"] = Catalogue.get_class(DOMAIN, root.__name__)

    operations = {
        "dump": (lambda: Catalogue.dump_models(root, None, DOMAIN), lambda: None),
        "upsert": (lambda: Catalogue.upsert_models(root, None, DOMAIN), KeyedEngine.clear),
        "rebuild": (rebuild, lambda: forget(classes)),
    }
    return operations, last


def tree_samples(rounds):
    """Seconds of one run of each operation on each tree, one sample a round.

    Every round visits every tree with about 1,000 classes of work each, so a spell of load on
    the machine falls on all sizes alike.
    """
    trees = {size: make_tree(size) for size in TREE_SIZES}
    samples = {(size, name): [] for size in TREE_SIZES for name in TREE_OPERATIONS}
    for _ in range(rounds):
        for size, classes in trees.items():
            operations, last = tree_operations(classes)
            for name, (action, setup) in operations.items():
                samples[size, name].append(batch(action, setup, 1000 // size))
            check_rebuild(last["class"], classes[0], size)
    return trees, samples


def check_rebuild(rebuilt, root, size):
    """A benchmark of a rebuild that did not happen would measure nothing."""
    if rebuilt is None or rebuilt is root or set(rebuilt._fields) != set(root._fields):
        raise SystemExit(f"the rebuild of the {size}-class tree gave {rebuilt!r}")
    held = [DataModel._model_library.get((DOMAIN, f"Model{size}x{i}")) for i in range(size)]
    if any(cls is None for cls in held):
        raise SystemExit(f"the rebuild of the {size}-class tree left classes out of the library")


def rebuild_memory(classes):
    """Peak bytes that a rebuild of the tree allocates beyond what was allocated before it.

    Garbage collection runs as usual here: the peak is what a process would see.
    """
    forget(classes)
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        Catalogue.get_class(DOMAIN, classes[0].__name__)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before


# ---- output ----


def microseconds(seconds):
    return f"{seconds * 1e6:10.2f}"


def print_lookups(rows):
    print("lookups: median time per call, and the ratio to the floor lib_get((d, m))")
    print(f"{'case':<26} {'case us':>10} {'floor us':>10} {'ratio':>7} {'target':>7}")
    for label, case, floor, target in rows:
        shown = f"<= {target}" if target else "-"
        ratio = case / floor
        print(f"{label:<26} {microseconds(case)} {microseconds(floor)} {ratio:7.2f} {shown:>7}")
    print()


def print_trees(samples, memory):
    print("class trees of 10 fields a class: median time per class")
    print(f"{'classes':>8} {'dump us':>10} {'upsert us':>10} {'rebuild us':>10}")
    for size in TREE_SIZES:
        figures = " ".join(
            microseconds(statistics.median(samples[size, name]) / size) for name in TREE_OPERATIONS
        )
        print(f"{size:>8} {figures}")
    print()
    print("growth from 100 to 1,000 classes: ratio of total time (linear: <= 11)")
    for name in TREE_OPERATIONS:
        ratios = [large / small for small, large in zip(samples[100, name], samples[1000, name])]
        print(f"  {name:<8} {statistics.median(ratios):6.2f}")
    print()
    per_class = memory / 1000 / 1024
    print(f"peak memory of a rebuild of the 1,000-class tree: {per_class:.1f} KiB a class")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, for a smoke check")
    parser.add_argument("--dsn", default=os.environ.get("ORNA_TEST_POSTGRES_DSN"),
                        help="also time a catalogue in this scratch PostgreSQL database, which is emptied"
                             " (default: $ORNA_TEST_POSTGRES_DSN)")
    args = parser.parse_args()
    repeat, number, rounds = (3, 5_000, 2) if args.quick else (25, 200_000, 9)
    library = DataModel._model_library
    saved = dict(library)
    try:
        print_lookups(lookup_rows(repeat, number))
        trees, samples = tree_samples(rounds)
        memory = rebuild_memory(trees[1000])
        print_trees(samples, memory)
        if args.dsn:
            print()
            server.print_server(server.tree_samples(args.dsn, 1 if args.quick else rounds))
    finally:
        library.clear()
        library.update(saved)
        KeyedEngine.clear()
    print()
    stores.run(args.quick)
    print()
    catalogue.run(1 if args.quick else 5)
    print()
    history.run(1 if args.quick else 5, 100 if args.quick else history.SIZE)
    print()
    page.run(1 if args.quick else 5)


if __name__ == "__main__":
    main()
