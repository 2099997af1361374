"""A scan of stored documents (`--data`) goes past every row the engine cannot decode: each counts as
an offending document with its reason, and the scan reads on to the last row."""
import json
import textwrap

import pytest

from conftest import run_orna, store_tree
from stored_rows import on_file_and_server, rows  # noqa: F401 (a fixture)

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

# The stored text of a row (and its byte strings on the server), by what is wrong with it.
ROWS = [
    pytest.param("file", "{not json", id="bad JSON", marks=UNREAD),
    pytest.param("both", "[1, 2]", id="a list where a document belongs", marks=UNREAD),
    pytest.param("file", "[" * 100_000 + "]" * 100_000, id="deep nesting", marks=UNREAD),
    pytest.param("both", '{"number": "bad", "status": {"$": "bytes", "seq": 3}}', id="a missing byte string",
                 marks=UNREAD),
    pytest.param("file", '{"number": "bad", "status": ' + "1" * 10_000 + "}", id="a 10,000-digit integer",
                 marks=UNREAD),
    pytest.param("both", '{"_id": "bad", "number": "bad", "status": "lost"}', id="a readable offender"),
]


@pytest.fixture(scope="module")
def apps(tmp_path_factory):
    """The catalogue file of Order, and the folder of a narrowed Order that scans judge."""
    folder = tmp_path_factory.mktemp("scan")
    for name, statuses in (("v1", ["new", "paid", "lost"]), ("v2", ["new", "paid"])):
        (folder / name).mkdir()
        (folder / name / "shop.py").write_text(APP.format(statuses=statuses))
    store_tree(folder / "v1", "shop:Order", folder / "catalogue.db", "sales")
    return folder


@on_file_and_server
@pytest.mark.parametrize("engines, text", ROWS)
def test_a_scan_counts_an_undecodable_row_with_its_reason_and_reads_on(apps, rows, engines, text):
    if engines == "file" and rows.kind == "server":
        pytest.skip("the server's JSON type holds no such row")
    for index in range(GOOD):
        rows.engine.save("Order", f"o{index}", {"number": str(index), "status": "new" if index != 4 else "lost"})
    blobs = "" if rows.kind == "file" else ", blobs"
    rows.sql(f"INSERT INTO {{documents}} (collection, doc_id, data{blobs}) VALUES ('Order', 'bad', ?{', ?' * bool(blobs)})",
              (text,) if rows.kind == "file" else (text, []))
    rows.engine.save("Order", "last", {"number": "last", "status": "lost"})
    shown = run_orna("check", "shop:Order", "--catalogue", str(apps / "catalogue.db"), "--domain", "sales",
                     "--data", rows.target, "--json", cwd=apps / "v2")
    assert shown.returncode == 1, shown.stderr
    change, = json.loads(shown.stdout)["changes"]
    data = change["data"]
    assert (change["rule"], data["scanned"], data["offending"]) == ("FIELD_CHOICES_NARROWED", GOOD + 2, 3)
    assert [example["id"] for example in data["examples"]] == ["o4", "bad", "last"]
    assert all(example["why"] for example in data["examples"])
