"""One candidate compared with many versions of its lineage, each distinct part of them once:
read in full (`Comparer`), or through the summary its head keeps (`summary_changes`).

The versions of a lineage share most of their parts: a field that one publish changed keeps its
entry in the versions before and after. `Comparer` remembers, for one candidate, the changes
from each distinct field entry (by canonical text) and from each distinct set of model settings
it has met, so comparing the candidate with a long history costs about one comparison for each
distinct part, not one for each version. For every version it gives exactly the changes that
`compare_models(version, candidate)` gives, in the same order; the gate's verdict on a lineage
is therefore the one the pairwise comparison gives.
"""
from ..model.canonical import canonical_text
from ..model.description import FieldDescription, ModelDescription
from .compare import change, compare_fields, compare_models, field_added, judge_held, model_changes


class Comparer:
    """`compare(old, new)` for one candidate `new`; other pairs go to `fallback`."""

    def __init__(self, candidate, fallback=compare_models):
        self.candidate = candidate
        self.fallback = fallback
        self._new_fields = {item.name: item for item in candidate.fields}
        self._kept_new = list(self._new_fields)
        self._models = {}  # canonical text of kind, parent, module and settings -> their changes
        self._fields = {}  # (new text, old text, old problems) -> the changes of that field
        self._added = {}  # canonical text of a new field -> the change that adds it

    def __call__(self, old, new):
        if new is not self.candidate:
            return self.fallback(old, new)
        if old.canonical_text == new.canonical_text:
            return []
        changes = [*self._model_part(old), *self._field_part(old)]
        return changes or [change("MODEL_SETTING_CHANGED", new.name, None, old.as_json(), new.as_json(),
                                  f"{new.name} differs from its stored record otherwise")]

    def _model_part(self, old):
        key = canonical_text([old.kind, old.parent, old.module, old.settings])
        if key not in self._models:
            self._models[key] = list(model_changes(old, self.candidate))
        return self._models[key]

    def _field_part(self, old):
        name, new_fields = self.candidate.name, self._new_fields
        old_fields = {item.name: item for item in old.fields}
        changes = [change("FIELD_REMOVED", name, item.name, item.as_json(), None, f"{name}.{item.name} is gone")
                   for item in old.fields if item.name not in new_fields]
        for item in self.candidate.fields:
            before = old_fields.get(item.name)
            if before is None:
                changes.append(self._adding(item))
            elif before.text != item.text:
                changes.extend(self._changing(before, item))
        kept_old = [field for field in old_fields if field in new_fields]
        kept_new = [field for field in self._kept_new if field in old_fields]
        if kept_old != kept_new:
            changes.append(change("FIELD_MOVED", name, None, kept_old, kept_new,
                                  f"{name}: fields in another order: {', '.join(kept_new)}"))
        return changes

    def _adding(self, item):
        if item.text not in self._added:
            self._added[item.text] = field_added(self.candidate.name, item)
        return self._added[item.text]

    def _changing(self, before, item):
        key = item.text, before.text, tuple(before.problems)
        if key not in self._fields:
            self._fields[key] = list(compare_fields(self.candidate.name, before, item))
        return self._fields[key]


def summary_changes(candidate, lineage, chosen, refused, held):
    """(change, places, first) for the changes from the versions at the `chosen` places of a
    summarised lineage (`verdict.Summarised`) to `candidate`.

    `places` is the mask of the versions a change is found against, `first` where the pairwise
    comparison meets it first: (place, its index in that version's changes). A summary holds no
    descriptions: a FIELD_REMOVED that `refused(change)` refuses names the whole entry, so the
    versions holding it are read for it. The other changes a description could alter are
    FIELD_CHANGED and MODEL_SETTING_CHANGED (for a version that differs otherwise), compatible in
    every direction, which no mode refuses and which are left out.
    """
    summary = lineage.summary
    name = candidate.name
    yield from _part_changes(candidate, summary, chosen)
    new_names = {item.name for item in candidate.fields}
    by_name = {}
    for entry, text, mask in summary.fields:
        by_name.setdefault(entry["name"], []).append((entry, text, mask & chosen))
    for field, groups in by_name.items():
        if field not in new_names:
            yield from _removed(name, summary, lineage, field, groups, refused)
    for index, item in enumerate(candidate.fields):
        yield from _field_changes(candidate, summary, lineage, index, item, by_name.get(item.name, ()), chosen, held)
    order = list(dict.fromkeys(item.name for item in candidate.fields))
    for names, mask in summary.orders:
        places = mask & chosen
        kept_old = [field for field in names if field in new_names]
        kept_new = [field for field in order if field in names]
        if places and kept_old != kept_new:
            yield change("FIELD_MOVED", name, None, kept_old, kept_new,
                         f"{name}: fields in another order: {', '.join(kept_new)}"), places, (_low(places), (3,))


def _part_changes(candidate, summary, chosen):
    for part, mask in summary.parts:
        places = mask & chosen
        if places:
            old = ModelDescription(candidate.domain, candidate.name, **part)
            for index, found in enumerate(model_changes(old, candidate)):
                yield found, places, (_low(places), (0, index))


def _removed(name, summary, lineage, field, groups, refused):
    for entry, _, places in groups:
        if not places or not refused(change("FIELD_REMOVED", name, field, {**entry, "description": None}, None, "")):
            continue  # whether it is refused turns on the entry's parameters, which the summary holds
        held_by = {}
        for place, whole in lineage.entries(field, places):
            held_by.setdefault(canonical_text(whole), [whole, 0])[1] |= 1 << place
        for whole, mask in held_by.values():
            first = _low(mask)
            yield (change("FIELD_REMOVED", name, field, whole, None, f"{name}.{field} is gone"), mask,
                   (first, (1, summary.names_at(first).index(field))))


def _field_changes(candidate, summary, lineage, index, item, groups, chosen, held):
    name = candidate.name
    lacking = chosen
    for _, _, places in groups:
        lacking &= ~places
    if lacking:
        yield field_added(name, item), lacking, (_low(lacking), (2, index, 0))
    text = projection_text(item)
    for entry, entry_text, places in groups:
        if not places or entry_text == text:
            continue  # the same but for the description: FIELD_CHANGED at most
        changes = list(compare_fields(name, _field(entry), item))
        if not any(found.rule == "FIELD_DOCUMENT_CHANGED" for found in changes):
            for position, found in enumerate(changes):
                yield found, places, (_low(places), (2, index, position))
            continue
        # What a held class became is judged by the class each version held.
        for pins, mask in summary.held:
            shared = places & mask
            if shared:
                judged = judge_held(changes, lineage.held(pins), held or _unknown)
                for position, found in enumerate(judged):
                    yield found, shared, (_low(shared), (2, index, position))


def projection(entry):
    """A field's canonical entry without its description, as a lineage's summary holds it."""
    return {key: value for key, value in entry.items() if key != "description"}


def projection_text(item):
    """The canonical text of a field description's entry without its description, cut from its text.

    In canonical form an entry's keys are sorted, so its description is the member right after
    its class, a JSON string, which holds no unescaped quote: the first `,"description":` of the
    text begins that member, and the text without it is the canonical text of the rest.
    """
    member = ',"description":' + canonical_text(item.description)
    if item.text.startswith('{"class":') and member in item.text:
        return item.text.replace(member, "", 1)
    return canonical_text(projection(item.as_json()))


def _field(entry):
    is_list = "list_params" in entry
    return FieldDescription(name=entry["name"], field_class=entry["class"], description=None, params=entry["params"],
                            list_params=entry.get("list_params"), is_list=is_list,
                            text=canonical_text({**entry, "description": None}))


def _unknown(name):
    return None


def _low(mask):
    return (mask & -mask).bit_length() - 1


def places(mask):
    """The places a mask holds, ascending."""
    while mask:
        low = mask & -mask
        yield low.bit_length() - 1
        mask ^= low
