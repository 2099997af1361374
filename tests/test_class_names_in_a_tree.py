"""One class a name in a described tree: records are keyed by class name, so a second class of a
name already described would be lost, and rebuilt with the first one's fields."""
import textwrap

import pytest

from conftest import run_orna
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField
from orna_models.model import DataModel

CLASH = ("Model name 'Address' is used by two classes of the tree: billing.Address and "
         "shipping.Address; give one of them another name")


def address(module, **body):
    return type(EmbeddedDocument)("Address", (EmbeddedDocument,), {
        "__module__": module, "street": StringField(description="Street"), **body})


def order(*fields):
    body = {f"field_{i}": field for i, field in enumerate(fields)}
    return type(Document)("Order", (Document,), {"__module__": "sales", **body})


billing = address("billing")
shipping = address("shipping", zip=StringField(description="Postal code"))
# A class of its own domain still shares the one key of its name.
shipping_elsewhere = address("shipping", _domain_name="logistics")


@pytest.mark.parametrize("fields, error", [
    # the same class reached twice, directly and through a list
    ([EmbeddedDocumentField(document_type=billing), ListField(EmbeddedDocumentField(document_type=billing))], None),
    ([EmbeddedDocumentField(document_type=billing), EmbeddedDocumentField(document_type=shipping)], CLASH),
    ([EmbeddedDocumentField(document_type=billing), ListField(EmbeddedDocumentField(document_type=shipping))], CLASH),
    ([EmbeddedDocumentField(document_type=billing), EmbeddedDocumentField(document_type=shipping_elsewhere)], CLASH),
])
def test_two_classes_of_one_name_are_refused(fields, error):
    cls = order(*fields)
    if error is None:
        assert list(DataModel.dump_models(cls, None, "shop")) == ["Address", "Order"]
    else:
        with pytest.raises(ValueError) as raised:
            DataModel.dump_models(cls, None, "shop")
        assert str(raised.value) == error


def test_a_record_given_by_the_caller_is_judged_by_its_module():
    given = DataModel.dump_models(shipping, None, "shop")
    with pytest.raises(ValueError, match="two classes of the tree: shipping.Address and billing.Address"):
        DataModel.dump_models(order(EmbeddedDocumentField(document_type=billing)), given, "shop")
    assert list(given) == ["Address"]


APP = {
    "billing.py": """
        from orna_engine import EmbeddedDocument
        from orna_fields import StringField

        class Address(EmbeddedDocument):
            street = StringField(description="Street")
    """,
    "shipping.py": """
        from orna_engine import EmbeddedDocument
        from orna_fields import StringField

        class Address(EmbeddedDocument):
            street = StringField(description="Street")
            zip = StringField(description="Postal code")
    """,
    "books.py": """
        from orna_engine import Document
        from orna_fields import StringField

        class Book(Document):
            title = StringField(description="Title")
    """,
    "shop.py": """
        import billing, shipping
        from orna_engine import Document, EmbeddedDocumentField
        from orna_fields import StringField

        class Order(Document):
            number = StringField(description="Order number")
            bill_to = EmbeddedDocumentField(document_type=billing.Address)
            ship_to = EmbeddedDocumentField(document_type=shipping.Address)
    """,
}


@pytest.mark.parametrize("command", [
    ["publish", "shop:Order", "--catalogue", "cat.db", "--domain", "sales"],
    ["check", "shop:Order", "--catalogue", "cat.db", "--domain", "sales", "--new"],
    ["describe", "shop:Order", "--domain", "sales"],
])
def test_the_tools_refuse_the_tree_in_one_line(tmp_path, command):
    for name, text in APP.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    first = run_orna("publish", "books:Book", "--catalogue", "cat.db", "--domain", "sales", "--new", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    proc = run_orna(*command, cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert proc.stderr.splitlines() == [f"error: {CLASH}"]
    listed = run_orna("list", "--catalogue", "cat.db", "--json", cwd=tmp_path)
    assert listed.returncode == 0 and '"Book"' in listed.stdout
    assert '"Address"' not in listed.stdout and '"Order"' not in listed.stdout
