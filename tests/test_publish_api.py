"""publish in Python on the in-memory engine: history invariants over generated edits, rebuilds that
touch nothing, and an engine without transactions."""
import uuid

import hypothesis.strategies as st
import pytest
from hypothesis import given, settings

from orna_engine import Document, MetaDocument, RamEngine
from orna_fields import BooleanField, StringField
from orna_models.catalogue import (Catalogue, CatalogueError, changes_between, publish, rebuild_version, restore,
                                   versions)
from orna_models.catalogue.model.modes import MODES
from orna_models.catalogue.store.history import Store, replay
from orna_models.catalogue.store.records import StoredRecords
from orna_models.model import DataModel


class RamCatalogue(DataModel):
    _engine = RamEngine


CATALOGUE = Catalogue("memory", RamCatalogue)


def thing(fields):
    """A stored document class Thing with the given fields: {name: (field class, params)}."""
    namespace = {"__module__": "generated_app", "_key_fields": ["name"]}
    namespace.update({name: kind(**params) for name, (kind, params) in fields.items()})
    return MetaDocument("Thing", (Document,), namespace)


_FIELD = st.tuples(
    st.sampled_from([StringField, BooleanField]),
    st.fixed_dictionaries({}, optional={"required": st.booleans(), "description": st.sampled_from(["a", "b"]),
                                        "choices": st.lists(st.sampled_from("xyz"), unique=True, min_size=1)}),
)
_STATES = st.lists(st.dictionaries(st.sampled_from(["f", "g", "h"]), _FIELD, max_size=3), min_size=1, max_size=5)


@settings(max_examples=40, deadline=None)
@given(states=_STATES, mode=st.sampled_from(list(MODES)), waive=st.lists(st.booleans(), min_size=5, max_size=5))
def test_history_invariants_over_generated_publishes(states, mode, waive):
    domain = f"g{uuid.uuid4().hex[:10]}"
    Store(CATALOGUE).set_mode(domain, None, mode)
    for state, allow in zip(states, waive):
        before = versions(CATALOGUE, domain, "Thing")
        stored_before = StoredRecords(CATALOGUE).get(domain, "Thing")
        report = publish(thing(state), CATALOGUE, domain, allow_breaking="generated" if allow else None, new=True)
        after = versions(CATALOGUE, domain, "Thing")
        stored = StoredRecords(CATALOGUE).get(domain, "Thing")
        if report.refused:
            assert after == before and stored == stored_before
            continue
        assert stored.fingerprint == after[-1].fingerprint
        assert [v.number for v in after] == list(range(1, len(after) + 1))
        assert len(after) - len(before) == (0 if before and before[-1].fingerprint == stored.fingerprint else 1)
        # Publishing the same content again adds nothing.
        again = publish(thing(state), CATALOGUE, domain)
        assert again.status == "unchanged" and versions(CATALOGUE, domain, "Thing") == after
    # Every accepted version is compatible under the mode with its lineage before it.
    assert replay(versions(CATALOGUE, domain, "Thing"), mode) == []


def test_rebuild_and_restore_touch_only_what_they_should(library):
    domain = f"r{uuid.uuid4().hex[:10]}"
    publish(thing({"f": (StringField, {})}), CATALOGUE, domain, new=True)
    publish(thing({"f": (StringField, {}), "g": (StringField, {})}), CATALOGUE, domain)
    first, second = versions(CATALOGUE, domain, "Thing")
    assert [c.rule for c in changes_between(first, second)] == ["FIELD_ADDED"]
    store_before = {name: dict(docs) for name, docs in RamEngine._collections.items()}
    library_before = dict(library)
    old = rebuild_version(CATALOGUE, domain, "Thing", 1)
    assert list(old._fields) == ["f"]
    assert {name: dict(docs) for name, docs in RamEngine._collections.items()} == store_before
    assert dict(library) == library_before
    report = restore(CATALOGUE, domain, "Thing", 1, allow_breaking="g was a mistake")
    assert report.status == "published" and report.restores == 1
    third = versions(CATALOGUE, domain, "Thing")[-1]
    assert (third.number, third.restores, third.fingerprint, third.waived) == (3, 1, first.fingerprint,
                                                                               ["FIELD_REMOVED"])


class Plain:
    """An engine with the contract's reads and writes but no transaction."""

    documents = {}

    @classmethod
    def save(cls, collection, doc_id, data):
        cls.documents[collection, doc_id] = {"_id": doc_id, **data}

    @classmethod
    def load(cls, collection, criteria):
        return next(iter(cls.find(collection, criteria)), None)

    @classmethod
    def find(cls, collection, criteria):
        return [d for (c, _), d in cls.documents.items() if c == collection
                and all(k in d and d[k] == v for k, v in criteria.items())]


def test_an_engine_without_transactions_refuses_to_publish():
    class PlainCatalogue(DataModel):
        _engine = Plain

    with pytest.raises(CatalogueError, match="the engine Plain of plain has no transactions"):
        publish(thing({"f": (StringField, {})}), Catalogue("plain", PlainCatalogue), "p", new=True)
    assert Plain.documents == {}
    # A dry run needs no transaction: it stores nothing.
    assert publish(thing({"f": (StringField, {})}), Catalogue("plain", PlainCatalogue), "p",
                   dry_run=True, new=True).status == "published"
