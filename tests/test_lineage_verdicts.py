"""Over generated histories of distinct contents: the gate's verdict on a candidate, reached through
the comparisons it shares across the lineage, is the verdict of comparing it with each version in
full: the same offences, rules and versions named, in the same order.
"""
from hypothesis import given, settings
from hypothesis import strategies as st

from orna_models.catalogue.canonical import canonical_text
from orna_models.catalogue.compatibility import MODES, Compared, gate, judge
from orna_models.catalogue.history import description
from orna_models.catalogue.lineage import Comparer
from orna_models.catalogue.rules import compare_models

FIELD_CLASSES = ("orna_fields.StringField", "orna_fields.BooleanField", "orna_engine.ListField",
                 "orna_engine.EmbeddedDocumentField")

params = st.fixed_dictionaries({}, optional={
    "required": st.booleans(),
    "default": st.sampled_from([None, "v", ""]),
    "choices": st.lists(st.sampled_from(["p", "q", "r"]), max_size=3, unique=True),
    "document_type": st.fixed_dictionaries({"module": st.sampled_from(["m", "n"]),
                                            "class": st.sampled_from(["A", "B"])}),
})
item_class = st.fixed_dictionaries({"module": st.just("orna_fields"),
                                    "class": st.sampled_from(["StringField", "BooleanField"])})


@st.composite
def field_entries(draw):
    entry = {"name": draw(st.sampled_from("abcd")), "class": draw(st.sampled_from(FIELD_CLASSES)),
             "description": draw(st.sampled_from(["", "x", "y"])), "params": draw(params)}
    if draw(st.booleans()):
        entry["list_params"] = {**draw(params), "field_class": draw(item_class)}
    return entry


models = st.fixed_dictionaries({
    "domain": st.just("d"), "name": st.just("M"),
    "module": st.sampled_from(["app", "other"]),
    "kind": st.sampled_from(["document", "embedded"]),
    "parent": st.sampled_from(["orna_engine.Document", "orna_engine.EmbeddedDocument", "app.Base"]),
    "settings": st.fixed_dictionaries({}, optional={
        "collection_name": st.sampled_from(["m", "n"]),
        "key_fields": st.lists(st.sampled_from("ab"), max_size=2),
        "visibility": st.sampled_from(["public", "protected"]),
    }),
    # Names may repeat: a field stored twice under one name is compared as the rules compare it.
    "fields": st.lists(field_entries(), max_size=5),
})

# Versions of distinct contents, mostly sharing their parts: each is an edit of an earlier one.
histories = st.lists(models, min_size=1, max_size=12, unique_by=canonical_text)


def lineage_of(history):
    described = [description(model) for model in history]
    return [Compared(number, model.fingerprint, model) for number, model in enumerate(described, start=1)]


def verdict_rows(verdict):
    return verdict.compared, [(item.change, item.versions, item.directions) for item in verdict.offences]


@settings(max_examples=100, deadline=None)
@given(histories, models, st.sampled_from(sorted(MODES)))
def test_the_shared_comparisons_give_the_pairwise_verdict(history, candidate, mode):
    lineage = lineage_of(history)
    new = description(candidate)
    pairwise = judge(new, lineage, mode, compare_models)
    assert verdict_rows(judge(new, lineage, mode, Comparer(new))) == verdict_rows(pairwise)
    assert verdict_rows(gate([new], {new.key: lineage}, {new.key: mode})[0]) == verdict_rows(pairwise)


@settings(max_examples=60, deadline=None)
@given(histories, models)
def test_each_version_gets_the_changes_of_its_own_comparison(history, candidate):
    new = description(candidate)
    comparer = Comparer(new)
    for version in lineage_of(history):
        assert comparer(version.description, new) == compare_models(version.description, new)
