"""Threads that describe, look up and rebuild the classes of one tree over the shared library.

The switch interval is cut to a microsecond so that the threads interleave inside every
operation. Every result must be a correct class or record of the tree; the only exception
allowed is the one the tree is built to raise (a class without a domain).
"""

import sys
import threading
import traceback

import pytest

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BaseField, StringField
from orna_models.model import BaseModel, DataModel

THREADS = 8
ITERATIONS = 40
DOMAIN = "threads"


def make_tree():
    """The tree's classes are no attributes of this module: a rebuild reaches their records."""

    class Leaf(EmbeddedDocument):
        label = StringField(description="Leaf label", sample="leaf")

    class Inner(EmbeddedDocument):
        leaf = EmbeddedDocumentField(document_type=Leaf)
        tags = ListField(StringField(description="Tag"), description="Tags")

    class Root(Document):
        title = StringField(description="Title", required=True)
        inner = EmbeddedDocumentField(document_type=Inner)
        leaves = ListField(EmbeddedDocumentField(document_type=Leaf), description="Leaves")

    return Root


Root = make_tree()


class Listed(EmbeddedDocument):
    """Found in this module by the runtime step."""

    label = StringField()


class Orphan(EmbeddedDocument):
    """Declares no domain: dumping it without one must fail."""

    label = StringField()


FIELDS = {"Root": ["title", "inner", "leaves"], "Inner": ["leaf", "tags"], "Leaf": ["label"]}
HELD = {("Root", "inner"): "Inner", ("Inner", "leaf"): "Leaf"}


def check_class(cls, name):
    """`cls` is a class of the tree named `name`, holding the classes of the tree it should."""
    assert isinstance(cls, type) and cls.__name__ == name, cls
    fields = {key: value for key, value in vars(cls).items() if isinstance(value, BaseField)}
    assert list(fields) == FIELDS[name]
    for (owner, field_name), held in HELD.items():
        if owner == name:
            check_class(fields[field_name].document_type_class, held)
    if name == "Root":
        check_class(fields["leaves"].field.document_type_class, "Leaf")


def dump():
    dumped = DataModel.dump_models(Root, None, DOMAIN)
    assert list(dumped) == ["Leaf", "Inner", "Root"]
    for name, record in dumped.items():
        assert (record.domain_name, record.model_name) == (DOMAIN, name)
        assert [field.field_name for field in record.field_list] == FIELDS[name]


def upsert():
    assert DataModel.upsert_models(Root, None, DOMAIN) is None


def look_up():
    check_class(DataModel.get_class(DOMAIN, "Root"), "Root")


def look_up_in_module():
    assert DataModel.get_class(DOMAIN, "Listed", __name__, no_cache=True) is Listed


def rebuild_each():
    for name in FIELDS:
        check_class(DataModel.get_class(DOMAIN, name, no_cache=True), name)


def rebuild_tree():
    """Drops the held classes from the library, so the rebuild reaches their records too."""
    for name in ("Inner", "Leaf"):
        BaseModel._model_library.pop((DOMAIN, name), None)
    check_class(DataModel.get_class(DOMAIN, "Root", no_cache=True), "Root")


def load_class():
    record = DataModel.load(domain_name=DOMAIN, model_name="Inner")
    check_class(record.load_class(), "Inner")


def orphan():
    with pytest.raises(ValueError, match="^Domain Name is mandatory for dumping model Orphan$"):
        DataModel.dump_models(Orphan, None, "")


OPERATIONS = [
    dump, upsert, look_up, look_up_in_module, rebuild_each, rebuild_tree, load_class, orphan,
]


@pytest.fixture
def interleaved():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_share_the_library(library, store, interleaved):
    assert not hasattr(sys.modules[__name__], "Inner")
    # The stand-in engine is not thread-safe: its load iterates the collection that save writes
    # to. With every record stored once beforehand, later saves replace entries in place.
    DataModel.upsert_models(Root, None, DOMAIN)
    start = threading.Barrier(THREADS)
    failures = []
    done = [0] * THREADS

    def worker(index):
        start.wait()
        for i in range(ITERATIONS):
            operation = OPERATIONS[(index + i) % len(OPERATIONS)]
            try:
                operation()
            except BaseException:
                failures.append(f"thread {index}, {operation.__name__}:\n{traceback.format_exc()}")
                return
            done[index] += 1

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, "\n".join(failures)
    assert done == [ITERATIONS] * THREADS
    for name in FIELDS:
        check_class(DataModel.get_class(DOMAIN, name), name)
