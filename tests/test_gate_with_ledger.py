"""The gate with the ledger: `publish --readers live` judging forward against the versions in use,
and `retire`, refused while a live use or a stored document needs the versions it would retire."""
import json
import time

import pytest

from conftest import run_orna
from orna_engine import Document, MetaDocument, SqliteEngine
from orna_fields import StringField
from orna_models.catalogue import open_catalogue, publish
from orna_models.catalogue.gate.waivers import Waiver
from orna_models.catalogue.model.ledger import LiveReaders, Use
from orna_models.catalogue.operations.ledger import live_writers_before, record_deployment
from orna_models.catalogue.operations.publish import publish_domains
from orna_models.catalogue.operations.retire import retire
from orna_models.catalogue.store.history import Store
from orna_models.catalogue.store.ledger import record

DAY = 86400
T0 = 1_700_000_000.0

# V=2 widens the choices of status (breaking forward against version 1), V=3 adds an optional
# field: against version 2 nothing breaks, against version 1 the widening does.
WIDENING = """
import os
from orna_engine import Document
from orna_fields import StringField
V = int(os.environ.get("V", "1"))

class Order(Document):
    _meta = {"collection_name": "orders"}
    number = StringField(description="Order number", required=True)
    status = StringField(description="Status", choices=["open"] if V == 1 else ["open", "paid"])
    if V >= 3:
        note = StringField(description="Note")
"""


def orna(folder, *args, version=None):
    found = run_orna(*args, cwd=folder, env={"V": str(version)} if version else None)
    assert "Traceback" not in found.stderr
    return found


@pytest.fixture
def shop(tmp_path):
    """A catalogue file with versions 1 and 2 of sales/Order under full-transitive."""
    (tmp_path / "widening.py").write_text(WIDENING)
    for version in (1, 2):
        assert orna(tmp_path, "publish", "widening:Order", "--catalogue", "c.db", "--domain", "sales", "--new",
                    version=version).returncode == 0
    assert orna(tmp_path, "mode", "sales", "full-transitive", "--catalogue", "c.db").returncode == 0
    return tmp_path


def publish_v3(folder, *extra):
    return orna(folder, "publish", "widening:Order", "--catalogue", "c.db", "--domain", "sales", *extra, version=3)


def a_use(folder, version, last_seen, service="billing", role="reader"):
    record(open_catalogue(str(folder / "c.db")),
           [Use(service, role, "prod", "sales", "Order", version, last_seen - DAY, last_seen, ("h1",))])


def test_readers_live_skips_forward_the_versions_no_live_reader_uses(shop, tmp_path):
    a_use(shop, 1, last_seen=T0)  # long stale
    a_use(shop, 2, last_seen=time.time(), service="shop", role="writer")
    refused = publish_v3(shop, "--dry-run")
    assert refused.returncode == 1 and "FIELD_CHOICES_WIDENED" in refused.stdout  # every version, without readers
    text = publish_v3(shop, "--dry-run", "--readers", "live")
    assert text.returncode == 0, text.stdout
    assert ("not compared with: sales/Order version 1 (forward): no live reader within 7d"
            ": see ledger show sales Order") in text.stdout
    found = json.loads(publish_v3(shop, "--readers", "live:12h", "--json").stdout)
    model, = found["models"]
    assert found["status"] == "published" and model["compared"] == [1, 2]  # backward still against both
    assert model["skipped"] == [{"versions": [1], "directions": ["forward"],
                                 "reason": "no live reader within 12h: see ledger show sales Order"}]
    history = json.loads(orna(shop, "history", "sales", "Order", "--catalogue", "c.db", "--json").stdout)
    snapshot = history["versions"][2]["readers"]
    assert [item["readers"] for item in history["versions"][:2]] == [None, None]
    assert snapshot == {"window": "12h", "time": snapshot["time"], "live": [2], "skipped": [1], "uses": [
        {"service": "shop", "role": "writer", "env": "prod", "version": 2, "last_seen": snapshot["uses"][0]["last_seen"]}]}
    assert "readers live within 12h: 2; not judged forward against 1" in orna(
        shop, "history", "sales", "Order", "--catalogue", "c.db").stdout


@pytest.mark.parametrize("role", ["reader", "writer"])
def test_a_live_use_keeps_its_version_judged_forward(shop, role):
    recorded = orna(shop, "ledger", "record", "--service", "billing", "--role", role, "widening:Order", "--catalogue",
                    "c.db", "--domain", "sales", version=1)
    assert recorded.returncode == 0, recorded.stderr
    refused = publish_v3(shop, "--dry-run", "--readers", "live", "--json")
    assert refused.returncode == 1
    offence, = json.loads(refused.stdout)["models"][0]["offences"]
    assert (offence["rule"], offence["versions"], offence["directions"]) == ("FIELD_CHOICES_WIDENED", [1], ["forward"])


def order_class(choices, note=False):
    body = {"__module__": "gate_with_ledger_app", "number": StringField(description="Order number", required=True),
            "status": StringField(description="Status", choices=choices)}
    if note:
        body["note"] = StringField(description="Note")
    return MetaDocument("Order", (Document,), body)


@pytest.fixture
def catalogue(tmp_path, library):
    """Versions 1 and 2 of Order in a catalogue file, version 1 deployed at T0 by billing."""
    path = str(tmp_path / "c.db")
    publish(order_class(["open"]), path, "sales", new=True)
    found = open_catalogue(path)
    record_deployment(order_class(["open"]), found, "sales", "billing", "reader", env="prod", now=T0, host="h1")
    publish(order_class(["open", "paid"]), found, "sales")
    with Store(found).transaction():
        Store(found).set_mode("sales", "", "full-transitive")
    return found


def test_retire_is_refused_while_a_live_reader_uses_a_version_and_accepted_after_the_window(catalogue):
    held = retire(catalogue, "sales", "Order", 1, "nobody reads it", now=T0 + DAY)
    assert held.refused and [(use.service, use.version) for use in held.in_use] == [("billing", 1)]
    assert Store(catalogue).retired_of("sales") == {}
    assert publish(order_class(["open", "paid"], note=True), catalogue, "sales", dry_run=True).refused
    # Live readers alone: a reader of version 1 is live at T0 + 1 day, and not a week later.
    live, stale = (publish(order_class(["open", "paid"], note=True), catalogue, "sales", dry_run=True,
                           readers=LiveReaders("7d", now=T0 + days * DAY)) for days in (1, 8))
    assert live.refused and not stale.refused
    done = retire(catalogue, "sales", "Order", 1, "nobody reads it", now=T0 + 8 * DAY)
    assert done.status == "retired" and Store(catalogue).retired_of("sales") == {"Order": 1}
    again = retire(catalogue, "sales", "Order", 1, "again", now=T0 + 8 * DAY)
    assert again.status == "unchanged"
    # Retired versions are compared with in no direction.
    report = publish(order_class(["open", "paid"], note=True), catalogue, "sales")
    assert report.status == "published" and report.models[0].compared == [2]
    assert [item.as_json() for item in report.models[0].skipped] == [
        {"versions": [1], "directions": ["backward", "forward"], "reason": "retired with version 1"}]


def test_a_publish_of_several_domains_keeps_both_a_declared_waiver_and_the_readers_snapshot(catalogue):
    """Status removed: refused against version 2 in both directions unless waived; version 1, whose
    reader is stale a week on, is judged backward only."""
    order = MetaDocument("Order", (Document,), {"__module__": "gate_with_ledger_app",
                                                "number": StringField(description="Order number", required=True)})
    readers = LiveReaders("7d", now=T0 + 8 * DAY)
    refused, = publish_domains({"sales": [order]}, catalogue, dry_run=True, readers=readers)
    assert refused.refused
    waiver = Waiver("sales", "Order", "status", "FIELD_REMOVED", "status is gone (SALES-4)")
    report, = publish_domains({"sales": [order]}, catalogue, waivers=(waiver,), readers=readers)
    model, = report.models
    assert report.status == "published" and (model.reason, model.declared[0]) == (waiver.reason, waiver)
    assert [item.as_json()["directions"] for item in model.skipped] == [["forward"]]
    stored = Store(catalogue).entry("sales", "Order", 3).version
    assert (stored.reason, stored.waived, stored.readers) == (waiver.reason, model.waived, model.readers)
    assert stored.readers["skipped"] == [1]

def test_live_writers_before_a_version(catalogue):
    record(catalogue, [Use("shop", "writer", "", "sales", "Order", 1, T0, T0 + DAY, ("h",)),
                       Use("shop", "writer", "", "sales", "Order", 2, T0, T0 + DAY, ("h",))])
    assert [(use.service, use.version) for use in live_writers_before(catalogue, "sales", "Order", 2, 7 * DAY,
                                                                       now=T0 + 2 * DAY)] == [("shop", 1)]
    assert live_writers_before(catalogue, "sales", "Order", 2, 7 * DAY, now=T0 + 9 * DAY) == []


def test_retire_from_the_command_line_names_who_holds_the_version(shop):
    orna(shop, "ledger", "record", "--service", "billing", "widening:Order", "--catalogue", "c.db", "--domain", "sales",
         "--env", "prod", version=1)
    refused = orna(shop, "retire", "sales", "Order", "--upto", "1", "--reason", "old", "--catalogue", "c.db")
    assert refused.returncode == 1
    assert refused.stdout.startswith("refused: retiring version 1 of sales/Order in c.db; nothing stored\n")
    assert "billing" in refused.stdout and "reader" in refused.stdout
    a_use(shop, 1, last_seen=T0, service="reports")  # stale: holds nothing
    shown = json.loads(orna(shop, "retire", "sales", "Order", "--upto", "1", "--reason", "old", "--catalogue", "c.db",
                            "--json").stdout)
    assert [(use["service"], use["version"]) for use in shown["in_use"]] == [("billing", 1)]


@pytest.mark.parametrize("ahead", [0, 20 * 3600])
def test_a_use_seen_ahead_of_the_gate_s_clock_is_live_for_publish_and_retire(shop, ahead):
    """A host whose clock runs ahead of the gate's, or a gate whose clock went back, by less than a
    day: the use, in a day after the gate's, is still read and holds its version."""
    a_use(shop, 1, last_seen=time.time() + ahead)
    a_use(shop, 1, last_seen=T0, service="reports")  # stale, and not read
    refused = publish_v3(shop, "--dry-run", "--readers", "live:30s", "--json")
    assert refused.returncode == 1
    offence, = json.loads(refused.stdout)["models"][0]["offences"]
    assert (offence["rule"], offence["versions"], offence["directions"]) == ("FIELD_CHOICES_WIDENED", [1], ["forward"])
    shown = orna(shop, "retire", "sales", "Order", "--upto", "1", "--reason", "old", "--window", "30s", "--catalogue",
                 "c.db", "--json")
    assert shown.returncode == 1
    assert [(use["service"], use["version"]) for use in json.loads(shown.stdout)["in_use"]] == [("billing", 1)]


def test_a_retirement_is_history_like_a_mode_change(shop):
    a_use(shop, 1, last_seen=T0)
    done = orna(shop, "retire", "sales", "Order", "--upto", "1", "--reason", "every reader moved", "--catalogue",
                "c.db")
    assert done.returncode == 0 and done.stdout.startswith("retired: version 1 of sales/Order in c.db")
    assert publish_v3(shop).returncode == 0
    history = orna(shop, "history", "sales", "Order", "--catalogue", "c.db").stdout
    assert history.startswith("sales/Order: current version 3, mode full-transitive, version 1 retired\n")
    assert "retirements:" in history and "every reader moved" in history
    assert [line.split()[-1] for line in history.splitlines()[2:5]][:1] == ["retired"]
    assert orna(shop, "export", "--all", "--catalogue", "c.db", "-o", "base.json").returncode == 0
    assert orna(shop, "import", "base.json", "--catalogue", "again.db", "--new").returncode == 0
    assert orna(shop, "export", "--all", "--catalogue", "again.db", "-o", "again.json").returncode == 0
    assert (shop / "base.json").read_text() == (shop / "again.json").read_text()
    shown = json.loads(orna(shop, "history", "sales", "Order", "--catalogue", "base.json", "--json").stdout)
    assert [item["retired"] for item in shown["versions"]] == [True, False, False]
    assert shown["retirements"][0]["reason"] == "every reader moved"


NARROWING = """
import os
from orna_engine import Document
from orna_fields import StringField
V = int(os.environ.get("V", "1"))

class Order(Document):
    _meta = {"collection_name": "orders"}
    number = StringField(description="Order number", required=True)
    status = StringField(description="Status", choices=["open", "void"] if V == 1 else ["open"])
"""


def test_retire_with_data_is_refused_while_a_stored_document_breaks_under_the_versions_kept(tmp_path):
    (tmp_path / "narrowing.py").write_text(NARROWING)
    documents = SqliteEngine.at(str(tmp_path / "shop.db"))
    documents.save("orders", "a", {"number": "1", "status": "open"})
    orna(tmp_path, "publish", "narrowing:Order", "--catalogue", "c.db", "--domain", "sales", "--new", version=1)
    accepted = orna(tmp_path, "publish", "narrowing:Order", "--catalogue", "c.db", "--domain", "sales", "--data",
                    "shop.db", version=2)
    assert accepted.returncode == 0, accepted.stdout  # no stored order is void: accepted on data
    documents.save("orders", "b", {"number": "2", "status": "void"})  # by a process still on version 1
    args = ("retire", "sales", "Order", "--upto", "1", "--reason", "old", "--catalogue", "c.db", "--data", "shop.db")
    refused = orna(tmp_path, *args)
    assert refused.returncode == 1
    assert ("FIELD_CHOICES_NARROWED Order.status: choices narrowed to ['open']: 1 of 2 documents in orders would"
            " break; first 'b' at status: status holds 'void'") in refused.stdout
    documents.save("orders", "b", {"number": "2", "status": "open"})  # mended
    assert orna(tmp_path, *args).returncode == 0


@pytest.mark.parametrize("args, message", [
    (("retire", "sales", "Order", "--upto", "1", "--reason", "x", "--window", "3w"),
     "error: argument --window: expected a duration such as 30s, 15m, 12h or 7d, got '3w'"),
    (("retire", "sales", "Order", "--upto", "5", "--reason", "x"),
     "error: --upto 5 is beyond the latest version of sales/Order, 2"),
    (("retire", "sales", "Order", "--upto", "2", "--reason", "x"),
     "error: --upto 2 is the current version of sales/Order, which the gate always compares with: retire up to 1"
     " at most"),
    (("retire", "sales", "Order", "--upto", "0", "--reason", "x"),
     "error: argument --upto: expected a whole number of at least 1, got '0'"),
    (("retire", "sales", "Order", "--upto", "1", "--reason", " "), "error: --reason takes the reason"),
    (("retire", "sales", "Invoice", "--upto", "1", "--reason", "x"),
     "error: sales/Invoice has no published version in c.db: nothing to retire"),
    (("publish", "widening:Order", "--domain", "sales", "--readers", "live:3w"),
     "error: argument --readers: expected a duration such as 30s, 15m, 12h or 7d, got '3w'"),
    (("publish", "widening:Order", "--domain", "sales", "--readers", "all"),
     "error: argument --readers: expected live or live:WINDOW (a duration such as 30s, 15m, 12h or 7d), got 'all'"),
])
def test_bad_input_is_one_line(shop, args, message):
    found = orna(shop, *args, "--catalogue", "c.db")
    assert found.returncode == 2 and found.stdout == ""
    assert found.stderr.startswith(message) and found.stderr.count("\n") == 1


def test_a_damaged_retirement_record_is_named(shop):
    catalogue = open_catalogue(str(shop / "c.db"))
    store = Store(catalogue)
    store.engine.save(store.retirements, "bad", {"domain": "sales", "retirement": {"upto": "all"}})
    found = orna(shop, "history", "sales", "Order", "--catalogue", "c.db")
    assert found.returncode == 2 and found.stderr == "error: a damaged retirement record in c.db: 'bad'\n"


def a_retirement(upto, previous=None):
    return {"domain": "sales", "model": "Order", "upto": upto, "previous": previous, "time": "2024-01-01T00:00:00.000Z",
            "user": "u", "host": "h", "reason": "r", "window": "7d", "data": None}


UNFOUNDED = [
    ([a_retirement(2)], "a retirement of sales/Order up to version 2, and its latest version is 2"),
    ([{**a_retirement(1), "model": "Invoice"}], "a retirement of versions of sales/Invoice, which has no history"),
]


@pytest.mark.parametrize("records, message", UNFOUNDED)
def test_a_retirement_that_would_leave_the_gate_nothing_is_refused_from_the_store(shop, records, message):
    # A record that retired the latest version would let a publish through compared with nothing.
    store = Store(open_catalogue(str(shop / "c.db")))
    with store.transaction():
        for item in records:
            store.engine.save(store.retirements, json.dumps(["sales", item["model"], item["upto"]]),
                              {"domain": "sales", "retirement": item})
    found = publish_v3(shop, "--dry-run")
    assert found.returncode == 2 and found.stdout == ""
    assert found.stderr.startswith("error: ") and message in found.stderr and found.stderr.count("\n") == 1
    assert orna(shop, "export", "--all", "--catalogue", "c.db", "-o", "base.json").returncode == 2


@pytest.mark.parametrize("records, message", [
    *UNFOUNDED, ([a_retirement(1, previous=1)], "a retirement of sales/Order up to version 1 names 1 as retired before it")])
def test_a_baseline_file_with_an_unfounded_retirement_is_refused(shop, records, message):
    a_use(shop, 1, last_seen=T0)
    assert orna(shop, "export", "--all", "--catalogue", "c.db", "-o", "base.json").returncode == 0
    document = json.loads((shop / "base.json").read_text())
    (shop / "bad.json").write_text(json.dumps({**document, "retirements": records}))
    found = orna(shop, "import", "bad.json", "--catalogue", "again.db", "--new")
    assert found.returncode == 2 and message in found.stderr and found.stderr.count("\n") == 1
    twice = (shop / "base.json").read_text().replace('"mode_changes": [', '"retirements": [], "mode_changes": [', 1)
    (shop / "twice.json").write_text(twice.replace("\n}\n", ',\n  "retirements": []\n}\n'))
    assert "twice" in orna(shop, "import", "twice.json", "--catalogue", "again.db", "--new").stderr


SKIPPED = "no live reader within 7d: see ledger show sales Order"


@pytest.mark.parametrize("form, expected", [
    ("text", f"not compared with: sales/Order version 1 (forward): {SKIPPED}\n"),
    ("github", f"::notice file=widening.py,line=7,title=VERSIONS_NOT_COMPARED::not compared: Order: not judged"
               f" forward: {SKIPPED} (version 1)\n"),
    ("junit", f"not compared VERSIONS_NOT_COMPARED Order: not judged forward: {SKIPPED} (version 1)"),
    ("markdown", f"| notice | not compared | VERSIONS_NOT_COMPARED | Order |  | not judged forward: {SKIPPED} | 1 |"),
])
def test_the_versions_not_compared_with_are_said_in_every_format_and_fail_none(shop, form, expected):
    a_use(shop, 1, last_seen=T0)
    found = publish_v3(shop, "--dry-run", "--readers", "live", "--format", form)
    assert found.returncode == 0 and expected in found.stdout, found.stdout


def test_the_readers_snapshot_is_in_the_json_of_a_publish(shop):
    a_use(shop, 2, last_seen=time.time(), service="shop")
    model, = json.loads(publish_v3(shop, "--dry-run", "--readers", "live", "--json").stdout)["models"]
    assert (model["readers"]["live"], model["readers"]["skipped"], model["skipped"][0]["versions"]) == ([2], [1], [1])
    plain, = json.loads(publish_v3(shop, "--dry-run", "--json").stdout)["models"]
    assert (plain["readers"], plain["skipped"]) == (None, [])
