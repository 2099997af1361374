"""Drift: stored records that differ from their last published version, changed outside publish."""
from dataclasses import dataclass

from ..gate.compare import compare_models
from ..model.description import description
from ..store.history import Store
from ..store.records import StoredRecords


@dataclass(frozen=True)
class Drift:
    """Stored records that differ from the last published version: changed outside publish."""

    domain: str
    name: str
    version: int
    changes: list

    def as_json(self):
        return {"domain": self.domain, "model": self.name, "version": self.version,
                "changes": [item.as_json() for item in self.changes]}


def find_drift(store, heads, current):
    """Drift of each stored description in `current` (by key) from the head of its history."""
    drifted = [(key, model) for key, model in current.items() if key in heads and model is not None
               and model.fingerprint != heads[key].fingerprint]
    published = store.entries_at([(*key, heads[key].number) for key, _ in drifted])
    return [Drift(*key, heads[key].number, compare_models(description(entry.version.model), model))
            for (key, model), entry in zip(drifted, published)]


def tree_drift(catalogue, domain, root):
    """The models of a stored tree whose records differ from their last published version."""
    store = Store(catalogue)
    heads = store.heads_of([domain])
    stored = StoredRecords(catalogue)
    if not heads or stored.get(domain, root) is None:
        return []
    return find_drift(store, heads, {model.key: model for model in stored.tree(domain, root).models})
