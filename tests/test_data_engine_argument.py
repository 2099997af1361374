"""In Python, `check` and `publish` take the store of the application's documents as an engine, as
well as the (label, engine) pair the command line gives them."""
import importlib
import sys
import textwrap

import pytest

from orna_engine import PostgresEngine, SqliteEngine
from orna_models.catalogue import check, open_catalogue, publish
from orna_models.catalogue.store.open import data_store

APP = textwrap.dedent("""
    from orna_engine import Document
    from orna_fields import StringField

    class Order(Document):
        _key_fields = ["number"]
        number = StringField(required=True)
        status = StringField(choices={statuses!r})
""")


def order_class(folder, statuses):
    (folder / "shop.py").write_text(APP.format(statuses=statuses))
    sys.modules.pop("shop", None)
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("shop").Order
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("shop", None)


@pytest.fixture
def stores(tmp_path):
    """The catalogue of Order, the narrowed Order, and a data store in which one document breaks under it."""
    (tmp_path / "v1").mkdir()
    (tmp_path / "v2").mkdir()
    catalogue = open_catalogue(str(tmp_path / "catalogue.db"), create=True)
    catalogue.record_class.upsert_models(order_class(tmp_path / "v1", ["new", "sent"]), None, "sales")
    engine = SqliteEngine.at(str(tmp_path / "orders.db"))
    for index, status in enumerate(["new", "sent", "new"]):
        engine.save("Order", f"o{index}", {"number": str(index), "status": status})
    return catalogue, order_class(tmp_path / "v2", ["new"]), engine


def scanned(findings):
    return [(finding.scanned, finding.offending, [example["id"] for example in finding.examples])
            for finding in findings]


def test_check_and_publish_take_an_engine(stores):
    catalogue, cls, engine = stores
    # A bare engine is named as the command line names the store: by its file.
    for data, label in ((("orders.db", engine), "orders.db"), (engine, engine.path)):
        report = check(cls, catalogue, "sales", data=data)
        assert scanned(report.data.values()) == [(3, 1, ["o1"])]
        assert report.data_store == label
        outcome = publish(cls, catalogue, "sales", dry_run=True, new=True, data=data)
        assert scanned(item.data.finding(offence) for item in outcome.models for offence in item.offences) == [
            (3, 1, ["o1"])]
        assert {item.data.store for item in outcome.models} == {label}


def test_a_bare_server_engine_is_named_by_its_address_without_the_password():
    engine = PostgresEngine.at("postgresql://orna:secret@/shop?host=/tmp/pg")  # parsed, not connected to
    assert data_store(engine) == ("postgresql://orna:***@/shop?host=/tmp/pg", engine)
