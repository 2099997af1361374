"""An application's document classes: orders with a customer, an address, line items and tags."""
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Address(EmbeddedDocument):
    street = StringField(description="Street and number", sample="1 Main Street")
    city = StringField(description="City", required=True, sample="Lyon")


class Customer(EmbeddedDocument):
    name = StringField(description="Customer name", required=True, sample="Ada")
    address = EmbeddedDocumentField(document_type=Address, description="Postal address")


class LineItem(EmbeddedDocument):
    sku = StringField(description="Stock keeping unit", required=True, sample="SKU-1")
    quantity = StringField(description="Quantity ordered", default="1")


class Order(Document):
    _description = "A customer's order"
    _key_fields = ["number"]
    _meta = {"collection_name": "orders"}
    number = StringField(description="Order number", required=True, sample="A-1")
    status = StringField(description="Status", default="open", choices=["open", "paid", "sent"])
    customer = EmbeddedDocumentField(document_type=Customer, description="Who ordered")
    items = ListField(EmbeddedDocumentField(document_type=LineItem), description="Line items")
    tags = ListField(StringField(), description="Free tags")
