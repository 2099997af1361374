"""A ledger someone with write access to the catalogue changed to garbage, or fed a hostile
environment: the recorder goes on and mends what it writes, the reads name what they cannot
believe, and the gates refuse rather than take an unreadable use for absent."""
import io
import json
import time

import pytest

from conftest import run_orna
from orna_engine import SqliteEngine
from orna_models.catalogue import open_catalogue
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.model.ledger import Use, host_digest, parse_window
from orna_models.catalogue.operations.ledger import ledger_view
from orna_models.catalogue.operations.retire import retire
from orna_models.catalogue.store.ledger import Ledger, record
from stored_rows import Rows
from test_gate_with_ledger import DAY, shop  # noqa: F401 (a fixture)

COLLECTION = "Catalogue.ledger"
KEY = '["billing", "prod", "reader", "sales", "Order", 1]'


def sound(now):
    """The stored document of billing's live use of version 1, as the ledger writes it."""
    return {"key": KEY, "domain": "sales", "model": "Order", "last_day": json.dumps(["sales", stamp(now)[:10]]),
            "use": {
        "service": "billing", "env": "prod", "role": "reader", "version": 1,
        "first_seen": stamp(now - DAY), "last_seen": stamp(now), "hosts": ["h1"],
        "host_ids": [host_digest("h1")], "host_count": 1}}


def stamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def use_of(changes):
    def change(document):
        document["use"].update(changes)
    return change


def without(name):
    def change(document):
        del document["use"][name]
    return change


def top(name, value):
    def change(document):
        document[name] = value
    return change


# What an attacker (or a broken tool) leaves in a record; each must read as damaged, never as a use.
DAMAGE = {
    "a role of its own": use_of({"role": "owner"}),
    "a version as a text": use_of({"version": "1"}),
    "a version as a boolean": use_of({"version": True}),
    "a missing last sighting": without("last_seen"),
    "a missing host count": without("host_count"),
    "an entry of its own": top("note", "x"),
    "a time that is not one": use_of({"first_seen": "yesterday"}),
    "first seen after last": lambda document: document["use"].update(first_seen=document["use"]["last_seen"],
                                                                      last_seen=document["use"]["first_seen"]),
    "seen a year ahead": use_of({"last_seen": stamp(time.time() + 365 * DAY)}),
    "a huge list of hosts": use_of({"hosts": [f"h{n}" for n in range(100_000)]}),
    "a host count that lies": use_of({"host_count": 7}),
    "ten megabytes of service": use_of({"service": "b" * 10_000_000}),
    "a bidirectional override": use_of({"service": "\u202ebilling"}),
    "a line break in the env": use_of({"env": "prod\nerror: forged"}),
    "a key in other text": top("key", KEY.replace(", ", ",")),
    "the use under another key": top("_id", KEY.replace("prod", "staging")),
}


def damage(folder, change, now=None):
    """billing's use of version 1 stored damaged; the engine's own identifier kept unless changed."""
    document = sound(time.time() if now is None else now)
    document["_id"] = KEY
    change(document)
    engine = SqliteEngine.at(folder / "c.db")
    doc_id = document.pop("_id")
    engine.save(COLLECTION, doc_id, document)
    return doc_id


def catalogue(folder):
    return open_catalogue(str(folder / "c.db"))


@pytest.mark.parametrize("name", DAMAGE)
def test_a_damaged_record_is_named_never_read_as_a_use_and_the_gates_refuse(shop, name):  # noqa: F811
    record(catalogue(shop), [Use("shop", "writer", "prod", "sales", "Order", 2, time.time(), time.time(), ("h2",))])
    damage(shop, DAMAGE[name])
    uses, damaged = Ledger(catalogue(shop)).read("sales", "Order")
    assert [(use.service, use.version) for use in uses] == [("shop", 2)]
    (item,) = damaged
    assert item.record.startswith('["billing", ') and len(item.text) < 400 and item.text.isprintable()
    view = ledger_view(catalogue(shop), "sales", "Order", parse_window("7d"))
    assert view.live == [2] and view.damaged == damaged
    for gate in (lambda: retire(catalogue(shop), "sales", "Order", 1, "gone"),
                 lambda: Ledger(catalogue(shop)).uses_of("sales")):
        with pytest.raises(CatalogueError, match=r"^a damaged ledger record in .*c\.db: \[\"billing\", .*cannot be"
                                                 r" told live or gone") as found:
            gate()
        assert len(str(found.value)) < 600 and "\n" not in str(found.value)


@pytest.mark.parametrize("name", DAMAGE)
def test_a_write_replaces_a_damaged_record_by_what_it_saw_and_goes_on(shop, name):  # noqa: F811
    damage(shop, DAMAGE[name])
    now = time.time()
    seen = [Use("billing", "reader", "prod", "sales", "Order", 1, now - 60, now, ("h9",)),
            Use("billing", "reader", "prod", "sales", "Order", 2, now - 60, now, ("h9",))]
    replaced = record(catalogue(shop), seen)
    uses, damaged = Ledger(catalogue(shop)).read("sales", "Order")
    if name == "the use under another key":  # a stray beside billing's record: not what the write replaces
        assert replaced == [] and [item.record for item in damaged] == [KEY.replace("prod", "staging")]
    else:
        assert [item.record for item in replaced] == [KEY] and damaged == []
    # The replacement is what the writer saw, nothing of the damaged record merged in.
    assert sorted((use.version, use.first_seen, use.hosts, use.host_count) for use in uses) == [
        (1, pytest.approx(now - 60, abs=0.001), ("h9",), 1), (2, pytest.approx(now - 60, abs=0.001), ("h9",), 1)]


# Rows the engine itself cannot decode, or decodes to the last of two values of one key.
ROWS = {
    "not JSON": "{not json",
    "a key given twice, the last garbage": '{"_id": %s, "key": %s, "domain": "sales", "model": "Order",'
                                           ' "last_day": LAST_DAY, "use": {}, "use": [1]}'
                                           % (json.dumps(KEY), json.dumps(KEY)),
}


@pytest.mark.parametrize("name", ROWS)
def test_a_row_the_engine_cannot_read_is_replaced_by_a_write(shop, name):  # noqa: F811
    now = time.time()
    damage(shop, lambda document: None, now)
    # The index keeps the entries of the row as written: the garbage names the same.
    row = ROWS[name].replace("LAST_DAY", json.dumps(sound(now)["last_day"]))
    assert Rows("file", str(shop / "c.db")).sql("UPDATE {documents} SET data = ? WHERE collection = ? AND doc_id = ?",
                                                (row, COLLECTION, KEY)) == 1
    replaced = record(catalogue(shop), [Use("billing", "reader", "prod", "sales", "Order", 1, now, now, ("h9",))])
    assert len(replaced) == 1
    ((found,), damaged) = Ledger(catalogue(shop)).read("sales", "Order")
    assert damaged == [] and found.hosts == ("h9",)


def test_the_commands_name_the_damaged_record_in_one_line(shop):  # noqa: F811
    damage(shop, DAMAGE["a bidirectional override"])
    shown = run_orna("ledger", "show", "sales", "Order", "--catalogue", "c.db", cwd=shop)
    assert shown.returncode == 1 and not shown.stderr
    assert shown.stdout.splitlines() == [
        "sales/Order: no use recorded in c.db (1 damaged record not read)",
        'damaged: ["billing", "prod", "reader", "sales", "Order", 1] (its service holds a character that is not'
        " printable: '\\u202ebilling')"]
    as_json = json.loads(run_orna("ledger", "show", "sales", "Order", "--catalogue", "c.db", "--json", cwd=shop).stdout)
    assert as_json["live"] == [] and [item["record"] for item in as_json["damaged"]] == [KEY]
    for args in (["retire", "sales", "Order", "--upto", "1", "--reason", "gone", "--catalogue", "c.db"],
                 ["publish", "widening:Order", "--catalogue", "c.db", "--domain", "sales", "--readers", "live",
                  "--dry-run"]):
        found = run_orna(*args, cwd=shop, env={"V": "3"})
        assert found.returncode == 2 and found.stdout == "", found.stdout
        (line,) = found.stderr.splitlines()
        assert line.startswith(f"error: a damaged ledger record in c.db: {KEY} (its service holds"), line
    page = run_orna("site", "--catalogue", "c.db", "-o", "site", cwd=shop)
    assert page.returncode == 0, page.stderr
    text = (shop / "site" / "index.html").read_text()
    assert "Damaged ledger records, whose uses are not shown" in text and "\u202e" not in text


def test_a_recorder_says_once_that_it_replaced_a_damaged_record_and_records_on(shop, capsys):  # noqa: F811
    import orna_models.ledger as ledger

    damage(shop, DAMAGE["a role of its own"])
    recorder = ledger.Recorder("billing", env="prod", interval=3600, err=io.StringIO())
    cls = catalogue(shop).record_class
    key = ("sales", "Order", "fingerprint")
    recorder._versions[cls] = {key: 1}
    for _ in range(2):
        recorder._write(cls, {key: time.time()}, time.time())
    assert recorder.writes == 2
    lines = recorder.err.getvalue().splitlines()
    assert len(lines) == 1 and lines[0].startswith("orna_models ledger: a damaged ledger record in ")
    assert f"c.db: {KEY} (its role is neither reader nor writer)" in lines[0]
    assert lines[0].endswith("replaced by the use this process saw; recording goes on")
    ((found,), damaged) = Ledger(catalogue(shop)).read("sales", "Order")
    assert damaged == [] and (found.service, found.role, found.version) == ("billing", "reader", 1)


def test_removing_the_damaged_records_of_a_model_lets_the_gate_judge_again(shop):  # noqa: F811
    record(catalogue(shop), [Use("shop", "writer", "prod", "sales", "Order", 2, time.time(), time.time(), ("h2",))])
    damage(shop, DAMAGE["seen a year ahead"])
    other = KEY.replace("billing", "reports")
    damage(shop, top("_id", other))
    Rows("file", str(shop / "c.db")).sql("UPDATE {documents} SET data = ? WHERE collection = ? AND doc_id = ?",
                                         ("{not json", COLLECTION, other))
    retire_v1 = ["retire", "sales", "Order", "--upto", "1", "--reason", "gone", "--catalogue", "c.db"]
    assert run_orna(*retire_v1, cwd=shop).returncode == 2
    args = ["ledger", "remove-damaged", "sales", "Order", "--catalogue", "c.db"]
    dry = run_orna(*args, "--dry-run", cwd=shop)
    assert dry.returncode == 0, dry.stderr
    assert [line.split(" (")[0] for line in dry.stdout.splitlines()] == [
        f"would remove: {other}", f"would remove: {KEY}"]
    assert run_orna(*retire_v1, cwd=shop).returncode == 2  # a dry run removed nothing
    removed = json.loads(run_orna(*args, "--json", cwd=shop).stdout)
    assert sorted(item["record"] for item in removed["removed"]) == sorted([KEY, other])
    uses, damaged = Ledger(catalogue(shop)).read("sales", "Order")
    assert [(use.service, use.version) for use in uses] == [("shop", 2)] and damaged == []
    retired = run_orna(*retire_v1, cwd=shop)
    assert retired.returncode == 0 and retired.stdout.startswith("retired: version 1 of sales/Order"), retired.stdout
    again = run_orna(*args, cwd=shop)
    assert again.returncode == 0 and again.stdout == "sales/Order: no damaged ledger record in c.db\n"
