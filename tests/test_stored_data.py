"""Changes tried on the documents actually stored: counts, identifiers and paths exact, on the file
and on the server, through fields, embedded documents and lists of them."""
import contextlib
import importlib
import json
import sqlite3
import sys
import textwrap
import threading

import pytest

from conftest import run_orna
from orna_engine import PostgresEngine, SqliteEngine
from orna_models.catalogue.operations.check import check
from orna_models.catalogue.store.open import open_catalogue

APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import DictField, StringField

class Address(EmbeddedDocument):
    city = StringField()
    zip = StringField({zip})

class Customer(EmbeddedDocument):
    name = StringField()
    address = EmbeddedDocumentField(document_type=Address)

class Item(EmbeddedDocument):
    sku = StringField()
    size = StringField(choices={sizes!r})

class Order(Document):
    _key_fields = {key!r}
    _meta = {meta!r}
    number = StringField(required=True)
    status = StringField(choices={statuses!r})
    customer = EmbeddedDocumentField(document_type=Customer)
    items = ListField(EmbeddedDocumentField(document_type=Item))
    tags = ListField(StringField(choices={tags!r}))
    {note}
    {extra}
"""
BASE = {"zip": "", "sizes": ["S", "M", "L"], "key": ["number"], "meta": {}, "statuses": ["new", "paid", "sent"],
        "tags": ["a", "b", "c"], "note": "note = StringField()", "extra": ""}
ORDERS = 3000


def order(i):
    """Order i; a few of them hold what each change below breaks."""
    return {
        "number": str(i),
        "status": "sent" if i in (7, 1507) else "new",
        "customer": {"name": "n", "address": {"city": "c", **({} if i == 12 else {"zip": None if i == 11 else "z"})}},
        "items": [{"sku": "a", "size": "S"}, {"sku": "b", "size": "L" if i == 42 else "M"}],
        "tags": ["a", "c"] if i == 100 else ["a"],
        "note": "hello" if i < 3 else None,
    }


def clean(i):
    return {**order(i), "status": "new", "customer": {"name": "n", "address": {"city": "c", "zip": "z"}},
            "items": [{"sku": "a", "size": "S"}], "tags": ["a"], "note": None}


# Documents that are not what the model says.
HOSTILE = {
    "h-text": {"number": "h-text", "status": "new", "customer": "a text", "items": [], "note": None},
    "h-items": {"number": "h-items", "status": "new", "items": {"sku": "x"}, "note": None},
    "h-item": {"number": "h-item", "status": "new", "items": ["a text", None], "note": None},
    "h-deep": {"number": "h-deep", "status": "new", "note": [[[[[[[[[[[[["deep"]]]]]]]]]]]]]},
}


def fill(engine, make, hostile=False):
    with engine.transaction():
        for i in range(ORDERS):
            engine.save("Order", f"o{i}", make(i))
        if hostile:
            for doc_id, document in HOSTILE.items():
                engine.save("Order", doc_id, document)


@pytest.fixture(scope="module")
def stores(tmp_path_factory, request):
    """(catalogue path, {name: (label, engine)}): the published tree, and data stores to try it on."""
    folder = tmp_path_factory.mktemp("stored")
    engines = {"file": ("orders.db", SqliteEngine.at(str(folder / "orders.db"))),
               "clean": ("clean.db", SqliteEngine.at(str(folder / "clean.db"))),
               "empty": ("empty.db", SqliteEngine.at(str(folder / "empty.db")))}
    fill(engines["file"][1], order, hostile=True)
    fill(engines["clean"][1], clean)
    engines["empty"][1].save("Other", "x", {"a": 1})
    catalogue = folder / "catalogue.db"
    cls = app(folder, "v1", BASE)
    open_catalogue(str(catalogue), create=True).record_class.upsert_models(cls, None, "sales")
    return folder, catalogue, engines


@pytest.fixture(scope="module")
def server_store(stores, request):
    dsn = request.getfixturevalue("postgres_dsn")
    engine = PostgresEngine.at(dsn)
    fill(engine, order, hostile=True)
    return "server", engine


def app(folder, name, values):
    """The class Order of the module `shop` as `values` edit it, in the folder `folder/name`."""
    (folder / name).mkdir(exist_ok=True)
    (folder / name / "shop.py").write_text(textwrap.dedent(APP.format(**{**BASE, **values})))
    sys.path.insert(0, str(folder / name))
    try:
        sys.modules.pop("shop", None)
        return importlib.import_module("shop").Order
    finally:
        sys.path.remove(str(folder / name))


# edit of the class: (rule, model, field, offending documents, first identifiers, paths)
CASES = {
    "choices narrowed": ({"statuses": ["new", "paid"]}, "FIELD_CHOICES_NARROWED", "Order", "status",
                         2, ["o7", "o1507"], ["status"]),
    "nested field now required": ({"zip": "required=True"}, "FIELD_NOW_REQUIRED", "Address", "zip",
                                  3, ["o11", "o12", "h-text"], ["customer.address.zip", "customer.address.zip", "customer"]),
    "item choices in a list of documents": ({"sizes": ["S", "M"]}, "FIELD_CHOICES_NARROWED", "Item", "size",
                                            3, ["o42", "h-items", "h-item"], ["items[1].size", "items", "items[0]"]),
    "choices of a list's items": ({"tags": ["a", "b"]}, "FIELD_CHOICES_NARROWED", "Order", "tags",
                                  1, ["o100"], ["tags"]),
    "field removed": ({"note": ""}, "FIELD_REMOVED", "Order", "note", 4, ["o0", "o1", "o2", "h-deep"], ["note"] * 4),
    "field class changed": ({"note": "note = DictField()"}, "FIELD_CLASS_CHANGED", "Order", "note",
                            4, ["o0", "o1", "o2", "h-deep"], ["note"] * 4),
    "new required field": ({"extra": "channel = StringField(required=True)"}, "FIELD_ADDED_REQUIRED", "Order",
                           "channel", ORDERS + len(HOSTILE), ["o0", "o1"], ["channel", "channel"]),
    "key collides": ({"key": ["status"]}, "MODEL_KEY_CHANGED", "Order", None, ORDERS + len(HOSTILE) - 2,
                     ["o1", "o2"], ["(document)", "(document)"]),
    "collection changed": ({"meta": {"collection_name": "Orders"}}, "MODEL_COLLECTION_CHANGED", "Order", None,
                           ORDERS + len(HOSTILE), ["o0"], ["(document)"]),
}
# Of these, the ones that no stored document of the clean store breaks.
SAFE_WHEN_CLEAN = {"choices narrowed", "nested field now required", "item choices in a list of documents",
                   "choices of a list's items", "field removed", "field class changed"}


def finding_of(report, rule, model, field):
    found = [finding for index, finding in report.data.items()
             if (report.changes[index].rule, report.changes[index].model, report.changes[index].field)
             == (rule, model, field)]
    assert len(found) == 1, [change.rule for change in report.changes]
    return found[0]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("where", ["file", "server"])
def test_each_change_counts_the_documents_it_breaks(stores, case, where, request):
    folder, catalogue, engines = stores
    data = request.getfixturevalue("server_store") if where == "server" else engines["file"]
    edit, rule, model, field, count, first, paths = CASES[case]
    report = check(app(folder, f"edit_{where}", edit), open_catalogue(str(catalogue)), "sales", data=data)
    finding = finding_of(report, rule, model, field)
    assert (finding.scanned, finding.offending, finding.safe) == (ORDERS + len(HOSTILE), count, False)
    assert [item["id"] for item in finding.examples][:len(first)] == first
    assert [item["path"] for item in finding.examples][:len(paths)] == paths
    assert report.breaking


@pytest.mark.parametrize("case", CASES)
def test_a_store_without_offenders_makes_a_change_safe(stores, case):
    folder, catalogue, engines = stores
    edit, rule, model, field, *_ = CASES[case]
    report = check(app(folder, "edit_clean", edit), open_catalogue(str(catalogue)), "sales", data=engines["clean"])
    finding = finding_of(report, rule, model, field)
    assert finding.safe is (case in SAFE_WHEN_CLEAN)
    if case in SAFE_WHEN_CLEAN:
        assert not report.breaking  # the only change, and no stored document breaks under it


def test_an_empty_collection_breaks_nothing(stores):
    folder, catalogue, engines = stores
    edit = {"extra": "channel = StringField(required=True)", "statuses": ["new"]}
    report = check(app(folder, "edit_empty", edit), open_catalogue(str(catalogue)), "sales", data=engines["empty"])
    assert [finding.safe for finding in report.data.values()] == [True, True]
    assert not report.breaking and not report.in_sync


def test_a_sample_gives_lower_bounds_and_never_safety(stores):
    folder, catalogue, engines = stores
    cls = app(folder, "edit_sample", {"statuses": ["new", "paid"]})
    for data, offending in ((engines["file"], 1), (engines["clean"], 0)):
        report = check(cls, open_catalogue(str(catalogue)), "sales", data=data, sample=10)
        finding = finding_of(report, "FIELD_CHOICES_NARROWED", "Order", "status")
        assert (finding.scanned, finding.offending, finding.complete, finding.safe) == (10, offending, False, False)
        assert report.breaking


def test_without_data_the_verdict_is_the_rules(stores):
    folder, catalogue, _ = stores
    report = check(app(folder, "edit_plain", {"statuses": ["new", "paid"]}), open_catalogue(str(catalogue)), "sales")
    assert report.breaking and report.data == {} and "data" not in json.dumps(report.as_json()["changes"])


def test_the_command_line(stores):
    folder, catalogue, engines = stores
    app(folder, "cli_edit", {"statuses": ["new", "paid"], "zip": "required=True"})
    args = ("check", "shop:Order", "--catalogue", str(catalogue), "--domain", "sales")
    shown = run_orna(*args, "--data", str(folder / "orders.db"), cwd=folder / "cli_edit")
    assert shown.returncode == 1, shown.stderr
    assert ("breaking FIELD_CHOICES_NARROWED Order.status: choices narrowed to ['new', 'paid'] (data: 2 of 3,004"
            " documents in Order would break; first 'o7' at status: status holds 'sent', outside the new choices)"
            ) in shown.stdout.splitlines()
    # Safe on the stored documents: no breaking change fails (under --fail-on any, every change does).
    github = run_orna(*args, "--data", str(folder / "clean.db"), "--fail-on", "breaking", "--format", "github",
                      cwd=folder / "cli_edit")
    assert github.returncode == 0 and [line.split("::")[1].split()[0] for line in github.stdout.splitlines()] == [
        "notice", "notice"]
    assert all("::safe on stored data: " in line for line in github.stdout.splitlines()), github.stdout
    as_json = json.loads(run_orna(*args, "--data", str(folder / "clean.db"), "--json", cwd=folder / "cli_edit").stdout)
    assert [change["data"]["safe"] for change in as_json["changes"]] == [True, True]
    safe = run_orna(*args, "--data", str(folder / "clean.db"), "--fail-on", "breaking", cwd=folder / "cli_edit")
    assert safe.returncode == 0, safe.stdout
    assert ("safe on stored data FIELD_CHOICES_NARROWED Order.status: choices narrowed to ['new', 'paid'] (data: none"
            " of 3,000 documents in Order would break)") in safe.stdout.splitlines(), safe.stdout


@pytest.mark.parametrize("extra, message", [
    (("--data", "missing.db"), "error: no data store file missing.db\n"),
    (("--sample", "5"), "error: --sample goes with --data\n"),
    (("--data", "orders.db", "--sample", "0"), "argument --sample: expected a whole number of at least 1"),
])
def test_bad_data_options_are_one_line(stores, extra, message):
    folder, catalogue, _ = stores
    shown = run_orna("check", "shop:Order", "--catalogue", str(catalogue), "--domain", "sales", *extra,
                     cwd=folder / "v1")
    assert shown.returncode == 2 and message in shown.stderr and len(shown.stderr.splitlines()) == 1


def test_the_scan_writes_nothing(stores):
    folder, catalogue, _ = stores
    path = folder / "orders.db"

    def records():
        with contextlib.closing(sqlite3.connect(path)) as connection:
            return list(connection.iterdump())

    before = records()
    app(folder, "cli_nothing", {"note": ""})
    shown = run_orna("check", "shop:Order", "--catalogue", str(catalogue), "--domain", "sales", "--data", str(path),
                     cwd=folder / "cli_nothing")
    assert shown.returncode == 1 and "FIELD_REMOVED" in shown.stdout
    assert records() == before


def test_documents_beside_the_catalogue_in_one_file(stores, tmp_path):
    """The application's documents and the catalogue in one store: the scan reads beside the
    command's snapshot of the catalogue."""
    folder, _, _ = stores
    both = tmp_path / "both.db"
    open_catalogue(str(both), create=True).record_class.upsert_models(app(folder, "v1", BASE), None, "sales")
    fill(SqliteEngine.at(str(both)), order)
    app(folder, "cli_both", {"statuses": ["new", "paid"]})
    shown = run_orna("check", "shop:Order", "--catalogue", str(both), "--domain", "sales", "--data", str(both),
                     "--json", cwd=folder / "cli_both")
    assert shown.returncode == 1, shown.stderr
    found, = [change["data"] for change in json.loads(shown.stdout)["changes"]]
    assert (found["scanned"], found["offending"]) == (ORDERS, 2)


# publish --data: (edit, mode, store, accepted rules, refused rules)
PUBLISHES = {
    "safe narrowing accepted": ({"statuses": ["new", "paid"]}, None, "clean", ["FIELD_CHOICES_NARROWED"], []),
    "offenders refuse": ({"statuses": ["new", "paid"]}, None, "file", [], ["FIELD_CHOICES_NARROWED"]),
    "safe under full, backward only": ({"zip": "required=True"}, "full", "clean", ["FIELD_NOW_REQUIRED"], []),
    "breaking forward too stays refused": ({"note": "note = DictField()"}, "full", "clean", [],
                                           ["FIELD_CLASS_CHANGED"]),
    "the same change safe under backward": ({"note": "note = DictField()"}, None, "clean", ["FIELD_CLASS_CHANGED"],
                                            []),
}


@pytest.mark.parametrize("case", PUBLISHES)
def test_publish_accepts_on_stored_data_what_no_document_breaks(stores, tmp_path, case):
    from orna_models.catalogue.operations.publish import publish
    from orna_models.catalogue.store.history import versions

    folder, _, engines = stores
    edit, mode, store, accepted, refused = PUBLISHES[case]
    path = str(tmp_path / "catalogue.db")
    publish(app(folder, "v1", BASE), path, "sales", new=True)
    if mode:
        assert run_orna("mode", "sales", mode, "--catalogue", path).returncode == 0
    report = publish(app(folder, f"publish_{store}", edit), path, "sales", data=engines[store])
    offences = [item.change.rule for model in report.models for item in model.offences]
    on_data = [item.change.rule for model in report.models for item in model.on_data]
    assert (on_data, offences, report.refused) == (accepted, refused, bool(refused))
    stored = [version.on_data for name in ("Order", "Address") for version in versions(open_catalogue(path), "sales",
                                                                                          name)]
    if refused:
        assert all(item is None for item in stored)  # nothing was stored
    else:
        record, = [item for item in stored if item is not None]
        assert (record["store"], record["documents"], record["rules"]) == ("clean.db", ORDERS, accepted)


def test_publish_with_a_sample_accepts_nothing_and_the_command_says_what_it_found(stores, tmp_path):
    folder, _, _ = stores
    path = str(tmp_path / "catalogue.db")
    app(folder, "v1", BASE)
    assert run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--new",
                    cwd=folder / "v1").returncode == 0
    app(folder, "cli_publish", {"statuses": ["new", "paid"]})
    args = ("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--data", str(folder / "clean.db"))
    sampled = run_orna(*args, "--sample", "50", "--dry-run", "--json", cwd=folder / "cli_publish")
    offence, = [item for model in json.loads(sampled.stdout)["models"] for item in model["offences"]]
    assert sampled.returncode == 1 and offence["data"]["complete"] is False and offence["data"]["scanned"] == 50
    shown = run_orna(*args, cwd=folder / "cli_publish")
    assert shown.returncode == 0, shown.stdout + shown.stderr
    assert ("safe on stored data FIELD_CHOICES_NARROWED Order.status: choices narrowed to ['new', 'paid']"
            " (version 1, data: none of 3,000 documents in Order would break)") in shown.stdout.splitlines()
    history = run_orna("history", "sales", "Order", "--catalogue", path, cwd=folder).stdout
    assert f"accepted on data: FIELD_CHOICES_NARROWED, none of 3,000 documents in {folder / 'clean.db'} broke" in history


def test_diff_tries_the_changes_of_a_later_side_on_stored_data(stores, tmp_path):
    """B as a live class, and B as a published version rebuilt from history alone."""
    folder, _, _ = stores
    path = str(tmp_path / "catalogue.db")
    app(folder, "v1", BASE)
    assert run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--new",
                    cwd=folder / "v1").returncode == 0
    app(folder, "diff_edit", {"statuses": ["new", "paid"]})
    data = ("--data", str(folder / "orders.db"), "--json")
    live = run_orna("diff", "sales", "Order", "1", "shop:Order", "--catalogue", path, *data, cwd=folder / "diff_edit")
    assert run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--allow-breaking", "test",
                    cwd=folder / "diff_edit").returncode == 0
    stored = run_orna("diff", "sales", "Order", "1", "2", "--catalogue", path, *data, cwd=folder)
    for shown in (live, stored):
        assert shown.returncode == 1, shown.stderr
        change, = json.loads(shown.stdout)["changes"]
        assert (change["rule"], change["data"]["offending"], change["data"]["examples"][0]["id"]) == (
            "FIELD_CHOICES_NARROWED", 2, "o7")


def test_the_scan_reads_one_state_while_a_writer_goes_on(stores, tmp_path):
    folder, catalogue, _ = stores
    plain = SqliteEngine.at(str(tmp_path / "busy.db"))
    fill(plain, clean)

    class Busy(plain):
        """The file, where another thread stores an offending order once the scan has begun."""

        @classmethod
        def scan(cls, collection, batch=1000):
            for seen, document in enumerate(super().scan(collection, batch)):
                if seen == 0:
                    writer = threading.Thread(target=plain.save, args=("Order", "late", {**clean(0), "status": "sent"}))
                    writer.start()
                    writer.join()
                yield document

    report = check(app(folder, "edit_busy", {"statuses": ["new", "paid"]}), open_catalogue(str(catalogue)), "sales",
                   data=("busy.db", Busy))
    finding = finding_of(report, "FIELD_CHOICES_NARROWED", "Order", "status")
    assert (finding.scanned, finding.offending, finding.safe) == (ORDERS, 0, True)  # the state the scan began in
    assert plain.load("Order", {"_id": "late"})["status"] == "sent"  # the writer was not held up
