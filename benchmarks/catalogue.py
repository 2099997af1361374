"""Benchmarks of the catalogue tools: check, export and import of the generated trees.

Each tool is timed against the work it cannot avoid, measured the same way on the same tree:
`check` against `dump_models` plus loading the tree's records, export to JSON against
`dump_models`, import of that JSON into an empty catalogue file against `upsert_models` of
the live tree into one, and `check` against a baseline file (`export --all`) against `check`
against the catalogue file it was exported from, each opening its catalogue as the command does.
"""
import itertools
import os
import statistics
import tempfile

from orna_models.catalogue import Catalogue as Source
from orna_models.catalogue import check, export, import_catalogue
from orna_models.catalogue.model.live import live_tree
from orna_models.catalogue.operations.backup import baseline_text
from orna_models.catalogue.store.open import open_catalogue
from orna_models.model import DataModel
from stores import file_catalogue
from trees import DOMAIN, Catalogue, KeyedEngine, batch, make_tree

SIZES = (100, 1000)


def check_rows(trees, rounds):
    """Per size: seconds of `check`, and of the dump plus the loads it cannot avoid."""
    source = Source("bench", Catalogue)
    samples = {}
    for size in SIZES:
        root = trees[size][0]
        KeyedEngine.clear()
        Catalogue.upsert_models(root, None, DOMAIN)
        names = [cls.__name__ for cls in trees[size]]

        def floor():
            Catalogue.dump_models(root, None, DOMAIN)
            for name in names:
                Catalogue.load(domain_name=DOMAIN, model_name=name)

        samples[size] = _paired(lambda: check(root, source, DOMAIN), floor, rounds)
    KeyedEngine.clear()
    return samples


def export_rows(trees, rounds):
    """Per size: seconds of an export of the live tree to JSON, and of its dump."""
    samples = {}
    for size in SIZES:
        root = trees[size][0]
        samples[size] = _paired(
            lambda: export(live_tree(root, DOMAIN), "json"),
            lambda: DataModel.dump_models(root, None, DOMAIN),
            rounds,
        )
    return samples


def import_rows(trees, rounds):
    """Per size: seconds of an import of the exported tree into an empty catalogue file, and of
    `upsert_models` of the live tree into one."""
    samples = {}
    with tempfile.TemporaryDirectory() as folder:
        for size in SIZES:
            root = trees[size][0]
            exported = os.path.join(folder, f"tree{size}.json")
            with open(exported, "w", encoding="utf-8") as file:
                file.write(export(live_tree(root, DOMAIN), "json"))
            paths = (os.path.join(folder, f"{size}-{n}.db") for n in itertools.count())
            state = {}

            def fresh():
                state["path"] = next(paths)

            def imported():
                import_catalogue(exported, open_catalogue(state["path"], create=True), new=True)

            def upserted():
                file_catalogue(state["path"]).upsert_models(root, None, DOMAIN)

            samples[size] = _paired(imported, upserted, rounds, setup=fresh)
    return samples


def baseline_rows(trees, rounds):
    """Per size: seconds of `check` against a baseline file, and against the catalogue file it was
    exported from; each run opens its catalogue, and so reads the whole baseline file."""
    samples = {}
    with tempfile.TemporaryDirectory() as folder:
        for size in SIZES:
            root = trees[size][0]
            database, baseline = (os.path.join(folder, f"tree{size}.{kind}") for kind in ("db", "json"))
            file_catalogue(database).upsert_models(root, None, DOMAIN)
            with open(baseline, "w", encoding="utf-8") as file:
                file.write(baseline_text(open_catalogue(database)))

            def checked(path):
                report = check(root, open_catalogue(path), DOMAIN)
                if not report.in_sync:  # a check that found changes would measure other work
                    raise SystemExit(f"the {size}-class tree is not in sync with {path}")

            samples[size] = _paired(lambda: checked(baseline), lambda: checked(database), rounds)
    return samples


def _paired(case, floor, rounds, setup=lambda: None):
    cases, floors = [], []
    for _ in range(rounds):
        cases.append(batch(case, setup, 1))
        floors.append(batch(floor, setup, 1))
    return cases, floors


def print_rows(title, samples, floor_name, target):
    print(title)
    print(f"{'classes':>8} {'ms':>10} {floor_name + ' ms':>16} {'ratio':>7} {'target':>7}")
    for size in SIZES:
        cases, floors = samples[size]
        ratio = statistics.median(c / f for c, f in zip(cases, floors))
        print(f"{size:>8} {statistics.median(cases) * 1e3:10.1f} {statistics.median(floors) * 1e3:16.1f}"
              f" {ratio:7.2f} {'<= ' + str(target):>7}")
    growth = statistics.median(large / small for small, large in zip(samples[100][0], samples[1000][0]))
    print(f"  growth from 100 to 1,000 classes: {growth:.2f} (linear: <= 11)")
    print()


def run(rounds):
    trees = {size: make_tree(size) for size in SIZES}
    print_rows("check against stored records, to dump_models plus loading the records",
               check_rows(trees, rounds), "dump+load", 1.5)
    print_rows("export to JSON, to dump_models", export_rows(trees, rounds), "dump", 1.5)
    print_rows("import of the JSON into an empty catalogue file, to upsert_models into one",
               import_rows(trees, rounds), "upsert", 1.5)
    print_rows("check against the baseline file, to check against the catalogue file",
               baseline_rows(trees, rounds), "file", 1.5)
