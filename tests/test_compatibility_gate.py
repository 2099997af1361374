"""The gate: the level of each rule in each direction, the modes, and invariants over generated edits."""
import hypothesis.strategies as st
import pytest
from hypothesis import given, settings

from orna_models.catalogue.gate.compare import compare_models
from orna_models.catalogue.gate.registry import BREAKING, COMPATIBLE, DIRECTIONS, RULES
from orna_models.catalogue.gate.verdict import Compared, gate, judge, level
from orna_models.catalogue.model.canonical import canonical_text, sha256
from orna_models.catalogue.model.description import description
from orna_models.catalogue.model.modes import BACKWARD, FORWARD, MODES, REVIEW_SUFFIX


def model(fields, kind="stored", settings=None):
    """A canonical model object with string fields: {name: params}."""
    settings = {"collection_name": "things", **(settings or {})} if kind == "stored" else dict(settings or {})
    return {
        "name": "Thing", "domain": "d", "module": "app", "kind": kind, "parent": "orna_engine.Document",
        "settings": settings,
        "fields": [{"name": name, "class": params.pop("$class", "orna_fields.StringField"), "description": name,
                    "params": params} for name, params in ((n, dict(p)) for n, p in fields.items())],
    }


def versions(*models):
    """Compared entries numbered from 1, one a canonical model object."""
    return [Compared(number, sha256(canonical_text(item)), description(item))
            for number, item in enumerate(models, 1)]


def levels(old, new):
    found = compare_models(description(old), description(new))
    return {(item.rule, level(item, BACKWARD), level(item, FORWARD)) for item in found}


def test_every_rule_has_a_level_in_each_direction():
    # But the findings a run over a project makes beside its verdict, which fail nothing.
    assert set(RULES) - set(DIRECTIONS) == {"BASELINE_EDITED", "BASELINE_IN_CHECKOUT", "WAIVER_UNUSED"}


B, C = BREAKING, COMPATIBLE
PLAIN_MODES = [mode for mode in MODES if not mode.endswith(REVIEW_SUFFIX)]


@pytest.mark.parametrize("old, new, expected", [
    pytest.param({}, {"f": {}}, ("FIELD_ADDED", C, C), id="optional field added"),
    pytest.param({}, {"f": {"required": True}}, ("FIELD_ADDED_REQUIRED", B, C), id="required field added"),
    pytest.param({"f": {}}, {}, ("FIELD_REMOVED", B, C), id="optional field removed"),
    pytest.param({"f": {"required": True}}, {}, ("FIELD_REMOVED", B, B), id="required field removed"),
    pytest.param({"f": {"required": True, "default": "x"}}, {}, ("FIELD_REMOVED", B, C),
                 id="required field with a default removed"),
    pytest.param({"f": {}}, {"f": {"required": True}}, ("FIELD_NOW_REQUIRED", B, C), id="now required"),
    pytest.param({"f": {"required": True}}, {"f": {}}, ("FIELD_NO_LONGER_REQUIRED", C, B), id="no longer required"),
    pytest.param({"f": {"required": 1}}, {"f": {"required": False}}, ("FIELD_NO_LONGER_REQUIRED", C, B),
                 id="no longer required, as other values"),
    pytest.param({"f": {"required": True, "default": "x"}}, {"f": {"default": "x"}}, ("FIELD_CHANGED", C, C),
                 id="no longer required, with a default to fall back on"),
    pytest.param({"f": {"choices": ["a", "b"]}}, {"f": {"choices": ["a"]}}, ("FIELD_CHOICES_NARROWED", B, C),
                 id="choices narrowed"),
    pytest.param({"f": {"choices": ["a"]}}, {"f": {"choices": ["a", "b"]}}, ("FIELD_CHOICES_WIDENED", C, B),
                 id="choices widened"),
    pytest.param({"f": {}}, {"f": {"$class": "orna_fields.IntField"}}, ("FIELD_CLASS_CHANGED", B, B),
                 id="field class changed"),
    pytest.param({"f": {"default": "x"}}, {"f": {"default": "y"}}, ("FIELD_CHANGED", C, C), id="default changed"),
    pytest.param({"f": {}, "g": {}}, {"g": {}, "f": {}}, ("FIELD_MOVED", C, C), id="fields moved"),
])
def test_rule_levels_by_direction(old, new, expected):
    assert levels(model(old), model(new)) == {expected}


def test_model_rules_break_both_ways_where_stored_documents_move():
    found = levels(model({}), model({}, settings={"collection_name": "other", "key_fields": ["f"]}))
    assert found == {("MODEL_COLLECTION_CHANGED", B, B), ("MODEL_KEY_CHANGED", B, B)}
    assert levels(model({}), model({}, kind="embedded")) == {("MODEL_KIND_CHANGED", B, B)}


# Three versions, each accepted against the one before, where only the transitive check sees that
# the third breaks the first.
BACKWARD_HISTORY = [model({}), model({"f": {"required": True, "default": "x"}}), model({"f": {"required": True}})]
FORWARD_HISTORY = [model({"f": {"required": True}}), model({"f": {"required": True, "default": "x"}}), model({})]


@pytest.mark.parametrize("history, refused_by", [
    pytest.param(BACKWARD_HISTORY, {"backward-transitive", "full-transitive"}, id="a default dropped"),
    pytest.param(FORWARD_HISTORY, {"backward", "backward-transitive", "forward-transitive", "full",
                                   "full-transitive"}, id="a required field dropped after gaining a default"),
])
def test_modes_on_a_three_version_history(history, refused_by):
    *earlier, candidate = versions(*history)
    refused = {mode for mode in PLAIN_MODES if judge(candidate.description, earlier, mode).offences}
    assert refused == refused_by


def test_offences_name_the_version_they_conflict_with_and_distinct_fingerprints_are_compared_once():
    a, b = model({}), model({"f": {"required": True, "default": "x"}})
    lineage = versions(a, b, a, b, a)
    verdict = judge(description(model({"f": {"required": True}})), lineage, "backward-transitive")
    # The fingerprint of `a` stands once, under its latest number; `b` likewise.
    assert verdict.compared == [4, 5]
    assert [(item.change.rule, item.versions, item.directions) for item in verdict.offences] == [
        ("FIELD_ADDED_REQUIRED", (5,), ("backward",))]


def test_gate_without_history_accepts_and_uses_the_default_mode():
    candidate = description(model({"f": {"required": True}}))
    verdict, = gate([candidate], {}, {})
    assert verdict.accepted and verdict.mode == "backward-transitive" and verdict.compared == []


# Generated edits: fields with a class, whether required, a default, choices.
_PARAMS = st.fixed_dictionaries({}, optional={
    "required": st.booleans(), "default": st.sampled_from(["x", "y"]),
    "choices": st.lists(st.sampled_from("abc"), unique=True, min_size=1, max_size=3),
    "$class": st.sampled_from(["orna_fields.StringField", "orna_fields.IntField"]),
    "max_length": st.sampled_from([3, 5]),
})
_MODELS = st.dictionaries(st.sampled_from(["f", "g", "h"]), _PARAMS, max_size=3).map(model)


def _offences(verdict):
    return {(item.change.rule, item.change.field, version) for item in verdict.offences for version in item.versions}


@settings(max_examples=200, deadline=None)
@given(history=st.lists(_MODELS, min_size=1, max_size=4), candidate=_MODELS)
def test_gate_invariants(history, candidate):
    lineage = versions(*history)
    new = description(candidate)
    verdicts = {mode: judge(new, lineage, mode) for mode in MODES}
    assert not verdicts["none"].offences
    for plain in ("backward", "forward", "full"):
        # A transitive check finds at least what the check against the latest finds.
        assert _offences(verdicts[plain]) <= _offences(verdicts[f"{plain}-transitive"])
    for suffix in ("", "-transitive"):
        assert _offences(verdicts[f"full{suffix}"]) == (
            _offences(verdicts[f"backward{suffix}"]) | _offences(verdicts[f"forward{suffix}"]))
    for mode in PLAIN_MODES:
        if mode + REVIEW_SUFFIX in MODES:
            # Told to refuse what is to review, a mode refuses that on top of what it refused.
            extra = _offences(verdicts[mode + REVIEW_SUFFIX]) - _offences(verdicts[mode])
            assert all(rule == "FIELD_PARAMETER_CHANGED" for rule, _, _ in extra)
            assert _offences(verdicts[mode]) <= _offences(verdicts[mode + REVIEW_SUFFIX])
    # A candidate equal to a version it is compared with conflicts with no version of that content.
    same = {item.number for item in lineage if item.fingerprint == new.fingerprint}
    assert not any(set(item.versions) & same for item in verdicts["full-transitive"].offences)
