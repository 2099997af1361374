"""Benchmarks of publish on the 1,000-class tree in a catalogue file, and of what history stores.

    python benchmarks/history.py            # this section alone
    python benchmarks/history.py --quick    # one round on a 100-class tree, rougher figures

Each case is timed in the same round as the work it is compared with, on the same tree: a
publish of an unchanged tree against `check`; a publish that changes every model against `check`
plus `upsert_models` of the same change from the same state; a dry-run publish of a third content
against a history of 100 versions of each model, each of a content of its own, against one of
a single version; and the same against 30 and 300 versions of each model of a 300-class tree, and
against 100 and 300 versions of each model of a 100-class tree. Storage is counted as the bytes the
file's history collections hold (documents, byte strings and index entries), before and after a publish.
"""
import argparse
import contextlib
import os
import sqlite3
import statistics
import tempfile

from orna_models.catalogue import check, open_catalogue, publish
from orna_models.catalogue.formats.tree_file import build_records
from orna_models.catalogue.gate.summary import row, summarise
from orna_models.catalogue.model.canonical import canonical_text, sha256
from orna_models.catalogue.model.description import tree_fingerprint
from orna_models.catalogue.model.description import description
from orna_models.catalogue.model.schema import FORMAT_NAME, FORMAT_VERSION
from orna_models.catalogue.model.versions import Entry, Head, Version
from orna_models.catalogue.store.history import Store
from trees import DOMAIN, batch, make_tree

SIZE = 1000
VERSIONS = 100
LINEAGE_SIZE = 300
LINEAGES = (30, 300)
SMALL_SIZE = 100
SMALL_LINEAGES = (100, 300)


def history_bytes(path):
    """Bytes of the history collections' documents, byte strings and index entries in the file."""
    where = ("WHERE collection LIKE '%.versions' OR collection LIKE '%.heads' OR collection LIKE '%.fingerprints'"
             " OR collection LIKE '%.summaries'")
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as connection:
        documents, = connection.execute(
            f"SELECT total(length(collection) + length(doc_id) + length(data)) FROM documents {where}").fetchone()
        entries, = connection.execute(
            "SELECT total(length(collection) + length(name) + length(CAST(value AS TEXT)) + length(doc_id) + 8)"
            f" FROM entries {where}").fetchone()
        blobs, = connection.execute(
            f"SELECT total(length(collection) + length(doc_id) + 8 + length(value)) FROM blobs {where}").fetchone()
    return documents + entries + blobs


def _paired(case, floor, rounds, setup=lambda: None):
    cases, floors = [], []
    for _ in range(rounds):
        cases.append(batch(case, setup, 1))
        floors.append(batch(floor, setup, 1))
    return statistics.median(c / f for c, f in zip(cases, floors))


def unchanged_ratio(tree, catalogue, rounds):
    root = tree[0]
    publish(root, catalogue, DOMAIN, new=True)
    return _paired(lambda: publish(root, catalogue, DOMAIN), lambda: check(root, catalogue, DOMAIN), rounds)


def changed_ratio(before, after, catalogue, rounds):
    """Every run starts from `before` published and stores `after`, which changes every model."""
    def setup():
        publish(before[0], catalogue, DOMAIN, new=True)

    def check_and_upsert():
        check(after[0], catalogue, DOMAIN)
        catalogue.record_class.upsert_models(after[0], None, DOMAIN)

    return _paired(lambda: publish(after[0], catalogue, DOMAIN), check_and_upsert, rounds, setup)


def long_history(first, catalogue, count, edit=None):
    """`count` versions of each model, each of a content of its own: the note's description differs,
    or what `edit(model, number)` makes of version 1's canonical model for version `number`."""
    edit = edit or (lambda model, number: _with_note(model, f"Note {number}"))
    store = Store(catalogue)
    publish(first[0], catalogue, DOMAIN, new=True)
    if count == 1:
        return
    names = [cls.__name__ for cls in first]
    entries = {name: store.entry(DOMAIN, name, 1) for name in names}
    with store.transaction():  # written straight to history: publishing each would take minutes
        for name, entry in entries.items():
            old = entry.version
            versions = [old]
            for number in range(2, count + 1):
                model = edit(old.model, number)
                versions.append(Version(number, sha256(canonical_text(model)), model, old.tree_fingerprint,
                                        old.time, old.origin, 1, [], None, None))
            # The head sums up the latest version of each distinct content, as a publish leaves it;
            # the latest version records the fingerprint of that summary.
            summary = summarise([row(item.number, item.fingerprint, item.model, entry.held) for item in versions])
            for version in versions[1:]:
                store.save_version(Entry(DOMAIN, name, version, entry.held,
                                         summary.digest if version is versions[-1] else None))
            store.save_head(Head(DOMAIN, name, count, versions[-1].fingerprint, 1, (), summary, 1))
            _store_record(catalogue, versions[-1])


def _store_record(catalogue, version):
    """Stores the record of a version, as the publish that wrote it would have: no drift."""
    document = {"format": FORMAT_NAME, "version": FORMAT_VERSION, "domain": version.model["domain"],
                "root": version.model["name"], "fingerprint": tree_fingerprint([description(version.model)]),
                "models": [{**version.model, "fingerprint": version.fingerprint}]}
    record, = build_records(document, catalogue.record_class, "benchmark")
    record._id = record.calculate_id()
    record.save()


def _with_note(model, note):
    fields = [{**item, "description": note} if item["name"] == "note" else item for item in model["fields"]]
    return {**model, "fields": fields}


def transitive_ratio(candidate, long, short, rounds):
    root = candidate[0]
    return _paired(lambda: publish(root, long, DOMAIN, dry_run=True),
                   lambda: publish(root, short, DOMAIN, dry_run=True), rounds)


def storage_figures(before, after, catalogue, path):
    """(bytes a new version stores beyond its canonical text, bytes an identical publish stores)."""
    publish(before[0], catalogue, DOMAIN, new=True)
    start = history_bytes(path)
    report = publish(after[0], catalogue, DOMAIN)
    grown = history_bytes(path)
    store = Store(catalogue)
    texts = sum(len(canonical_text(store.entry(DOMAIN, item.name, item.number).version.model).encode("utf-8"))
                for item in report.models)
    publish(after[0], catalogue, DOMAIN)
    return (grown - start - texts) / len(report.models), history_bytes(path) - grown


def run(rounds, size=SIZE):
    trees = {note: make_tree(size, note) for note in ("Note A", "Note B", "Note C")}
    a, b, c = trees.values()
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, f"{name}.db") for name in ("main", "long", "short", "storage")}
        catalogues = {name: open_catalogue(path, create=True) for name, path in paths.items()}
        unchanged = unchanged_ratio(a, catalogues["main"], rounds)
        changed = changed_ratio(a, b, catalogues["main"], rounds)
        long_history(a, catalogues["long"], VERSIONS)
        long_history(a, catalogues["short"], 1)
        transitive = transitive_ratio(c, catalogues["long"], catalogues["short"], rounds)
        per_version, identical = storage_figures(a, b, catalogues["storage"], paths["storage"])
    print(f"publish on a catalogue file, {size} classes, backward-transitive")
    print(f"{'measured':<76} {'ratio':>6} {'target':>7}")
    rows = [
        ("publish of an unchanged tree, to check", unchanged, "<= 1.2"),
        ("publish changing every model, to check plus upsert_models", changed, "<= 1.5"),
        (f"dry-run publish against {VERSIONS} versions of each model, to against one", transitive, "<= 2"),
    ]
    for label, value, target in rows:
        print(f"{label:<76} {value:6.2f} {target:>7}")
    print(f"bytes a version stores beyond its canonical text: {per_version:.0f} (target <= 1024)")
    print(f"bytes an identical publish stores: {identical:.0f} (target 0)")
    if size < SIZE:
        print()
        print_transitive(*transitive_rows(rounds, SMALL_SIZE, (10, 30)))
        return
    for lineages in ((LINEAGE_SIZE, LINEAGES), (SMALL_SIZE, SMALL_LINEAGES)):
        print()
        print_transitive(*transitive_rows(rounds, *lineages))


def transitive_rows(rounds, size, counts):
    """(size, [(versions, ratio of a dry-run against them to one against a single version)])."""
    a, c = (make_tree(size, note) for note in ("Lineage A", "Lineage C"))
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        short = open_catalogue(os.path.join(folder, "short.db"), create=True)
        long_history(a, short, 1)
        for count in counts:
            long = open_catalogue(os.path.join(folder, f"long{count}.db"), create=True)
            long_history(a, long, count)
            rows.append((count, transitive_ratio(c, long, short, rounds)))
    return size, rows


def print_transitive(size, rows):
    print(f"dry-run publish, backward-transitive, {size} classes, versions of distinct contents")
    print(f"{'measured':<76} {'ratio':>6} {'target':>7}")
    for count, ratio in rows:
        print(f"{f'against {count} versions of each model, to against one':<76} {ratio:6.2f} {'<= 1.5':>7}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke check")
    quick = parser.parse_args().quick
    run(1 if quick else 5, 100 if quick else SIZE)


if __name__ == "__main__":
    main()
