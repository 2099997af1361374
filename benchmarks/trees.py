"""Generated class trees and timing helpers shared by the benchmark sections.

The trees' classes claim a module that is loaded but does not hold them, so each held class is
rebuilt from its stored record through the whole lookup chain.
"""
import contextlib
import gc
import sys
import time
import types

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, MetaDocument
from orna_fields import StringField
from orna_models.model import DataModel

DOMAIN = "bench"
MODULE = "orna_bench_models"
TREE_SIZES = (10, 100, 1000)


class KeyedEngine:
    """A store that finds a record by its key fields in one lookup, as a database index does."""

    collections = {}

    @classmethod
    def save(cls, collection, doc_id, data):
        stored = {"_id": doc_id, **data}
        cls.collections.setdefault(collection, {})[data["domain_name"], data["model_name"]] = stored

    @classmethod
    def load(cls, collection, criteria):
        if set(criteria) != {"domain_name", "model_name"}:
            raise NotImplementedError("the benchmark store loads by key only")
        key = criteria["domain_name"], criteria["model_name"]
        return cls.collections.get(collection, {}).get(key)

    @classmethod
    def clear(cls):
        cls.collections.clear()

    @classmethod
    @contextlib.contextmanager
    def transaction(cls):
        """Saves inside land together, or not at all when the block raises (the engine contract)."""
        saved = {name: dict(records) for name, records in cls.collections.items()}
        try:
            yield
        except BaseException:
            cls.collections = saved
            raise


class Catalogue(DataModel):
    _engine = KeyedEngine


def field_set(index, children, note="Note"):
    """Ten fields: six texts, two lists of texts, and two that hold the child classes."""
    fields = {
        "name": StringField(description="Name", required=True, sample="n"),
        "code": StringField(description="Code", default=f"c{index}"),
        "state": StringField(description="State", choices=["new", "open", "closed"]),
        "note": StringField(description=note),
        "owner": StringField(description="Owner", sample="ada"),
        "label": StringField(),
        "tags": ListField(StringField(description="Tag"), description="Tags"),
        "aliases": ListField(StringField(), description="Aliases", default=[]),
    }
    first, second = (children + [None, None])[:2]
    fields["child"] = (
        EmbeddedDocumentField(document_type=first, description="First child")
        if first else StringField(description="Spare")
    )
    fields["children"] = (
        ListField(EmbeddedDocumentField(document_type=second), description="More children")
        if second else ListField(StringField(description="Spare item"))
    )
    return fields


def make_tree(size, note="Note"):
    """`size` classes as a binary tree: class i holds classes 2i+1 and 2i+2; the root is stored.

    Trees made with another `note` have the same classes but for the description of that field.
    """
    # The module exists but holds none of the classes, so the runtime step always misses.
    sys.modules.setdefault(MODULE, types.ModuleType(MODULE))
    classes = [None] * size
    for index in reversed(range(size)):
        children = [classes[c] for c in (2 * index + 1, 2 * index + 2) if c < size]
        namespace = {"__module__": MODULE, **field_set(index, children, note)}
        base = Document if index == 0 else EmbeddedDocument
        classes[index] = MetaDocument(f"Model{size}x{index}", (base,), namespace)
    return classes


def forget(classes):
    """Takes the tree's classes out of the class library."""
    library = DataModel._model_library
    for cls in classes:
        library.pop((DOMAIN, cls.__name__), None)


def batch(action, setup, count):
    """Mean seconds of one `action()` over `count` runs, each after its own untimed `setup()`."""
    total = 0.0
    gc.collect()
    gc.disable()
    try:
        for _ in range(count):
            setup()
            start = time.perf_counter()
            action()
            total += time.perf_counter() - start
    finally:
        gc.enable()
    return total / count


def store_operations(catalogue, classes):
    """(action, setup) of the upsert and the rebuild of one tree through `catalogue`."""
    root = classes[0]
    rebuilt = {}

    def rebuild():
        rebuilt["class"] = catalogue.get_class(DOMAIN, root.__name__)

    def check():
        # A benchmark of a rebuild that did not happen would measure nothing.
        if rebuilt.get("class") is None or rebuilt["class"] is root:
            raise SystemExit(f"the rebuild of {root.__name__} through {catalogue.__name__} gave nothing")

    return {
        "upsert": (lambda: catalogue.upsert_models(root, None, DOMAIN), catalogue._engine.clear),
        "rebuild": (rebuild, lambda: forget(classes)),
    }, check
