"""The gate's rules at their edges: each rule's level in each direction under every mode, changes
to review, a list's item field, held classes judged by what they are, and refusals a person can
act on (one row per change, the versions it conflicts with, a hint)."""
import json

import pytest

from conftest import run_orna, store_tree
from orna_models.catalogue.gate.compare import compare_models, judge_held
from orna_models.catalogue.gate.verdict import Compared, judge
from orna_models.catalogue.model.canonical import canonical_text, sha256
from orna_models.catalogue.model.description import description
from orna_models.catalogue.model.modes import BACKWARD, FORWARD, MODES

STRING, INT, LIST, EMBEDDED = ("orna_fields.StringField", "orna_fields.IntField", "orna_engine.ListField",
                               "orna_engine.EmbeddedDocumentField")


def field(name, params=None, cls=STRING, item=None, item_params=None):
    """A canonical field entry; with `item`, a list field of items of that class."""
    entry = {"name": name, "class": cls, "description": name, "params": dict(params or {})}
    if item is not None:
        module, _, name_ = item.rpartition(".")
        entry = {**entry, "class": LIST, "params": dict(item_params or {}),
                 "list_params": {"field_class": {"module": module, "class": name_}, **(params or {})}}
    return entry


def model(*fields, name="Thing", kind="stored", module="app", settings=None):
    settings = {"collection_name": "things", **(settings or {})} if kind == "stored" else dict(settings or {})
    parent = "orna_engine.Document" if kind == "stored" else "orna_engine.EmbeddedDocument"
    return {"name": name, "domain": "d", "module": module, "kind": kind, "parent": parent, "settings": settings,
            "fields": list(fields)}


def compared(number, item, held=None):
    return Compared(number, sha256(canonical_text(item)), description(item), held)


def holding(cls, module="app", name="Address", **params):
    return field("address", {"document_type": {"class": name, "module": module}, **params}, cls=cls)


B, R, C = "breaking", "review", "compatible"

# (old model, new model, the one rule found, its level backward, forward). Written out here, not
# read from the gate's tables, so that a changed table is a failed test.
RULE_CASES = {
    "optional field added": (model(), model(field("f")), "FIELD_ADDED", C, C),
    "required field added": (model(), model(field("f", {"required": True})), "FIELD_ADDED_REQUIRED", B, C),
    "required field with a default added": (
        model(), model(field("f", {"required": True, "default": "x"})), "FIELD_ADDED", C, C),
    "optional field removed": (model(field("f")), model(), "FIELD_REMOVED", B, C),
    "required field removed": (model(field("f", {"required": True})), model(), "FIELD_REMOVED", B, B),
    "field class changed": (model(field("f")), model(field("f", cls=INT)), "FIELD_CLASS_CHANGED", B, B),
    "item class changed": (model(field("f", item=STRING)), model(field("f", item=INT)), "FIELD_ITEM_CHANGED", B, B),
    "now required": (model(field("f")), model(field("f", {"required": True})), "FIELD_NOW_REQUIRED", B, C),
    # A default reads every old document, as it does for a new required field.
    "now required, with a default": (
        model(field("f", {"default": "x"})), model(field("f", {"default": "x", "required": True})),
        "FIELD_CHANGED", C, C),
    "now required, gaining a default": (
        model(field("f")), model(field("f", {"default": "x", "required": True})), "FIELD_CHANGED", C, C),
    "no longer required": (model(field("f", {"required": True})), model(field("f")), "FIELD_NO_LONGER_REQUIRED", C, B),
    "choices narrowed": (
        model(field("f", {"choices": ["a", "b"]})), model(field("f", {"choices": ["a"]})), "FIELD_CHOICES_NARROWED", B, C),
    "choices widened": (
        model(field("f", {"choices": ["a"]})), model(field("f", {"choices": ["a", "b"]})), "FIELD_CHOICES_WIDENED", C, B),
    # No choices admit every value: removing them all widens, adding some where there were none narrows.
    "every choice removed": (model(field("f", {"choices": ["a"]})), model(field("f")), "FIELD_CHOICES_WIDENED", C, B),
    "choices where there were none": (
        model(field("f")), model(field("f", {"choices": ["a"]})), "FIELD_CHOICES_NARROWED", B, C),
    "default changed": (model(field("f", {"default": "x"})), model(field("f", {"default": "y"})), "FIELD_CHANGED", C, C),
    "sample added": (model(field("f")), model(field("f", {"sample": "x"})), "FIELD_CHANGED", C, C),
    # Parameters no rule judges: a person decides.
    "max_length changed": (
        model(field("f", {"max_length": 10})), model(field("f", {"max_length": 5})), "FIELD_PARAMETER_CHANGED", R, R),
    "unique added": (model(field("f")), model(field("f", {"unique": True})), "FIELD_PARAMETER_CHANGED", R, R),
    "db_field changed": (
        model(field("f", {"db_field": "f"})), model(field("f", {"db_field": "g"})), "FIELD_PARAMETER_CHANGED", R, R),
    "regex removed": (model(field("f", {"regex": "^a"})), model(field("f")), "FIELD_PARAMETER_CHANGED", R, R),
    # A list's item field gets the rules of a field.
    "item choices narrowed": (
        model(field("f", item=STRING, item_params={"choices": ["a", "b"]})),
        model(field("f", item=STRING, item_params={"choices": ["a"]})), "FIELD_CHOICES_NARROWED", B, C),
    "item choices widened": (
        model(field("f", item=STRING, item_params={"choices": ["a"]})),
        model(field("f", item=STRING, item_params={"choices": ["a", "b"]})), "FIELD_CHOICES_WIDENED", C, B),
    "item now required": (
        model(field("f", item=STRING)), model(field("f", item=STRING, item_params={"required": True})),
        "FIELD_NOW_REQUIRED", B, C),
    "item max_length changed": (
        model(field("f", item=STRING, item_params={"max_length": 3})),
        model(field("f", item=STRING, item_params={"max_length": 4})), "FIELD_PARAMETER_CHANGED", R, R),
    "list now required": (
        model(field("f", item=STRING)), model(field("f", {"required": True}, item=STRING)), "FIELD_NOW_REQUIRED", B, C),
    "fields moved": (model(field("f"), field("g")), model(field("g"), field("f")), "FIELD_MOVED", C, C),
    "collection changed": (model(), model(settings={"collection_name": "other"}), "MODEL_COLLECTION_CHANGED", B, B),
    "key changed": (model(), model(settings={"key_fields": ["f"]}), "MODEL_KEY_CHANGED", B, B),
    "kind changed": (model(), model(kind="embedded"), "MODEL_KIND_CHANGED", B, B),
    "parent changed": (model(), {**model(), "parent": "app.Base"}, "MODEL_PARENT_CHANGED", B, B),
    "module changed": (model(), model(module="app.models"), "MODEL_SETTING_CHANGED", C, C),
}


def _refusing(levels, mode):
    """The directions of `mode` that refuse a change of these levels (backward, forward)."""
    directions, _, review = MODES[mode]
    refused = (B, R) if review else (B,)
    return tuple(d for d, found in zip((BACKWARD, FORWARD), levels) if d in directions and found in refused)


@pytest.mark.parametrize("case", RULE_CASES)
@pytest.mark.parametrize("mode", MODES)
def test_each_rule_under_each_mode(case, mode):
    old, new, rule, backward, forward = RULE_CASES[case]
    verdict = judge(description(new), [compared(1, old)], mode)
    expected = _refusing((backward, forward), mode)
    assert [(o.change.rule, o.directions) for o in verdict.offences] == ([(rule, expected)] if expected else [])
    for offence in verdict.offences:
        found = offence.as_json()
        # Refused, an offence is at its level in the directions that refused it; check's stays beside it.
        levels = {BACKWARD: backward, FORWARD: forward}
        assert found["level"] == (B if B in {levels[d] for d in expected} else R)
        assert (found["check_level"], found["versions"], found["mode"]) == (offence.change.level, [1], mode)
        assert found["directions"] == list(expected)


def test_the_rule_found_is_the_one_named():
    for case, (old, new, rule, _, _) in RULE_CASES.items():
        assert [c.rule for c in compare_models(description(old), description(new))] == [rule], case


# ---- held classes ----

ADDRESS = model(field("city"), name="Address", kind="embedded")
PARTY = model(field("name"), name="Party", settings={"collection_name": "parties"})

# (old holder, new holder, the old tree's held classes, the new tree's, expected (rule, model, level) rows)
HELD_CASES = {
    "embedded class moved to another module": (
        holding(EMBEDDED), holding(EMBEDDED, module="app.models"),
        {"Address": ADDRESS}, {"Address": {**ADDRESS, "module": "app.models"}},
        [("FIELD_DOCUMENT_MOVED", "Thing", C)]),
    "embedded class renamed, fields unchanged": (
        holding(EMBEDDED), holding(EMBEDDED, name="Postal"),
        {"Address": ADDRESS}, {"Postal": {**ADDRESS, "name": "Postal"}},
        [("FIELD_DOCUMENT_MOVED", "Thing", C)]),
    "embedded class renamed, a required field added": (
        holding(EMBEDDED), holding(EMBEDDED, name="Postal"),
        {"Address": ADDRESS},
        {"Postal": {**ADDRESS, "name": "Postal", "fields": [field("city"), field("zip", {"required": True})]}},
        [("FIELD_DOCUMENT_MOVED", "Thing", C), ("FIELD_ADDED_REQUIRED", "Postal", B)]),
    "referenced class renamed, same collection": (
        holding(EMBEDDED, name="Party"), holding(EMBEDDED, name="Person"),
        {"Party": PARTY}, {"Person": {**PARTY, "name": "Person"}},
        [("FIELD_DOCUMENT_MOVED", "Thing", C)]),
    "referenced class in another collection": (
        holding(EMBEDDED, name="Party"), holding(EMBEDDED, name="Person"),
        {"Party": PARTY}, {"Person": {**PARTY, "name": "Person", "settings": {"collection_name": "people"}}},
        [("FIELD_DOCUMENT_CHANGED", "Thing", B)]),
    "an embedded class replaced by a stored one": (
        holding(EMBEDDED), holding(EMBEDDED, name="Party"),
        {"Address": ADDRESS}, {"Party": PARTY},
        [("FIELD_DOCUMENT_CHANGED", "Thing", B)]),
    # The renamed class's own field holds it: compared once, not again without end.
    "a class that holds itself renamed": (
        holding(EMBEDDED, name="Node"), holding(EMBEDDED, name="Tree"),
        {"Node": model(holding(EMBEDDED, name="Node"), name="Node", kind="embedded")},
        {"Tree": model(holding(EMBEDDED, name="Tree"), name="Tree", kind="embedded")},
        [("FIELD_DOCUMENT_MOVED", "Thing", C), ("FIELD_DOCUMENT_MOVED", "Tree", C)]),
    "the old held class is not known": (
        holding(EMBEDDED), holding(EMBEDDED, module="app.models"),
        {}, {"Address": {**ADDRESS, "module": "app.models"}},
        [("FIELD_DOCUMENT_CHANGED", "Thing", B)]),
}


@pytest.mark.parametrize("case", HELD_CASES)
def test_a_held_class_is_judged_by_what_it_is(case):
    old_field, new_field, old_held, new_held, expected = HELD_CASES[case]
    old_found = {name: description(item) for name, item in old_held.items()}
    new_found = {name: description(item) for name, item in new_held.items()}
    version = compared(1, model(old_field), old_found.get)
    verdict = judge(description(model(new_field)), [version], "full+review", held=new_found.get)
    refused = [(o.change.rule, o.change.model, o.level) for o in verdict.offences]
    assert refused == [(rule, name, level) for rule, name, level in expected if level == B]
    # What check shows: the same rows, compatible ones included.
    rows = judge_held(compare_models(version.description, description(model(new_field))), old_found.get,
                      new_found.get)
    assert [(c.rule, c.model, c.level) for c in rows] == expected


# ---- one row per change, and what to do ----

def test_a_change_refused_by_several_versions_is_one_row_naming_them():
    plain, other = model(field("f")), model(field("f"), field("g"))
    lineage = [compared(1, plain), compared(2, model(field("f", {"choices": ["a", "b"]}))), compared(3, other)]
    verdict = judge(description(model(field("f", {"choices": ["a"]}))), lineage, "backward-transitive")
    # Against 1 and 3 the field gains choices where it had none; against 2 it loses one.
    assert [(o.change.rule, o.versions) for o in verdict.offences] == [
        ("FIELD_CHOICES_NARROWED", (1, 3)), ("FIELD_CHOICES_NARROWED", (2,)), ("FIELD_REMOVED", (3,))]


# (old, new, mode, texts the hint holds)
HINTS = {
    "required field added": (model(), model(field("f", {"required": True})), "full",
                             ["give it a default, or keep it optional", "full (backward)"]),
    "choices narrowed": (model(field("f", {"choices": ["a", "b", "c"]})), model(field("f", {"choices": ["b"]})),
                         "backward", ["keep the old choices (dropped: 'a', 'c')", "backward (backward)"]),
    "choices where there were none": (model(field("f")), model(field("f", {"choices": ["a"]})), "backward",
                                      ["admitted every value"]),
    "no longer required": (model(field("f", {"required": True})), model(field("f")), "forward-transitive",
                           ["keep it required, or give it a default", "forward-transitive (forward)"]),
    "max_length to review": (model(field("f", {"max_length": 3})), model(field("f", {"max_length": 2})),
                             "full+review", ["keep the old value", "full+review (backward, forward)"]),
}


@pytest.mark.parametrize("case", HINTS)
def test_each_refused_change_says_what_to_do(case):
    old, new, mode, texts = HINTS[case]
    offence, = judge(description(new), [compared(1, old)], mode).offences
    hint = offence.as_json()["hint"]
    for text in texts + ["--allow-breaking REASON", "set another mode"]:
        assert text in hint, hint


# ---- at the command line ----

SHOP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Address(EmbeddedDocument):
    city = StringField()


class Order(Document):
    address = EmbeddedDocumentField(Address)
    lines = ListField(EmbeddedDocumentField(Address))
    tags = ListField(StringField(choices=["a", "b"]))
    status = StringField(max_length=10)
    note = StringField(default="")
'''


def _code(folder, name, module, source):
    """A folder of its own holding `source` as `module` (a dotted name makes its packages)."""
    where = folder / name
    *packages, last = module.split(".")
    package = where
    package.mkdir()
    for part in packages:
        package = package / part
        package.mkdir()
        (package / "__init__.py").touch()
    (package / f"{last}.py").write_text(source)
    return where


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    """A catalogue file where shop:Order is published once (version 1) under the mode `full`."""
    folder = tmp_path_factory.mktemp("gate")
    first = _code(folder, "first", "shop", SHOP)
    path = str(folder / "cat.db")
    store_tree(first, "shop:Order", path, "sales")
    assert run_orna("mode", "sales", "full", "--catalogue", path).returncode == 0
    assert run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", cwd=first).returncode == 0
    return folder


# (module, edits of SHOP, exit status of publish --dry-run, refused (rule, level) rows)
PUBLISHES = {
    "classes moved to app/models.py": ("app.models", [], 0, []),
    "embedded class renamed": ("shop", [("Address", "PostalAddress"), ("(Address)", "(PostalAddress)"),
                                        ("(Address))", "(PostalAddress))")], 0, []),
    "item choices narrowed": ("shop", [('choices=["a", "b"]', 'choices=["a"]')], 1,
                              [("FIELD_CHOICES_NARROWED", "breaking")]),
    # Refused by the forward direction of full: breaking there, compatible to check.
    "item choices widened": ("shop", [('choices=["a", "b"]', 'choices=["a", "b", "c"]')], 1,
                             [("FIELD_CHOICES_WIDENED", "breaking")]),
    "a field with a default made required": ("shop", [('default="")', 'default="", required=True)')], 0, []),
    "max_length changed, not refused under full": ("shop", [("max_length=10", "max_length=5")], 0, []),
}


@pytest.mark.parametrize("case", PUBLISHES)
def test_publish_dry_run_answers_whether_it_may_be_deployed(shop, case):
    module, edits, status, refused = PUBLISHES[case]
    source = SHOP
    for old, new in edits:
        source = source.replace(old, new)
    where = _code(shop, case.replace(" ", "_").replace("/", "_"), module, source)
    proc = run_orna("publish", f"{module}:Order", "--catalogue", str(shop / "cat.db"), "--domain", "sales",
                    "--dry-run", "--json", cwd=where)
    report = json.loads(proc.stdout)
    offences = [o for m in report["models"] for o in m["offences"]]
    assert [(o["rule"], o["level"]) for o in offences] == refused
    assert proc.returncode == status == (1 if offences else 0)
    for offence in offences:
        check_level = "compatible" if offence["rule"] == "FIELD_CHOICES_WIDENED" else "breaking"
        assert (offence["mode"], offence["versions"], offence["check_level"]) == ("full", [1], check_level)
        assert "keep the old choices" in offence["hint"]
    if refused:  # the text says it as the JSON does: in a log, one whole line a finding, then its hint
        text = run_orna("publish", f"{module}:Order", "--catalogue", str(shop / "cat.db"), "--domain", "sales",
                        "--dry-run", cwd=where).stdout.splitlines()
        found = text[1:1 + len(refused)]
        assert [line.split()[:2] for line in found] == [[level, rule] for rule, level in refused]
        assert f"{refused[0][0]} Order.tags: " in found[0]
        assert text[1 + len(refused)].startswith("hint: Order.tags: keep the old choices")


def _edited(folder, name, edits, module="shop"):
    source = SHOP
    for old, new in edits:
        assert old in source, old
        source = source.replace(old, new)
    return _code(folder, name, module, source)


@pytest.mark.parametrize("fail_on, status", [("any", 1), ("review", 1), ("breaking", 0)])
def test_check_fails_on_a_parameter_to_review_when_told(shop, fail_on, status):
    where = _edited(shop, f"review_{fail_on}", [("max_length=10", "max_length=5")])
    proc = run_orna("check", "shop:Order", "--catalogue", str(shop / "cat.db"), "--domain", "sales",
                    "--fail-on", fail_on, "--json", cwd=where)
    report = json.loads(proc.stdout)
    assert [(c["rule"], c["level"]) for c in report["changes"]] == [("FIELD_PARAMETER_CHANGED", "review")]
    assert (proc.returncode, report["review"], report["breaking"]) == (status, True, False)


def test_a_mode_told_to_refuse_what_is_to_review_refuses_it(tmp_path):
    path = str(tmp_path / "cat.db")
    first = _code(tmp_path, "first", "shop", SHOP)
    store_tree(first, "shop:Order", path, "sales")
    assert run_orna("mode", "sales", "backward+review", "--catalogue", path).returncode == 0
    where = _edited(tmp_path, "changed", [("max_length=10", "max_length=5")])
    proc = run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--dry-run", cwd=where)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert lines[1].startswith("review FIELD_PARAMETER_CHANGED Order.status: ") and "(version current)" in lines[1]
    assert lines[2].startswith("hint: Order.status: ") and "refused by mode backward+review (backward): Order" in lines


def test_check_compares_with_the_stored_records_only_and_publish_dry_run_gates(tmp_path):
    """A change that drifts in two steps: harmless to check against the stored records, refused by
    the gate, which compares with every version under full-transitive."""
    path = str(tmp_path / "cat.db")
    store_tree(_code(tmp_path, "first", "shop", SHOP), "shop:Order", path, "sales")
    run_orna("mode", "sales", "full-transitive", "--catalogue", path)
    for name, edits in [("v1", []), ("v2", [('default="")', 'default="", required=True)')])]:
        proc = run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales",
                        cwd=_edited(tmp_path, name, edits))
        assert proc.returncode == 0, proc.stdout
    third = _edited(tmp_path, "v3", [('note = StringField(default="")', "note = StringField(required=True)")])
    checked = run_orna("check", "shop:Order", "--catalogue", path, "--domain", "sales", "--fail-on", "breaking",
                       cwd=third)
    assert checked.returncode == 0
    assert "compared with stored records only; publish --dry-run applies modes and history" in checked.stdout
    gated = run_orna("publish", "shop:Order", "--catalogue", path, "--domain", "sales", "--dry-run", "--json",
                     cwd=third)
    offences = [o for m in json.loads(gated.stdout)["models"] for o in m["offences"]]
    assert gated.returncode == 1
    assert [(o["rule"], o["level"], o["versions"]) for o in offences] == [("FIELD_NOW_REQUIRED", "breaking", [1])]
    helped = " ".join(run_orna("check", "--help").stdout.split())
    assert "compared with the stored records only" in helped and "publish --dry-run" in helped


def test_a_recheck_judges_held_classes_as_the_publish_did(tmp_path):
    path = str(tmp_path / "cat.db")
    store_tree(_code(tmp_path, "first", "shop", SHOP), "shop:Order", path, "sales")
    run_orna("mode", "sales", "full-transitive", "--catalogue", path)
    steps = [("v1", "shop", [], None), ("moved", "app.models", [], None),
             ("renamed", "app.models", [("Address", "Postal"), ("city = StringField()", "city = StringField(required=True)")],
              "cities are known")]
    for name, module, edits, reason in steps:
        proc = run_orna("publish", f"{module}:Order", "--catalogue", path, "--domain", "sales",
                        *(("--allow-breaking", reason) if reason else ()), cwd=_edited(tmp_path, name, edits, module))
        assert proc.returncode == 0, proc.stdout
    # The move was accepted and stays accepted; the rename was a waived break, in a lineage of its own.
    recheck = run_orna("mode", "sales", "--recheck", "--json", "--catalogue", path)
    assert (recheck.returncode, json.loads(recheck.stdout)["refused"]) == (0, [])
    history = json.loads(run_orna("history", "sales", "Order", "--catalogue", path, "--json").stdout)["versions"]
    assert [(v["number"], v["lineage"], v["waived"]) for v in history] == [
        (1, 1, []), (2, 1, []), (3, 2, ["FIELD_NOW_REQUIRED"])]
