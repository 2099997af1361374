"""In Python, `check` and `publish` take the store of the application's documents as an engine, as
well as the (label, engine) pair the command line gives them."""
import importlib
import sys
import textwrap

import pytest

from orna_engine import SqliteEngine
from orna_models.catalogue import check, open_catalogue, publish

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


@pytest.mark.xfail(strict=True, reason="issue 32: data takes only a (label, engine) pair")
def test_check_and_publish_take_an_engine(stores):
    catalogue, cls, engine = stores
    for data in (("orders.db", engine), engine):
        report = check(cls, catalogue, "sales", data=data)
        assert scanned(report.data.values()) == [(3, 1, ["o1"])]
        outcome = publish(cls, catalogue, "sales", dry_run=True, new=True, data=data)
        assert scanned(item.data.finding(offence) for item in outcome.models for offence in item.offences) == [
            (3, 1, ["o1"])]
