"""One candidate compared with many versions of its lineage, each distinct part of them once.

The versions of a lineage share most of their parts: a field that one publish changed keeps its
entry in the versions before and after. `Comparer` remembers, for one candidate, the changes
from each distinct field entry (by canonical text) and from each distinct set of model settings
it has met, so comparing the candidate with a long history costs about one comparison for each
distinct part, not one for each version. For every version it gives exactly the changes that
`compare_models(version, candidate)` gives, in the same order; the gate's verdict on a lineage
is therefore the one the pairwise comparison gives.
"""
from .canonical import canonical_text
from .rules import _added, _model_changes, change, compare_fields, compare_models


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
            self._models[key] = list(_model_changes(old, self.candidate))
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
            self._added[item.text] = _added(self.candidate.name, item)
        return self._added[item.text]

    def _changing(self, before, item):
        key = item.text, before.text, tuple(before.problems)
        if key not in self._fields:
            self._fields[key] = list(compare_fields(self.candidate.name, before, item))
        return self._fields[key]
