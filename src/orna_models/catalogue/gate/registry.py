"""Every rule of the gate, one record each: the one place a rule's facts are written.

A rule has a stable id, a category, its level in `check`, its level in each direction of the
gate, what to change when it is refused, and the words the docs show. The tables the rest of the
gate looks rules up in (`RULES`, `DIRECTIONS`, `REMEDIES`, `DATA_RULES`) are built from these
records once, at import, so a lookup on the hot path is one dict lookup as it always was; the
tables of docs/rules.md and docs/history.md are written from them by `scripts/rule_tables.py`.

"breaking" means documents already stored, or processes that rebuilt the old class, may no longer
be read correctly; "review" means a parameter changed that no rule judges (a field class may give
it any meaning), so a person decides. Backward asks whether the new class reads old documents;
forward whether old classes read new documents (they ignore entries that are no field of theirs).
"""
from dataclasses import dataclass

BREAKING, REVIEW, COMPATIBLE = "breaking", "review", "compatible"
# From the most to the least severe.
LEVELS = (BREAKING, REVIEW, COMPATIBLE)

# A removed field breaks old readers only when they required it and had no default to fall back on.
IF_REQUIRED = "breaking if required"

# What a rule is about, in the order the docs group them. "project": what a run over a project finds
# beside the changes of its trees (its baseline file, its waivers).
CATEGORIES = ("tree", "model", "settings", "fields", "held class", "parameters", "project")


@dataclass(frozen=True, slots=True)
class Rule:
    id: str
    category: str  # one of CATEGORIES
    level: str  # in `check`, the rule's level whatever the direction
    # In the gate: BREAKING, REVIEW, COMPATIBLE, or IF_REQUIRED; None for a finding beside the
    # verdict, which no direction judges and which fails nothing.
    backward: str
    forward: str
    text: str  # one line: what the rule finds
    remedy: str = None  # what to change in the code so that a refused change passes
    doc: str = None  # docs/rules.md's "when", where it says more than `text`
    backward_note: str = None  # why, in docs/history.md, where the level alone does not say
    forward_note: str = None
    on_data: str = None  # for a rule the stored documents can decide: when a document offends


# A stored document offends a change of a field's class, or of its item's, alike.
_NOT_TAKEN_BACK = ("the new field (or item field) cannot take the stored value back: its `from_storage` raises, or"
                   " the value is of a kind the new class never stores (a text where a `DictField` belongs)")

# In the order `check` has always listed them.
REGISTRY = (
    Rule("MODEL_ADDED", "tree", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "the live tree reaches a model with no stored record"),
    Rule("MODEL_UNREACHED", "tree", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "the stored tree reaches a model that the live tree no longer reaches",
         doc="the stored tree reaches a model that the live tree no longer reaches (its record stays)"),
    Rule("MODEL_KIND_CHANGED", "model", BREAKING, BREAKING, BREAKING,
         "a stored model became embedded or the reverse",
         remedy="keep the class stored, or embedded, as it was",
         doc="a stored model became embedded or the reverse (the settings only one kind has are not reported"
             " again)"),
    Rule("MODEL_PARENT_CHANGED", "model", BREAKING, BREAKING, BREAKING,
         "the parent class changed otherwise",
         remedy="keep the old parent class"),
    Rule("MODEL_COLLECTION_CHANGED", "settings", BREAKING, BREAKING, BREAKING,
         "collection_name differs",
         remedy="keep the old collection_name",
         doc="`collection_name` differs",
         on_data="it is in the old collection, which the class no longer names"),
    Rule("MODEL_KEY_CHANGED", "settings", BREAKING, BREAKING, BREAKING,
         "key_fields differ",
         remedy="keep the old key_fields",
         doc="`key_fields` differ",
         on_data="its new key equals that of an earlier document (the first of each pair is named)"),
    Rule("MODEL_SETTING_CHANGED", "settings", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "any other setting or the module differs",
         doc="any other setting, or the module, differs (one row per setting, named in the message)"),
    # Found by `gate/collisions.py`, from the store's other records.
    Rule("MODEL_NAME_COLLISION", "tree", BREAKING, BREAKING, BREAKING,
         "another module's class of the same name, held by another tree, is stored under the key",
         remedy="rename one of the two classes, or give one a domain of its own",
         doc="`publish` only: the tree would replace the stored record of another module's class of the same"
             " name, which a stored model outside the tree holds (both modules and both holders named); a class"
             " that moved, held by this tree only, is no collision",
         # Two classes would rebuild from one record: whichever is stored last, the other reads wrong.
         backward_note="refused under every mode", forward_note="refused under every mode"),
    Rule("FIELD_ADDED", "fields", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "a new field that is not required, or has a default"),
    Rule("FIELD_ADDED_REQUIRED", "fields", BREAKING, BREAKING, COMPATIBLE,
         "a new required field without a default",
         remedy="give it a default, or keep it optional",
         on_data="the field is missing or None"),
    Rule("FIELD_REMOVED", "fields", BREAKING, BREAKING, IF_REQUIRED,
         "a stored field is gone",
         remedy="keep the field (optional, or with a default, while documents or readers use it)",
         backward_note="its stored values are lost",
         on_data="it holds a value for the field (what the new class would drop)"),
    Rule("FIELD_UNREADABLE", "fields", BREAKING, BREAKING, BREAKING,
         "stored parameters do not decode, or name what the rebuild refuses",
         remedy="the stored parameters cannot be read (see verify); store the record from the code again",
         doc="the stored field's parameters do not decode, or name what the rebuild refuses (see below)"),
    Rule("FIELD_CLASS_CHANGED", "fields", BREAKING, BREAKING, BREAKING,
         "the field's class differs",
         remedy="keep the old field class, and add a new field beside it",
         on_data=_NOT_TAKEN_BACK),
    Rule("FIELD_ITEM_CHANGED", "fields", BREAKING, BREAKING, BREAKING,
         "a list field's item field class differs",
         remedy="keep the old item class, and add a new list field beside it",
         on_data=_NOT_TAKEN_BACK),
    Rule("FIELD_DOCUMENT_CHANGED", "held class", BREAKING, BREAKING, BREAKING,
         "a held class is of another kind, not known, or in another collection",
         remedy="keep holding a class of the old kind (a referenced one in the old collection)",
         doc="the class a field holds is of another kind (embedded, stored), a referenced stored class is in"
             " another collection, or the old held class is not known (see \"Held classes\")"),
    Rule("FIELD_DOCUMENT_MOVED", "held class", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "a held class has another module or name and is stored alike",
         doc="the class a field holds has another module or name and is stored alike (see \"Held classes\")"),
    Rule("FIELD_NOW_REQUIRED", "parameters", BREAKING, BREAKING, COMPATIBLE,
         "required became true, and the field has no default",
         remedy="give it a default, or keep it optional",
         doc="`required` became true, and the field has no default (with one, every old document reads: a"
             " FIELD_CHANGED, as a new required field with a default is a FIELD_ADDED)",
         on_data="the field is missing or None"),
    Rule("FIELD_NO_LONGER_REQUIRED", "parameters", COMPATIBLE, COMPATIBLE, BREAKING,
         "required became false, and the field had no default",
         remedy="keep it required, or give it a default",
         doc="`required` became false, and the field had no default (with one, it is a FIELD_CHANGED)",
         # Old readers with no default to fall back on require what new documents may lack.
         forward_note="old readers require the field; with a default they would fall back on it, and the change"
                      " is a FIELD_CHANGED"),
    Rule("FIELD_CHOICES_NARROWED", "parameters", BREAKING, BREAKING, COMPATIBLE,
         "choices appeared where there were none, or lost a value",
         remedy="keep the old choices",
         doc="choices appeared where there were none, or lost a value; choices held in anything but a list, a"
             " tuple, a set or a frozenset narrow whenever they change, unless they are removed (see \"Choices\")",
         on_data="it holds a value outside the new choices (for a list's item choices, any item); the values"
                 " are listed"),
    Rule("FIELD_CHOICES_WIDENED", "parameters", COMPATIBLE, COMPATIBLE, BREAKING,
         "choices gained values and lost none, or were removed",
         remedy="keep the old choices until no reader of the old ones is left",
         doc="choices gained values and lost none, or were removed (no choices admit every value)"),
    Rule("FIELD_PARAMETER_CHANGED", "parameters", REVIEW, REVIEW, REVIEW,
         "a parameter that no rule judges changed",
         remedy="review what the parameter means to its field class; keep the old value",
         doc="a parameter no rule judges appeared, went or changed (any but `description`, `default`, `sample`,"
             " `choices`, `required`; the keys named)"),
    Rule("FIELD_CHANGED", "parameters", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "any other difference in description, default, sample, choices or required",
         doc="any other difference in description, `default`, `sample`, `choices` of the same values, or"
             " `required` (the keys named)"),
    Rule("FIELD_MOVED", "fields", COMPATIBLE, COMPATIBLE, COMPATIBLE,
         "the same fields in another order",
         doc="the same fields in another order (one row for the model)"),
    # Found by a run over a project beside its verdict, judged by no direction: an edited baseline
    # is to review (it fails check --fail-on any or review, never a publish); an unused waiver is
    # shown as a warning, which fails nothing.
    Rule("BASELINE_EDITED", "project", REVIEW, None, None,
         "the working copy's baseline differs from the one at the git ref in more than a publish adds",
         doc="with a `git:REF:PATH` catalogue: the working copy's PATH differs from the file at REF in what a"
             " publish of the live tree would not write (an edited version or lineage, a mode line, a waived rule,"
             " a key written twice); one row for each difference, naming the section and the entry"),
    Rule("BASELINE_IN_CHECKOUT", "project", REVIEW, None, None,
         "the configuration judges against a file of the checkout, which the pull request can rewrite",
         doc="the `catalogue` of `[tool.orna_models]` (with no `--catalogue` given) is a file git tracks in the"
             " working copy: a pull request that rewrites it, or points the configuration at a file of its own,"
             " approves its own break; give `git:REF:PATH`"),
    Rule("WAIVER_UNUSED", "project", REVIEW, None, None,
         "a waiver declared in the configuration matched no offence",
         doc="a waiver of `[tool.orna_models]` matched no offence of the run (most often one the baseline holds"
             " since the deployment published it): remove it; shown as a warning, it fails no run"),
)

BY_ID = {rule.id: rule for rule in REGISTRY}

# The tables the gate looks rules up in, built once from the records above.
# Rule id: (level, text), the shape `orna_models.catalogue.RULES` has always had.
RULES = {rule.id: (rule.level, rule.text) for rule in REGISTRY}
# Rule id: (level backward, level forward), for the rules the gate judges by direction.
DIRECTIONS = {rule.id: (rule.backward, rule.forward) for rule in REGISTRY if rule.backward is not None}
# Rule id: what to change in the code so that a refused change passes.
REMEDIES = {rule.id: rule.remedy for rule in REGISTRY if rule.remedy is not None}
# The rules whose verdict the stored documents can decide.
DATA_RULES = frozenset(rule.id for rule in REGISTRY if rule.on_data is not None)
