"""Rebuilding a stored tree costs a bounded number of engine calls, whatever its size.

The records of a tree are read a level at a time, through the engine's batch read, where the
record class loads through the engine's own `load`; everything the lookup chain does and gives
stays as it was, down to the order in which classes enter the library.
"""
import collections
import sys
import types

import pytest

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, MetaDocument, PostgresEngine, SqliteEngine
from orna_fields import StringField
from orna_models.model import DataModel

DOMAIN = "ahead"
MODULE = "orna_test_read_ahead"  # loaded, but holding none of the classes: the runtime step misses


def counting(engine):
    """`engine` with a tally of its read calls by name."""
    calls = collections.Counter()

    def counted(name):
        original = getattr(engine, name)

        def call(cls, *args):
            calls[name] += 1
            return original(*args)

        return classmethod(call)

    names = [name for name in ("load", "load_many", "find") if hasattr(engine, name)]
    counted_engine = type(engine.__name__, (engine,), {name: counted(name) for name in names})
    return counted_engine, calls


def three_level_tree(size, prefix, note="Name"):
    """`size` classes three levels deep: the root holds the first half, each of which holds one of the
    rest; `note` describes a field of each class of the middle level."""
    sys.modules.setdefault(MODULE, types.ModuleType(MODULE))
    middle = size // 2
    leaves = [MetaDocument(f"{prefix}Leaf{i}", (EmbeddedDocument,), {"__module__": MODULE, "text": StringField()})
              for i in range(size - 1 - middle)]
    middles = []
    for i in range(middle):
        namespace = {"__module__": MODULE, "name": StringField(description=note)}
        if i < len(leaves):
            namespace["leaf"] = EmbeddedDocumentField(document_type=leaves[i], description="Leaf")
        middles.append(MetaDocument(f"{prefix}Mid{i}", (EmbeddedDocument,), namespace))
    root_namespace = {"__module__": MODULE, **{f"m{i}": EmbeddedDocumentField(document_type=cls)
                                                for i, cls in enumerate(middles)}}
    root = MetaDocument(f"{prefix}Root", (Document,), root_namespace)
    return root, [root, *middles, *leaves]


@pytest.fixture(params=["sqlite", "postgres"])
def bound_engine(request, tmp_path):
    if request.param == "sqlite":
        return SqliteEngine.at(str(tmp_path / "catalogue.db"))
    engine = PostgresEngine.at(request.getfixturevalue("postgres_dsn"))
    engine.clear()
    return engine


def rebuild_counts(engine, size, library):
    counted, calls = counting(engine)
    catalogue = type("Catalogue", (DataModel,), {"_engine": counted})
    root, classes = three_level_tree(size, f"T{size}")
    with counted.transaction():
        catalogue.upsert_models(root, None, DOMAIN)
    for cls in classes:
        library.pop((DOMAIN, cls.__name__), None)
    calls.clear()
    rebuilt = catalogue.get_class(DOMAIN, root.__name__)
    assert rebuilt is not None and rebuilt is not root
    assert all((DOMAIN, cls.__name__) in library for cls in classes)
    return dict(calls)


def test_a_rebuild_costs_the_same_engine_calls_for_10_100_and_1000_classes(bound_engine, library):
    counts = [rebuild_counts(bound_engine, size, library) for size in (10, 100, 1000)]
    # One load of the root, then one batch a level below it: two levels hold classes.
    assert counts == [{"load": 1, "load_many": 2}] * 3


class Recorded(DataModel):
    """Loads its records through an override, which the rebuild must keep calling."""

    loaded = []

    @classmethod
    def load(cls, **criteria):
        cls.loaded.append(criteria["model_name"])
        return super().load(**criteria)


def test_a_subclass_that_replaces_load_sees_every_load(tmp_path, library):
    engine, calls = counting(SqliteEngine.at(str(tmp_path / "catalogue.db")))
    Recorded._engine = engine
    root, classes = three_level_tree(10, "Rec")
    Recorded.upsert_models(root, None, DOMAIN)
    calls.clear()
    Recorded.loaded = []
    assert Recorded.get_class(DOMAIN, root.__name__) is not None
    assert sorted(Recorded.loaded) == sorted(cls.__name__ for cls in classes)
    assert calls == {"load": len(classes)}


def without_batch(engine):
    """`engine` as one that has no batch read."""
    namespace = {name: getattr(engine, name) for name in ("save", "load", "find", "clear", "transaction")}
    return type("Plain", (), namespace)


def library_order_after_rebuild(engine, library, prefix):
    catalogue = type("Catalogue", (DataModel,), {"_engine": engine})
    root, classes = three_level_tree(12, prefix)
    # A class in the library is served from there, read ahead or not.
    library[(DOMAIN, classes[3].__name__)] = classes[3]
    catalogue.upsert_models(root, None, DOMAIN)
    for cls in classes:
        if cls is not classes[3]:
            library.pop((DOMAIN, cls.__name__), None)
    before = list(library)
    rebuilt = catalogue.get_class(DOMAIN, root.__name__)
    added = [key[1].removeprefix(prefix) for key in library if key not in before]
    held = [field.document_type_class.__name__.removeprefix(prefix) for field in rebuilt._fields.values()]
    return added, held


def test_read_ahead_changes_neither_the_classes_nor_their_order_in_the_library(tmp_path, library):
    batched = library_order_after_rebuild(SqliteEngine.at(str(tmp_path / "a.db")), library, "A")
    plain = library_order_after_rebuild(without_batch(SqliteEngine.at(str(tmp_path / "b.db"))), library, "B")
    assert batched == plain
    added, held = batched
    assert added[-1] == "Root" and "Mid2" not in added and "Leaf2" not in added and len(held) == 6


def tool_counts(tmp_path, size, library):
    from orna_models.catalogue import StoredRecords, check, publish, verify
    from orna_models.catalogue.store.access import Catalogue
    from orna_models.catalogue.store.history import tree_at

    engine, calls = counting(SqliteEngine.at(str(tmp_path / f"tools{size}.db")))
    record_class = type("Catalogue", (DataModel,), {"_engine": engine})
    catalogue = Catalogue("a counted file", record_class)
    root, classes = three_level_tree(size, f"Tool{size}")
    with engine.transaction():
        record_class.upsert_models(root, None, DOMAIN)
    counts = {}
    changed, again = (three_level_tree(size, f"Tool{size}", note)[0] for note in ("Named", "Called"))
    for name, run in [("check", lambda: check(root, catalogue, DOMAIN)),
                      ("tree", lambda: StoredRecords(catalogue).tree(DOMAIN, root.__name__)),
                      ("verify", lambda: verify(catalogue, DOMAIN, root.__name__)),
                      ("first publish", lambda: publish(root, catalogue, DOMAIN)),
                      ("publish", lambda: publish(changed, catalogue, DOMAIN)),
                      ("dry-run", lambda: publish(again, catalogue, DOMAIN, dry_run=True)),
                      ("a published tree", lambda: tree_at(catalogue, DOMAIN, root.__name__, 1))]:
        calls.clear()
        run()
        counts[name] = dict(calls)
    assert counts["tree"] == {"load": 1, "load_many": 2}
    # The migration verifications of the tree, heads, modes and, the domain having history, its
    # retirements; then the records, the few versions that tell the histories sound and
    # (publishing) the numbers to write.
    assert counts["publish"] == {"find": 4, "load_many": 3}
    # The tree's versions a level at a time, then the heads of their models and the few versions
    # that tell their histories sound.
    assert counts["a published tree"] == {"load": 1, "load_many": 3, "find": 1}
    return counts


def test_the_catalogue_tools_read_a_tree_in_the_same_calls_whatever_its_size(tmp_path, library):
    assert tool_counts(tmp_path, 10, library) == tool_counts(tmp_path, 100, library)
