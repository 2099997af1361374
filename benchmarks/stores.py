"""The file catalogue beside the keyed in-memory store: upsert and rebuild of the generated trees,
their growth, and the throughput of several processes writing to one file.

    python benchmarks/stores.py            # this section alone
    python benchmarks/stores.py --quick

Each file operation is timed in the same round as its in-memory counterpart, on the same tree,
so the ratio of the two is a median of paired ratios and holds on any machine. The file is on
the local disk, in a temporary folder; its connection is open before timing starts, as it is in
a process that has used the catalogue once.
"""
import argparse
import multiprocessing
import os
import statistics
import tempfile
import time

from orna_engine import SqliteEngine
from orna_models.model import DataModel
from trees import DOMAIN, TREE_SIZES, Catalogue, KeyedEngine, batch, make_tree, store_operations

STORES = ("memory", "file")
OPERATIONS = ("upsert", "rebuild")
WRITERS = (1, 2, 4)
# The tree each writer process upserts again and again in the throughput test.
WRITER_TREE = 10


def file_catalogue(path):
    class FileCatalogue(DataModel):
        _engine = SqliteEngine.at(path)

    return FileCatalogue


def tree_samples(path, rounds, work):
    """Seconds of one run of each operation, store and tree, one sample a round.

    A sample is the mean over runs of about `work` classes in all (one run at least). An upsert
    starts from an empty store, a rebuild from the stored tree and an empty library.
    """
    catalogues = {"memory": Catalogue, "file": file_catalogue(path)}
    trees = {size: make_tree(size) for size in TREE_SIZES}
    samples = {key: [] for key in _keys()}
    for _ in range(rounds):
        for size, classes in trees.items():
            for store, catalogue in catalogues.items():
                operations, check = store_operations(catalogue, classes)
                for name, (action, setup) in operations.items():
                    samples[store, size, name].append(batch(action, setup, max(1, work // size)))
                check()
    return samples


def _keys():
    return [(store, size, name) for store in STORES for size in TREE_SIZES for name in OPERATIONS]


def tree_rows(samples):
    """(store, size, seconds per class of the upsert, of the rebuild), medians."""
    return [
        (store, size, *(statistics.median(samples[store, size, name]) / size for name in OPERATIONS))
        for store in STORES for size in TREE_SIZES
    ]


def paired_ratio(numerators, denominators):
    return statistics.median(top / bottom for top, bottom in zip(numerators, denominators))


def growth_rows(samples):
    """(operation, total time for 1,000 classes to that for 100) for the file."""
    return [(name, paired_ratio(samples["file", 1000, name], samples["file", 100, name])) for name in OPERATIONS]


def file_to_memory(samples, size=1000):
    """(operation, file time to in-memory time) on the `size`-class tree."""
    return [(name, paired_ratio(samples["file", size, name], samples["memory", size, name])) for name in OPERATIONS]


# ---- several writers ----


def writer(path, domain, saves, ready, start, results):
    """Upserts the small tree until it has saved `saves` records; reports its seconds."""
    catalogue = file_catalogue(path)
    root = make_tree(WRITER_TREE)[0]
    catalogue.upsert_models(root, None, domain)  # opens the connection before the clock starts
    ready.wait()
    start.wait()
    began = time.perf_counter()
    for _ in range(saves // WRITER_TREE):
        catalogue.upsert_models(root, None, domain)
    results.put(time.perf_counter() - began)


def throughput(path, writers, saves):
    """Records saved a second by `writers` processes at once, each writing its own domain."""
    context = multiprocessing.get_context("spawn")
    ready, start, results = context.Barrier(writers + 1), context.Event(), context.Queue()
    processes = [
        context.Process(target=writer, args=(path, f"{DOMAIN}{n}", saves, ready, start, results))
        for n in range(writers)
    ]
    for process in processes:
        process.start()
    ready.wait()
    began = time.perf_counter()
    start.set()
    for process in processes:
        process.join()
    elapsed = time.perf_counter() - began
    if any(process.exitcode for process in processes) or results.qsize() != writers:
        raise SystemExit(f"a writer of the {writers}-writer run failed")
    return writers * (saves // WRITER_TREE) * WRITER_TREE / elapsed


def throughput_rows(folder, saves):
    """(writers, records a second, ratio to one writer), each run on a fresh file."""
    rates = [throughput(os.path.join(folder, f"writers{n}.db"), n, saves) for n in WRITERS]
    return [(n, rate, rate / rates[0]) for n, rate in zip(WRITERS, rates)]


# ---- output ----


def print_stores(rows, growth, ratios, writers):
    print("the file catalogue beside the keyed in-memory store: median time per class")
    print(f"{'store':<8} {'classes':>8} {'upsert us':>10} {'rebuild us':>10}")
    for store, size, upsert, rebuild in rows:
        print(f"{store:<8} {size:>8} {upsert * 1e6:10.2f} {rebuild * 1e6:10.2f}")
    print()
    print("file catalogue, growth from 100 to 1,000 classes: ratio of total time (linear: <= 11)")
    for name, ratio in growth:
        print(f"  {name:<8} {ratio:6.2f}")
    print()
    print("file catalogue to the in-memory store, 1,000 classes (rebuild target: <= 3)")
    for name, ratio in ratios:
        print(f"  {name:<8} {ratio:6.2f}")
    print()
    print(f"several processes upserting {WRITER_TREE}-class trees into one file")
    print(f"{'writers':>8} {'records/s':>10} {'to one':>7}")
    for count, rate, ratio in writers:
        print(f"{count:>8} {rate:10.0f} {ratio:7.2f}")


def run(quick):
    """Times and prints the whole section; the class library and the stores are left as found."""
    rounds, work, saves = (1, 300, 100) if quick else (7, 1000, 1000)
    library = DataModel._model_library
    saved = dict(library)
    try:
        with tempfile.TemporaryDirectory() as folder:
            samples = tree_samples(os.path.join(folder, "catalogue.db"), rounds, work)
            writers = throughput_rows(folder, saves)
    finally:
        library.clear()
        library.update(saved)
        KeyedEngine.clear()
    print_stores(tree_rows(samples), growth_rows(samples), file_to_memory(samples), writers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, for a smoke check")
    run(parser.parse_args().quick)


if __name__ == "__main__":
    main()
