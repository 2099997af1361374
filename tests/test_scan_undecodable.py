"""A scan of stored documents (`--data`) goes past every row the engine cannot decode: each counts as
an offending document with its reason, and the scan reads on to the last row."""
import importlib
import json
import sys
import textwrap

import pytest

from conftest import run_orna, store_tree
from orna_engine import RamEngine, SqliteEngine
from orna_models.catalogue import CatalogueError, check, open_catalogue
from stored_rows import Rows, empty_rows

APP = textwrap.dedent("""
    from orna_engine import Document
    from orna_fields import StringField

    class Order(Document):
        _key_fields = ["number"]
        number = StringField(required=True)
        status = StringField(choices={statuses!r})
""")
GOOD = 10

# The stored text of a row, by what is wrong with it, and the stores that can hold it (the server's
# JSON type holds no bad JSON, and no nesting as deep as 100,000 levels).
ROWS = {
    "bad JSON": ("{not json", ["file"]),
    "a list where a document belongs": ("[1, 2]", ["file", "server"]),
    "deep nesting": ("[" * 100_000 + "]" * 100_000, ["file"]),
    "nesting deeper than a fresh stack reads": ("[" * 5_000 + "]" * 5_000, ["file", "server"]),
    "a missing byte string": ('{"number": "bad", "status": {"$": "bytes", "seq": 3}}', ["file", "server"]),
    "a 10,000-digit integer": ('{"number": "bad", "status": ' + "1" * 10_000 + "}", ["file", "server"]),
    "a readable offender": ('{"_id": "bad", "number": "bad", "status": "lost"}', ["file", "server"]),
}
CASES = [pytest.param(kind, text, id=f"{name}-{kind}") for name, (text, kinds) in ROWS.items() for kind in kinds]


@pytest.fixture
def rows(request, tmp_path):
    return empty_rows(request, tmp_path)


@pytest.fixture(scope="module")
def apps(tmp_path_factory):
    """The catalogue file of Order, and the folder of a narrowed Order that scans judge."""
    folder = tmp_path_factory.mktemp("scan")
    for name, statuses in (("v1", ["new", "paid", "lost"]), ("v2", ["new", "paid"])):
        (folder / name).mkdir()
        (folder / name / "shop.py").write_text(APP.format(statuses=statuses))
    store_tree(folder / "v1", "shop:Order", folder / "catalogue.db", "sales")
    return folder


def store_orders(rows, text):
    """GOOD orders (o4 outside the narrowed choices), the row `bad` of `text`, and `last`, offending."""
    for index in range(GOOD):
        rows.engine.save("Order", f"o{index}", {"number": str(index), "status": "new" if index != 4 else "lost"})
    if rows.kind == "file":
        rows.sql("INSERT INTO {documents} (collection, doc_id, data) VALUES ('Order', 'bad', ?)", (text,))
    else:
        rows.sql("INSERT INTO {documents} (collection, doc_id, data, blobs) VALUES ('Order', 'bad', ?, ?)", (text, []))
    rows.engine.save("Order", "last", {"number": "last", "status": "lost"})


def scan_data(apps, rows, *options):
    shown = run_orna("check", "shop:Order", "--catalogue", str(apps / "catalogue.db"), "--domain", "sales",
                     "--data", rows.target, "--json", *options, cwd=apps / "v2")
    assert shown.returncode == 1, shown.stderr
    change, = json.loads(shown.stdout)["changes"]
    return change


@pytest.mark.parametrize("rows, text", CASES, indirect=["rows"])
def test_a_scan_counts_an_undecodable_row_with_its_reason_and_reads_on(apps, rows, text):
    store_orders(rows, text)
    change = scan_data(apps, rows)
    data = change["data"]
    assert (change["rule"], data["scanned"], data["offending"]) == ("FIELD_CHOICES_NARROWED", GOOD + 2, 3)
    assert [example["id"] for example in data["examples"]] == ["o4", "bad", "last"]
    assert all(example["why"] for example in data["examples"])


@pytest.mark.parametrize("rows", ["file", "server"], indirect=True)
@pytest.mark.parametrize("sample, offending", [(GOOD, ["o4"]), (GOOD + 1, ["o4", "bad"])])
def test_a_sample_ends_at_an_undecodable_row_as_at_any_other(apps, rows, sample, offending):
    store_orders(rows, "[1, 2]")
    data = scan_data(apps, rows, "--sample", str(sample))["data"]
    assert (data["scanned"], data["complete"]) == (sample, False)
    assert [example["id"] for example in data["examples"]] == offending


@pytest.fixture
def narrowed(apps):
    """The narrowed Order, imported for the Python API."""
    sys.path.insert(0, str(apps / "v2"))
    sys.modules.pop("shop", None)
    try:
        yield importlib.import_module("shop").Order
    finally:
        sys.path.remove(str(apps / "v2"))
        sys.modules.pop("shop", None)


def test_engines_without_damaged_in_their_scan(apps, narrowed, tmp_path):
    """An engine whose scan cannot report a row ends the check with its error, in one line; a row an
    engine gives through as it is, not a document, counts as an unreadable one."""
    class Older(SqliteEngine.at(str(tmp_path / "older.db"))):
        @classmethod
        def scan(cls, collection, batch=1000):
            yield from super().scan(collection, batch)

    catalogue = open_catalogue(str(apps / "catalogue.db"))
    Older.save("Order", "o0", {"number": "0", "status": "new"})
    Rows("file", Older.path).sql("INSERT INTO {documents} (collection, doc_id, data) VALUES ('Order', 'bad', '[1]')")
    with pytest.raises(CatalogueError, match=r"^cannot read .*older\.db: .*'bad': damaged record"):
        check(narrowed, catalogue, "sales", data=Older)

    RamEngine.clear()
    try:
        RamEngine.save("Order", "o0", {"number": "0", "status": "lost"})
        RamEngine._collections["Order"]["bad"] = [1, 2]  # behind the engine's back
        finding, = check(narrowed, catalogue, "sales", data=RamEngine).data.values()
    finally:
        RamEngine.clear()
    assert (finding.scanned, finding.offending) == (2, 2)
    assert finding.examples[1] == {"id": None, "path": "(document)",
                                   "why": "the store cannot read it: it is a list, not a document"}
