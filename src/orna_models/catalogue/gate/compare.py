"""The comparison of two trees of model descriptions, of two models and of two fields, and the
changes it finds.

Each change is of one rule (its facts are in `registry`), the most specific that applies; models
or fields that differ in several ways get several changes. `Comparer` is the one memo of the
comparison: for one candidate compared with many versions, each distinct part once.

Values are compared by their canonical text, never by Python's `==`: `True` and `1`, `0.0` and
`-0.0`, `[0, 1]` and `[False, True]` are equal to Python but differ in the fingerprint, so a
comparison that called them equal would call a tree in sync whose fingerprint had changed.
"""
import dataclasses
from dataclasses import asdict, dataclass

from ..model.canonical import canonical_text
from ..model.texts import value_text, with_article
from .registry import RULES


# Settings with rules of their own; every other setting differs under MODEL_SETTING_CHANGED.
_SETTING_RULES = {"collection_name": "MODEL_COLLECTION_CHANGED", "key_fields": "MODEL_KEY_CHANGED"}

# Parameters whose other changes are harmless to stored documents and to old readers: what a
# field is described as, the value it is given when absent, the sample the docs show, and choices
# with the same values. Every other parameter means what its field class makes of it
# (`max_length`, `unique`, `db_field`, `regex`), so its change is FIELD_PARAMETER_CHANGED.
KNOWN_PARAMETERS = frozenset({"description", "default", "sample", "choices", "required"})


@dataclass(frozen=True)
class Change:
    rule: str
    level: str
    model: str
    field: object  # None for the rules of a model
    old: object
    new: object
    message: str

    def as_json(self):
        return asdict(self)


def change(rule, model, field, old, new, message):
    return Change(rule, RULES[rule][0], model, field, old, new, message)


def compare_trees(new_models, old_models, old_tree, stored=None, compare=None):
    """Changes from the old descriptions to the new ones.

    `new_models` is a tree in dump order; `old_models` maps each key to the old description
    stored under it (or None); `old_tree` is the old tree, whose models the new one may no longer
    reach. `stored(domain, name)` finds another old description, of a class the old tree held
    that neither of them has. `compare(old, new)` compares two models (`compare_models`, or a
    memo such as `Comparisons` that the caller compares with again).
    """
    compare = compare or compare_models
    known = by_name([*old_tree, *(model for model in old_models.values() if model is not None)])
    new_held = by_name(new_models)
    changes = []
    for new in new_models:
        old = old_models.get(new.key)
        if old is None:
            changes.append(change("MODEL_ADDED", new.name, None, None, new.key_text,
                                  f"{new.key_text} has no stored record"))
        else:
            # A stored field holds a class of its own model's domain.
            def old_held(name, domain=new.domain):
                return known[name] if name in known or stored is None else stored(domain, name)
            changes.extend(judge_held(compare(old, new), old_held, new_held.get))
    reached = {model.key for model in new_models}
    for old in old_tree:
        if old.key not in reached:
            changes.append(change(
                "MODEL_UNREACHED", old.name, None, old.key_text, None,
                f"{old.key_text} is no longer reached; its stored record stays",
            ))
    return changes


def by_name(models):
    """The models of a tree by class name, as a field's `document_type` names them."""
    return {model.name: model for model in models}


def judge_held(changes, old_held, new_held, replaced=frozenset()):
    """`changes` with each FIELD_DOCUMENT_CHANGED judged by what the held classes are.

    `old_held(name)` and `new_held(name)` give the description of a held class on each side, or
    None when it is not known. An embedded class is stored as its fields inside its holder, so a
    holder is unaffected by the module or name of what it holds: the held class's own comparison
    reports what changed in it, and a class held in place of another (renamed) is compared with
    the one it replaces, here. A referenced stored class is stored as a key into its collection,
    so only another collection breaks the holder. Whatever is not known stays breaking.
    `replaced` holds the (old, new) class names being compared already, which a class that holds
    itself meets again.
    """
    for item in changes:
        if item.rule == "FIELD_DOCUMENT_CHANGED":
            before, after = old_held(_held_name(item.old)), new_held(_held_name(item.new))
            yield from _held_changes(item, before, after, old_held, new_held, replaced)
        else:
            yield item


def _held_name(reference):
    return reference.get("class") if isinstance(reference, dict) and isinstance(reference.get("class"), str) else None


def _held_changes(item, before, after, old_held, new_held, replaced):
    if before is None or after is None or before.kind != after.kind:
        yield item
        return
    where = f"{item.model}.{item.field}"
    if before.kind == "stored":
        if not _same(before.settings.get("collection_name"), after.settings.get("collection_name")):
            yield item
            return
        yield change("FIELD_DOCUMENT_MOVED", item.model, item.field, item.old, item.new,
                     f"{where} refers to {value_text(item.new)}, was {value_text(item.old)} (the same collection)")
        return
    yield change("FIELD_DOCUMENT_MOVED", item.model, item.field, item.old, item.new,
                 f"{where} holds {value_text(item.new)}, was {value_text(item.old)} (embedded, judged by its fields)")
    pair = before.name, after.name
    if before.name != after.name and pair not in replaced:
        # Stored documents hold the replaced class's fields: compare them, whatever it was called.
        renamed = dataclasses.replace(before, domain=after.domain, name=after.name, module=after.module)
        inner = judge_held(compare_models(renamed, after), old_held, new_held, replaced | {pair})
        for found in inner:
            yield dataclasses.replace(found, message=f"{found.message} (held by {where} in place of {before.name})")


def compare_models(old, new):
    """Changes of one model, then of its fields: none exactly when their fingerprints are equal."""
    if old.canonical_text == new.canonical_text:
        return []
    return _changes(old, new, model_changes(old, new), _fields_by_name(new), field_added, compare_fields)


def _changes(old, new, own, new_fields, added, changed):
    """The changes of a model whose text differs: its own (`own`), then its fields' (`new_fields`
    the candidate's by name; `added` and `changed` give a field's, as `field_added` and
    `compare_fields` do)."""
    changes = [*own, *_field_changes(old, new, new_fields, added, changed)]
    # What no rule names still differs and says so: a record stored under another key, a field
    # stored twice under one name.
    return changes or [change("MODEL_SETTING_CHANGED", new.name, None, old.as_json(), new.as_json(),
                              f"{new.name} differs from its stored record otherwise")]


def _fields_by_name(model):
    return {item.name: item for item in model.fields}


class Comparer:
    """`compare_models(old, new)` for one candidate `new`, remembered; other pairs go to `fallback`.

    The versions of a lineage share most of their parts: a field that one publish changed keeps
    its entry in the versions before and after. A Comparer remembers, for its candidate, the
    changes from each distinct field entry and from each distinct set of model settings it has
    met, so comparing the candidate with a long history costs about one comparison for each
    distinct part, not one for each version. It runs the comparison of `compare_models` on those
    parts, so for every version it gives exactly the changes `compare_models(version, candidate)`
    gives, in the same order.
    """

    def __init__(self, candidate, fallback=compare_models):
        self.candidate = candidate
        self.fallback = fallback
        self._new_fields = _fields_by_name(candidate)
        self._models = {}  # canonical text of kind, parent, module and settings -> their changes
        self._fields = {}  # (new text, old text, old problems) -> the changes of that field
        self._added = {}  # canonical text of a new field -> the change that adds it

    def __call__(self, old, new):
        if new is not self.candidate:
            return self.fallback(old, new)
        if old.canonical_text == new.canonical_text:
            return []
        return _changes(old, new, self._model_part(old), self._new_fields, self._adding, self._changing)

    def _model_part(self, old):
        key = canonical_text([old.kind, old.parent, old.module, old.settings])
        if key not in self._models:
            self._models[key] = list(model_changes(old, self.candidate))
        return self._models[key]

    def _adding(self, model, item):
        if item.text not in self._added:
            self._added[item.text] = field_added(model, item)
        return self._added[item.text]

    def _changing(self, model, before, item):
        key = item.text, before.text, tuple(before.problems)
        if key not in self._fields:
            self._fields[key] = list(compare_fields(model, before, item))
        return self._fields[key]


class Comparisons:
    """`compare_models(old, new)` remembered for any number of candidates: a `Comparer` for each,
    made when it is first met. One publish compares with one memo: the stored records, then the
    versions of history, whose latest most often holds the parts the stored record holds."""

    def __init__(self):
        self._of = {}  # id of a candidate -> (the candidate, kept so that its id stays its own; its Comparer)

    def __call__(self, old, new):
        found = self._of.get(id(new))
        if found is None:
            found = self._of[id(new)] = new, Comparer(new)
        return found[1](old, new)


def _same(before, after):
    return canonical_text(before) == canonical_text(after)


def model_changes(old, new):
    """The changes of a model's kind, parent, module and settings: the model's own, without its fields."""
    name = new.name
    if old.kind != new.kind:
        yield change("MODEL_KIND_CHANGED", name, None, old.kind, new.kind, f"{name} was {old.kind}, is {new.kind}")
    elif old.parent != new.parent:
        yield change("MODEL_PARENT_CHANGED", name, None, old.parent, new.parent,
                     f"{name} derives from {new.parent}, was {old.parent}")
    if old.module != new.module:
        yield change("MODEL_SETTING_CHANGED", name, None, old.module, new.module,
                     f"{name}: module is {new.module}, was {old.module}")
    for setting in sorted(old.settings.keys() | new.settings.keys()):
        before, after = old.settings.get(setting), new.settings.get(setting)
        if _same(before, after):
            continue
        # A setting that only one kind of class has comes and goes with the kind, already reported.
        if old.kind != new.kind and (before is None or after is None):
            continue
        rule = _SETTING_RULES.get(setting, "MODEL_SETTING_CHANGED")
        yield change(rule, name, None, before, after,
                     f"{name}: {setting} is {value_text(after)}, was {value_text(before)}")


def _field_changes(old, new, new_fields, added, changed):
    name = new.name
    old_fields = _fields_by_name(old)
    changes = [field_removed(name, item.name, item.as_json()) for item in old.fields if item.name not in new_fields]
    for item in new.fields:
        before = old_fields.get(item.name)
        if before is None:
            changes.append(added(name, item))
        elif before.text != item.text:
            changes.extend(changed(name, before, item))
    moved = fields_moved(name, [field for field in old_fields if field in new_fields],
                         [field for field in new_fields if field in old_fields])
    if moved is not None:
        changes.append(moved)
    return changes


def field_removed(model, name, entry):
    """The change that removes the field `name`, of canonical entry `entry`, from `model`."""
    return change("FIELD_REMOVED", model, name, entry, None, f"{model}.{name} is gone")


def fields_moved(model, kept_old, kept_new):
    """The change of order of the fields both sides keep (their names, old and new), or None."""
    if kept_old == kept_new:
        return None
    return change("FIELD_MOVED", model, None, kept_old, kept_new,
                  f"{model}: fields in another order: {', '.join(kept_new)}")


def field_added(model, item):
    """The change that adds the field `item` to `model`: required without a default, or not."""
    params = item.own_params() if isinstance(item.own_params(), dict) else {}
    required = bool(params.get("required")) and params.get("default") is None
    rule = "FIELD_ADDED_REQUIRED" if required else "FIELD_ADDED"
    what = "a new required field without a default" if required else "a new field"
    return change(rule, model, item.name, None, item.as_json(), f"{model}.{item.name} is {what}")


def compare_fields(model, old, new):
    """Changes of one field whose canonical texts differ: at least one.

    Each aspect has its own rule and the rest goes together as FIELD_CHANGED (harmless
    parameters) and FIELD_PARAMETER_CHANGED (the others). Stored parameters that cannot be read
    are one FIELD_UNREADABLE: nothing derived from them is known.
    """
    where = f"{model}.{new.name}"
    if old.problems:
        yield change("FIELD_UNREADABLE", model, new.name, old.as_json(), new.as_json(),
                     f"{where}: stored {old.problems[0]}")
        return
    changes = list(_aspect_changes(model, where, old, new))
    if not changes:  # a difference no key names, such as a list field stored as a plain one
        changes.append(change("FIELD_CHANGED", model, new.name, old.as_json(), new.as_json(), f"{where} changed"))
    yield from changes


def _aspect_changes(model, where, old, new):
    if old.field_class != new.field_class:
        yield change("FIELD_CLASS_CHANGED", model, new.name, old.field_class, new.field_class,
                     f"{where} is {with_article(new.field_class)}, was {with_article(old.field_class)}")
    old_item, new_item = _item_class(old), _item_class(new)
    if old.is_list and new.is_list and not _same(old_item, new_item):
        yield change("FIELD_ITEM_CHANGED", model, new.name, old_item, new_item,
                     f"{where} holds items of {value_text(new_item)}, was {value_text(old_item)}")
    before, after = _entry(old.params, "document_type"), _entry(new.params, "document_type")
    if not _same(before, after):
        yield change("FIELD_DOCUMENT_CHANGED", model, new.name, before, after,
                     f"{where} holds {value_text(after)}, was {value_text(before)}")
    covered = {"document_type"}
    # A list field's own parameters are its list parameters; its item field is judged by the same
    # rules, on the item parameters (named "item.KEY").
    sides = [("", "", old.own_params(), new.own_params())]
    if old.is_list and new.is_list:
        sides.append(("item ", "item.", old.params, new.params))
    for what, prefix, before, after in sides:
        for found, key in _parameter_changes(model, new.name, where, what, _dict(before), _dict(after)):
            covered.add(prefix + key)
            yield found
    before, after = _other_differences(old, new, covered)
    differing = sorted(before.keys() | after.keys())
    unknown = [key for key in differing if key.removeprefix("item.") not in KNOWN_PARAMETERS]
    known = [key for key in differing if key not in unknown]
    for rule, keys in (("FIELD_PARAMETER_CHANGED", unknown), ("FIELD_CHANGED", known)):
        if keys:
            yield change(rule, model, new.name, {key: before[key] for key in keys if key in before},
                         {key: after[key] for key in keys if key in after}, f"{where}: {', '.join(keys)} changed")


def _parameter_changes(model, field, where, what, old, new):
    """(change, parameter) for `required` and `choices` of one set of parameters.

    `what` is "" for the field's own parameters and "item " for a list's item field.
    """
    required = bool(new.get("required")) and new.get("default") is None
    if not old.get("required") and required:
        # With a default, a document that lacks the field reads as before: a FIELD_CHANGED.
        yield change("FIELD_NOW_REQUIRED", model, field, old.get("required"), new.get("required"),
                     f"{where}{': ' + what.strip() if what else ''} is now required"), "required"
    elif old.get("required") and not new.get("required") and old.get("default") is None:
        # Processes holding the old class require the field, and new documents may lack it.
        yield change("FIELD_NO_LONGER_REQUIRED", model, field, old.get("required"), new.get("required"),
                     f"{where}{': ' + what.strip() if what else ''} is no longer required"), "required"
    before, after = old.get("choices"), new.get("choices")
    rule = _choices_rule(before, after)
    if rule is not None:
        how = "narrowed" if rule == "FIELD_CHOICES_NARROWED" else "widened"
        to = "any value" if after is None else value_text(after)
        yield change(rule, model, field, before, after, f"{where}: {what}choices {how} to {to}"), "choices"


def _other_differences(old, new, covered):
    """The differing entries not covered by another rule, keyed as a user names them.

    A plain field's parameters are named plainly. A list field's own (list) parameters are named
    plainly and its item field's parameters as "item.KEY".
    """
    def entries(item):
        found = {"description": item.description}
        if item.is_list:
            found.update(_dict(item.list_params))
            found.update({f"item.{key}": value for key, value in _dict(item.params).items()})
            found.pop("field_class", None)
            found.pop("item.document_type", None)
        else:
            found.update(_dict(item.params))
        for key in covered:
            found.pop(key, None)
        return found

    before, after = entries(old), entries(new)
    keys = [key for key in before.keys() | after.keys()
            if key not in before or key not in after or not _same(before[key], after[key])]
    return ({key: before[key] for key in sorted(keys) if key in before},
            {key: after[key] for key in sorted(keys) if key in after})


def _choices_rule(before, after):
    """The rule for choices that went from `before` to `after`, or None for the generic rule.

    Choices are compared as sets of canonical values, whatever holds them (a list, a tuple, a
    set): the same values in another container or order are only FIELD_CHANGED. Choices that
    appear, or that cannot be read as values, narrow; no choices admit every value, so choices
    that go away widen.
    """
    if _same(before, after):
        return None
    if after is None:
        return "FIELD_CHOICES_WIDENED"
    old_values, new_values = _choice_values(before), _choice_values(after)
    if old_values is None or new_values is None or not old_values <= new_values:
        return "FIELD_CHOICES_NARROWED"
    return "FIELD_CHOICES_WIDENED" if new_values - old_values else None


def dropped_choices(before, after):
    """The values of choices `before` that choices `after` no longer admit, in their order; None
    when either cannot be read as values (no choices before admit every value)."""
    old_values, new_values = _choice_values(before), _choice_values(after)
    if old_values is None or new_values is None:
        return None
    items = before if isinstance(before, list) else next(iter(before.values()))
    return [value for value in items if canonical_text(value) not in new_values]


_CONTAINER_TAGS = ("$tuple", "$set", "$frozenset")


def _choice_values(choices):
    """The canonical texts of the values of a choices container, or None for anything else."""
    if isinstance(choices, dict) and len(choices) == 1 and next(iter(choices)) in _CONTAINER_TAGS:
        choices = next(iter(choices.values()))
    if not isinstance(choices, list):
        return None
    return {canonical_text(value) for value in choices}


def _item_class(item):
    reference = _entry(item.list_params, "field_class")
    if isinstance(reference, dict) and {"module", "class"} <= reference.keys():
        return f"{reference['module']}.{reference['class']}"
    return reference


def _entry(params, key):
    return params.get(key) if isinstance(params, dict) else None


def _dict(params):
    return params if isinstance(params, dict) else {}
