"""One candidate compared with many versions of its lineage through the summary its head keeps
(`summary_changes`), each distinct part of them once.

A summary holds each distinct part of a lineage's versions once (see `summary`); the changes from
each part come from compare's own functions (`model_changes`, `field_added`, `compare_fields`,
`judge_held`), so the verdict on a summarised lineage is the one comparing with each version in
full gives. Reading versions in full, `compare.Comparer` remembers the parts instead.
"""
from ..model.canonical import canonical_text
from ..model.description import FieldDescription, ModelDescription
from .compare import compare_fields, field_added, field_removed, fields_moved, judge_held, model_changes


def summary_changes(candidate, lineage, chosen, refused, held):
    """(change, places, rank) for the changes from the versions at the `chosen` places of a
    summarised lineage (`verdict.Summarised`) to `candidate`.

    `places` is the mask of the versions a change is found against, `rank` where the pairwise
    comparison of a version meets it among that version's changes: `first_at` gives the first
    of those versions and the change's index there. A summary holds no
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
        moved = fields_moved(name, kept_old, kept_new) if places else None
        if moved is not None:
            yield moved, places, (3,)


def _part_changes(candidate, summary, chosen):
    for part, mask in summary.parts:
        places = mask & chosen
        if places:
            old = ModelDescription(candidate.domain, candidate.name, **part)
            for index, found in enumerate(model_changes(old, candidate)):
                yield found, places, (0, index)


def _removed(name, summary, lineage, field, groups, refused):
    for entry, _, places in groups:
        if not places or not refused(field_removed(name, field, {**entry, "description": None})):
            continue  # whether it is refused turns on the entry's parameters, which the summary holds
        held_by = {}
        for place, whole in lineage.entries(field, places):
            held_by.setdefault(canonical_text(whole), [whole, 0])[1] |= 1 << place
        for whole, mask in held_by.values():
            yield field_removed(name, field, whole), mask, (1, field)


def _field_changes(candidate, summary, lineage, index, item, groups, chosen, held):
    name = candidate.name
    lacking = chosen
    for _, _, places in groups:
        lacking &= ~places
    if lacking:
        yield field_added(name, item), lacking, (2, index, 0)
    text = projection_text(item)
    for entry, entry_text, places in groups:
        if not places or entry_text == text:
            continue  # the same but for the description: FIELD_CHANGED at most
        changes = list(compare_fields(name, _field(entry), item))
        if not any(found.rule == "FIELD_DOCUMENT_CHANGED" for found in changes):
            for position, found in enumerate(changes):
                yield found, places, (2, index, position)
            continue
        # What a held class became is judged by the class each version held.
        for pins, mask in summary.held:
            shared = places & mask
            if shared:
                judged = judge_held(changes, lineage.held(pins) or _unknown, held or _unknown)
                for position, found in enumerate(judged):
                    yield found, shared, (2, index, position)


def first_at(summary, mask, rank):
    """(place, index) of a change of `rank` found against the versions of `mask`: the first of them,
    and where the pairwise comparison with it meets the change. A removed field is met in the order
    of the fields of that version; every other change in an order of the candidate's."""
    place = _low(mask)
    if rank[0] == 1:
        return place, (1, summary.names_at(place).index(rank[1]))
    return place, rank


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
