"""The gate's verdicts over generated histories and modes, through `publish` in Python on the
in-memory engine: every offence is refused by a direction its mode guards, at the level it has
there; a dry run is refused exactly when an offence exists; and it refuses exactly what comparing
the candidate with each version the mode names finds."""
import uuid

import hypothesis.strategies as st
from hypothesis import given, settings

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, MetaDocument, RamEngine
from orna_fields import BooleanField, StringField
from orna_models.catalogue import Catalogue, publish, versions
from orna_models.catalogue.gate.compare import compare_models
from orna_models.catalogue.gate.registry import BREAKING, REVIEW
from orna_models.catalogue.gate.verdict import breaks, level
from orna_models.catalogue.model.description import description
from orna_models.catalogue.model.live import live_tree
from orna_models.catalogue.model.modes import MODES, REVIEW_SUFFIX
from orna_models.catalogue.store.history import Store
from orna_models.model import DataModel


class RamCatalogue(DataModel):
    _engine = RamEngine


CATALOGUE = Catalogue("memory", RamCatalogue)

_PARAMS = st.fixed_dictionaries({}, optional={
    "required": st.booleans(), "default": st.sampled_from(["x", "y"]),
    "choices": st.lists(st.sampled_from("xyz"), unique=True, max_size=3),
    "max_length": st.sampled_from([3, 5]), "description": st.sampled_from(["a", "b"]),
})
_ITEM_PARAMS = st.fixed_dictionaries({}, optional={
    "choices": st.lists(st.sampled_from("xyz"), unique=True, min_size=1, max_size=3),
    "required": st.booleans(), "max_length": st.sampled_from([3, 5]),
})
_FIELD = st.one_of(
    st.tuples(st.sampled_from(["string", "boolean"]), _PARAMS, st.none()),
    st.tuples(st.just("list"), _PARAMS.map(lambda p: {k: v for k, v in p.items() if k != "choices"}), _ITEM_PARAMS),
)
_STATE = st.fixed_dictionaries({
    "fields": st.dictionaries(st.sampled_from(["f", "g", "h"]), _FIELD, max_size=3),
    "address": st.dictionaries(st.sampled_from(["city", "zip"]), _PARAMS, max_size=2),
})


def thing(state):
    """A stored class Thing with the state's fields, holding an embedded Address with its own."""
    address = MetaDocument("Address", (EmbeddedDocument,), {
        "__module__": "generated_app", **{name: StringField(**params) for name, params in state["address"].items()}})
    namespace = {"__module__": "generated_app", "_key_fields": ["name"], "address": EmbeddedDocumentField(address)}
    for name, (kind, params, item) in state["fields"].items():
        if kind == "list":
            namespace[name] = ListField(StringField(**item), **params)
        else:
            namespace[name] = (StringField if kind == "string" else BooleanField)(**params)
    return MetaDocument("Thing", (Document,), namespace)


@settings(max_examples=60, deadline=None)
@given(history=st.lists(_STATE, min_size=1, max_size=4), candidate=_STATE, mode=st.sampled_from(list(MODES)))
def test_a_dry_run_refuses_exactly_what_the_versions_of_its_mode_find(history, candidate, mode):
    domain = f"v{uuid.uuid4().hex[:10]}"
    Store(CATALOGUE).set_mode(domain, None, mode)
    for state in history:
        publish(thing(state), CATALOGUE, domain, allow_breaking="generated", new=True)
    cls = thing(candidate)
    report = publish(cls, CATALOGUE, domain, dry_run=True)
    assert report.refused == bool(report.offences) == (report.status == "refused")
    directions, _, refuses_review = MODES[mode]
    live = {model.name: model for model in live_tree(cls, domain)}
    for outcome in report.models:
        found = {item.number: item for item in versions(CATALOGUE, domain, outcome.name)}
        expected = set()
        for number in outcome.compared:
            # The pairwise comparison is the oracle: the gate must refuse exactly what it finds.
            for change in compare_models(description(found[number].model), live[outcome.name]):
                if breaks(change, mode):
                    expected.add((change.rule, change.field, change.message, number))
        refused = {(o.change.rule, o.change.field, o.change.message, number)
                   for o in outcome.offences for number in o.versions}
        assert refused == expected
        for offence in outcome.offences:
            assert offence.directions and set(offence.directions) <= set(directions)
            levels = {level(offence.change, direction) for direction in offence.directions}
            assert levels <= ({BREAKING, REVIEW} if refuses_review else {BREAKING})
            assert offence.as_json()["level"] == (BREAKING if BREAKING in levels else REVIEW)
            assert offence.mode == mode and set(offence.versions) <= set(outcome.compared)
        # One row per change.
        rows = [(o.change.rule, o.change.field, o.change.message, repr(o.change.old)) for o in outcome.offences]
        assert len(rows) == len(set(rows))
    if not mode.endswith(REVIEW_SUFFIX) and mode + REVIEW_SUFFIX in MODES:
        # Told to refuse what is to review, a mode refuses at least what it refused before.
        Store(CATALOGUE).set_mode(domain, None, mode + REVIEW_SUFFIX)
        stricter = publish(cls, CATALOGUE, domain, dry_run=True)
        assert {o.change.message for o in report.offences} <= {o.change.message for o in stricter.offences}
