"""The operations copy only what a change reaches: the engine's document is never changed, whatever
part of it the new document shares, and a second pass over the new document changes nothing."""
import copy

from hypothesis import given, settings, strategies as st

from orna_models.catalogue.gate.migration_ops import apply_operations

ITEMS = [["items", True]]
ADDRESS = [["address", False]]
NESTED = [["customer", False], ["addresses", True]]

# Plans of several operations at once, so that later ones change what earlier ones copied, and
# what they left shared.
PLANS = {
    "drop and fill at the root and in a list": [
        {"kind": "drop", "field": "note", "path": []},
        {"kind": "fill", "field": "size", "path": ITEMS, "value": "M"},
    ],
    "a map on a list's items, then a fill beside it": [
        {"kind": "map", "field": "tags", "path": ITEMS, "map": [["old", "new"]], "allowed": None, "on_items": True},
        {"kind": "fill", "field": "sku", "path": ITEMS, "value": "none"},
    ],
    "a rename and a conversion in an embedded document": [
        {"kind": "rename", "field": "zip", "to": "postcode", "path": ADDRESS},
        {"kind": "convert", "field": "number", "path": ADDRESS, "conversion": "number_from_text", "on_items": False},
    ],
    "a map of a value, a conversion to a list, deep in lists": [
        {"kind": "map", "field": "city", "path": NESTED, "map": [["Lyon", "LYON"]], "allowed": None,
         "on_items": False},
        {"kind": "convert", "field": "lines", "path": NESTED, "conversion": "list_of_one", "on_items": False},
    ],
}

texts = st.sampled_from(["old", "new", "Lyon", "12", "x", "M"])
scalars = st.one_of(st.none(), texts, st.integers(-3, 3))
tags = st.lists(st.one_of(st.none(), texts), max_size=3)
item = st.fixed_dictionaries({}, optional={"sku": scalars, "size": scalars, "tags": tags})
address = st.fixed_dictionaries({}, optional={"zip": scalars, "postcode": scalars, "number": scalars,
                                              "city": scalars, "lines": st.one_of(texts, st.lists(texts, max_size=2))})
documents = st.fixed_dictionaries({"_id": st.just("d1")}, optional={
    "note": scalars, "items": st.lists(st.one_of(st.none(), item), max_size=3), "address": address,
    "customer": st.fixed_dictionaries({}, optional={"addresses": st.lists(address, max_size=3)})})


@settings(max_examples=300, deadline=None)
@given(document=documents, plan=st.sampled_from(sorted(PLANS)))
def test_the_engines_document_is_never_changed_and_a_second_pass_changes_nothing(document, plan):
    operations = PLANS[plan]
    before = copy.deepcopy(document)
    outcome = apply_operations(operations, document)
    assert document == before
    if outcome.failure is None:
        # The same operations on a copy of its own give the same document: sharing changed nothing.
        assert apply_operations(operations, copy.deepcopy(document)).document == outcome.document
        again = apply_operations(operations, outcome.document)
        assert again.changed == [] and again.document is outcome.document
    else:
        assert outcome.document is document and outcome.changed == []
