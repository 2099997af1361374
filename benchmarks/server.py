"""The catalogue on a PostgreSQL server beside the keyed in-memory store: upsert and rebuild of
the generated trees, and their growth from 100 to 1,000 classes.

    python benchmarks/run.py --dsn postgresql://...    # after the other sections

The database must be a scratch one: every upsert starts from an empty store, so the catalogue
tables are emptied before each, and at the end. Each server operation is timed in the same round
as its in-memory counterpart on the same tree, so their ratio holds on any machine; the server's
connection is open before timing starts, as it is in a process that has used the catalogue once.
"""
import statistics

from orna_engine import PostgresEngine
from orna_models.model import DataModel
from trees import TREE_SIZES, Catalogue, batch, make_tree, store_operations

STORES = ("memory", "server")
OPERATIONS = ("upsert", "rebuild")


def server_catalogue(dsn):
    class ServerCatalogue(DataModel):
        _engine = PostgresEngine.at(dsn)

    return ServerCatalogue


def tree_samples(dsn, rounds):
    """Seconds of one run of each operation, store and tree, one sample a round."""
    catalogues = {"memory": Catalogue, "server": server_catalogue(dsn)}
    catalogues["server"]._engine.collections()  # opens the connection
    trees = {size: make_tree(size) for size in TREE_SIZES}
    samples = {(store, size, name): [] for store in STORES for size in TREE_SIZES for name in OPERATIONS}
    try:
        for _ in range(rounds):
            for size, classes in trees.items():
                for store, catalogue in catalogues.items():
                    operations, check = store_operations(catalogue, classes)
                    for name, (action, setup) in operations.items():
                        samples[store, size, name].append(batch(action, setup, 1000 // size))
                    check()
    finally:
        catalogues["server"]._engine.clear()
    return samples


def tree_rows(samples):
    """(store, size, seconds per class of the upsert, of the rebuild), medians."""
    return [
        (store, size, *(statistics.median(samples[store, size, name]) / size for name in OPERATIONS))
        for size in TREE_SIZES for store in STORES
    ]


def growth_rows(samples):
    """(store, operation, total time for 1,000 classes to that for 100), medians of paired ratios."""
    return [
        (store, name, statistics.median(
            large / small for small, large in zip(samples[store, 100, name], samples[store, 1000, name])
        ))
        for store in STORES for name in OPERATIONS
    ]


def server_to_memory(samples):
    """(size, operation, server time to in-memory time), medians of paired ratios."""
    return [
        (size, name, statistics.median(
            server / memory for memory, server in zip(samples["memory", size, name], samples["server", size, name])
        ))
        for size in TREE_SIZES for name in OPERATIONS
    ]


def print_server(samples):
    print("catalogue on a PostgreSQL server: median time per class")
    print(f"{'classes':>8} {'store':<7} {'upsert us':>10} {'rebuild us':>10}")
    for store, size, upsert, rebuild in tree_rows(samples):
        print(f"{size:>8} {store:<7} {upsert * 1e6:10.2f} {rebuild * 1e6:10.2f}")
    print()
    print("server to memory: ratio of time")
    for size, name, ratio in server_to_memory(samples):
        print(f"  {size:>5} {name:<8} {ratio:7.2f}")
    print()
    print("growth from 100 to 1,000 classes: ratio of total time (linear: <= 11)")
    for store, name, ratio in growth_rows(samples):
        print(f"  {store:<7} {name:<8} {ratio:6.2f}")
