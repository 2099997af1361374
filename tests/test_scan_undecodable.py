"""A scan of stored documents (`--data`) goes past every row the engine cannot decode: each counts as
an offending document with its reason, and the scan reads on to the last row."""
import json
import textwrap

import pytest

from conftest import run_orna, store_tree
from stored_rows import empty_rows

APP = textwrap.dedent("""
    from orna_engine import Document
    from orna_fields import StringField

    class Order(Document):
        _key_fields = ["number"]
        number = StringField(required=True)
        status = StringField(choices={statuses!r})
""")
GOOD = 10

UNREAD = pytest.mark.xfail(strict=True, reason="issue 32: one undecodable row ends the scan with exit 2")

# The stored text of a row, by what is wrong with it, and the stores that can hold it (the server's
# JSON type holds no bad JSON, no deep nesting and no 10,000-digit integer).
ROWS = {
    "bad JSON": ("{not json", ["file"], UNREAD),
    "a list where a document belongs": ("[1, 2]", ["file", "server"], UNREAD),
    "deep nesting": ("[" * 100_000 + "]" * 100_000, ["file"], UNREAD),
    "a missing byte string": ('{"number": "bad", "status": {"$": "bytes", "seq": 3}}', ["file", "server"], UNREAD),
    "a 10,000-digit integer": ('{"number": "bad", "status": ' + "1" * 10_000 + "}", ["file"], UNREAD),
    "a readable offender": ('{"_id": "bad", "number": "bad", "status": "lost"}', ["file", "server"], ()),
}
CASES = [pytest.param(kind, text, id=f"{name}-{kind}", marks=marks)
         for name, (text, kinds, marks) in ROWS.items() for kind in kinds]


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


@pytest.mark.parametrize("rows, text", CASES, indirect=["rows"])
def test_a_scan_counts_an_undecodable_row_with_its_reason_and_reads_on(apps, rows, text):
    for index in range(GOOD):
        rows.engine.save("Order", f"o{index}", {"number": str(index), "status": "new" if index != 4 else "lost"})
    if rows.kind == "file":
        rows.sql("INSERT INTO {documents} (collection, doc_id, data) VALUES ('Order', 'bad', ?)", (text,))
    else:
        rows.sql("INSERT INTO {documents} (collection, doc_id, data, blobs) VALUES ('Order', 'bad', ?, ?)", (text, []))
    rows.engine.save("Order", "last", {"number": "last", "status": "lost"})
    shown = run_orna("check", "shop:Order", "--catalogue", str(apps / "catalogue.db"), "--domain", "sales",
                     "--data", rows.target, "--json", cwd=apps / "v2")
    assert shown.returncode == 1, shown.stderr
    change, = json.loads(shown.stdout)["changes"]
    data = change["data"]
    assert (change["rule"], data["scanned"], data["offending"]) == ("FIELD_CHOICES_NARROWED", GOOD + 2, 3)
    assert [example["id"] for example in data["examples"]] == ["o4", "bad", "last"]
    assert all(example["why"] for example in data["examples"])
