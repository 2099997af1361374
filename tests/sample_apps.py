"""The sample applications of the tests: one shop, an Order holding an Address, at several moments.

Each is the source of a module that a test writes into its folder. The moment is chosen by the
environment variable V (1 when unset) as the module is imported, so that one file, imported by
commands run with V=1, V=2, ..., stands for an application and its history.
"""
import textwrap

_HEAD = """\
import os
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField
V = int(os.environ.get("V", "1"))
"""


def _versioned(classes):
    """The module source: what every moment imports and the choice of V, then `classes`."""
    return "\n" + _HEAD + textwrap.dedent(classes)


# V=2 adds an optional field to Address (compatible), V=3 a required one to Order (breaking).
COMPATIBLE_THEN_BREAKING = _versioned("""
    class Address(EmbeddedDocument):
        street = StringField(description="Street")
        if V >= 2:
            zip = StringField(description="Postal code")

    class Order(Document):
        number = StringField(description="Order number", required=True)
        address = EmbeddedDocumentField(document_type=Address, description="Where to")
        if V >= 3:
            code = StringField(description="Code", required=True)
""")

# Each moment adds to the one before: V=2 an optional field, V=3 a required one, V=4 an optional
# field beside the required one; V=5 gives a setting that no catalogue file can store.
GROWING = _versioned("""
    class Address(EmbeddedDocument):
        street = StringField(description="Street")
        if V >= 2:
            zip = StringField(description="Postal code")

    class Order(Document):
        _key_fields = ["number"]
        _meta = {"collection_name": "orders"}
        number = StringField(description="Order number", required=True)
        address = EmbeddedDocumentField(document_type=Address, description="Where to")
        if V >= 3:
            code = StringField(description="Code", required=True)
        if V >= 4:
            note = StringField(description="Note")
        if V >= 5:
            _cluster_fields = {"number"}
""")

# Each moment one kind of change against a history of V=1 then V=4, where Order gains a required
# `code` with a default: V=2 a compatible one, V=3 the default dropped, V=5 a required field
# added, V=6 Address's `street` removed.
EACH_KIND_OF_CHANGE = _versioned("""
    class Address(EmbeddedDocument):
        if V != 6:
            street = StringField(description="Street")
        if V == 2:
            zip = StringField(description="Postal code")

    class Order(Document):
        _key_fields = ["number"]
        _meta = {"collection_name": "orders"}
        number = StringField(description="Order number", required=True)
        address = EmbeddedDocumentField(document_type=Address, description="Where to")
        if V in (3, 5):
            code = StringField(description="Code", required=True)
        if V in (2, 4, 6):
            code = StringField(description="Code", required=True, default="x")
        if V == 5:
            note = StringField(description="Note", required=True)
""")

# Moments that do not follow one another: optional fields come and go, one becomes required, a
# description changes, so that publishers racing each other are both accepted and refused.
COMING_AND_GOING = _versioned("""
    class Address(EmbeddedDocument):
        street = StringField(description="Street")
        if V % 2 == 0:
            zip = StringField(description="Postal code")

    class Order(Document):
        _key_fields = ["number"]
        number = StringField(description="Order number", required=True)
        address = EmbeddedDocumentField(document_type=Address, description="Where to")
        if V >= 3:
            note = StringField(description=f"Note {V}")
        if V == 5:
            code = StringField(description="Code", required=True)
""")


# V=2 adds a required code with a default; V=3 drops the default: breaking against version 1 only.
REQUIRED_CODE = _versioned("""
    class Order(Document):
        _key_fields = ["number"]
        number = StringField(description="Order number", required=True)
        if V == 2:
            code = StringField(description="Code", required=True, default="x")
        if V >= 3:
            code = StringField(description="Code", required=True)
""")


# Field classes that read back only a number, or only a float, as a converted field must: the
# migration tests' applications declare them after their imports of BaseField.
NUMBER_FIELDS = """

class NumberField(BaseField):
    def from_storage(self, value):
        if type(value) not in (int, float):
            raise TypeError("not a number")
        return value


class FloatField(BaseField):
    def from_storage(self, value):
        if type(value) is not float:
            raise TypeError("not a float")
        return value
"""
