"""The class library: a class cached once is served by one lookup."""
from orna_engine import Document
from orna_fields import StringField
from orna_models.model import BaseModel, DataModel


class Order(Document):
    number = StringField(description="Order number")


BaseModel.cache_model("sales", "Order", Order)
print("library hit:", DataModel.get_class("sales", "Order") is Order)
print("from a module:", DataModel.get_class("sales", "JSONDecoder", "json"))
print("miss:", DataModel.get_class("sales", "Nothing"))
