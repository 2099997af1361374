"""`check`: the live tree of a class against what the catalogue stores under the same keys.

It compares with the stored records only, by the levels of the rules alone: whether a
deployment may go ahead is `publish --dry-run`'s answer, which applies the modes and the
published history. One gate keeps one answer; `check` tells whether the code and the
catalogue agree, and what differs.
"""
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..gate.compare import compare_trees
from ..gate.registry import BREAKING, LEVELS, REVIEW
from ..gate.stored_data import SAFE_LEVEL, check_stored_data
from ..model.description import tree_fingerprint
from ..model.live import live_tree
from ..store.access import read, snapshot
from ..store.history import Store
from ..store.open import data_store
from ..store.records import StoredRecords, held_text

FAIL_ON = ("any", REVIEW, BREAKING)
# What the changes of a check are compared with, said in its output.
COMPARED_WITH = "stored records only; publish --dry-run applies modes and history"


@dataclass
class CheckReport:
    domain: str
    root: str
    live_fingerprint: str
    stored_fingerprint: object  # None when the root has no stored record
    changes: list
    # With the application's documents at hand: what they say of each data-dependent change, by
    # the change's index, and the store they were read from.
    data: dict = field(default_factory=dict)
    data_store: object = None

    @property
    def in_sync(self):
        return not self.changes

    @property
    def breaking(self):
        return any(item.level == BREAKING and not self.safe_on_data(index) for index, item in enumerate(self.changes))

    def safe_on_data(self, index):
        """True when a full scan of the stored documents found none that change `index` breaks."""
        finding = self.data.get(index)
        return finding is not None and finding.safe

    @property
    def review(self):
        """True when a change is to review or breaking."""
        return self.fails(REVIEW)

    def fails(self, fail_on="any"):
        """True when a change at or above the `fail_on` level was found."""
        if fail_on == "any":
            return not self.in_sync
        severe = LEVELS[:LEVELS.index(fail_on) + 1]
        return any(item.level in severe and not self.safe_on_data(index) for index, item in enumerate(self.changes))

    def as_json(self):
        return {
            "domain": self.domain, "root": self.root, "in_sync": self.in_sync, "breaking": self.breaking,
            "review": self.review, "compared_with": COMPARED_WITH,
            "live_fingerprint": self.live_fingerprint, "stored_fingerprint": self.stored_fingerprint,
            "changes": [self._change_json(index, item) for index, item in enumerate(self.changes)],
            **({"data_store": self.data_store} if self.data_store is not None else {}),
        }

    def _change_json(self, index, item):
        entry = item.as_json()
        if index in self.data:
            entry["data"] = self.data[index].as_json()
        if self.safe_on_data(index):  # the rule's level stays beside it
            entry["rule_level"], entry["level"] = entry["level"], SAFE_LEVEL
        return entry


def check(cls, catalogue, domain="", new=False, data=None, sample=None):
    """Compares the tree `cls` reaches with the records `catalogue` holds under the same keys.

    With `data`, the engine of the store that holds the application's documents (or a pair
    (label, engine), the label naming the store in the report), each
    data-dependent change is also tried on those documents (at most `sample` of a collection); a
    breaking change that a full scan finds no document broken by is not counted as breaking.

    A root with no stored record is most often a mistyped domain or the wrong catalogue, which
    would otherwise pass as a tree of new models: it raises CatalogueError, naming the domains the
    catalogue holds, unless `new` says that the first check of a new tree is meant. The records
    are read in one snapshot of the store.
    """
    with snapshot(catalogue):
        report = _check(cls, catalogue, domain, new)
    if data is not None:
        report.data_store, engine = data_store(data)
        report.data = read(report.data_store, check_stored_data, cls, report.changes, engine, sample)
    return report


def _check(cls, catalogue, domain, new):
    # The stored records hold the same parameter bytes as the live dump where they agree.
    shared = {}
    live = live_tree(cls, domain, shared)
    root = live[-1]
    records = StoredRecords(catalogue, shared)
    records.preload(model.key for model in live)
    stored = {model.key: records.get(*model.key, known=model) for model in live}
    old_tree = []
    if stored[root.key] is not None:
        old_tree = records.tree(*root.key).models
    elif not new:
        raise CatalogueError(_not_stored(catalogue, root))
    # The drift a check reports is measured against the history, which must be sound.
    Store(catalogue).check_histories([*stored, *(model.key for model in old_tree)])
    return CheckReport(
        domain=root.domain,
        root=root.name,
        live_fingerprint=tree_fingerprint(live),
        stored_fingerprint=tree_fingerprint(old_tree) if old_tree else None,
        changes=compare_trees(live, stored, old_tree),
    )


def _not_stored(catalogue, root):
    return (f"{catalogue.label} has no stored record of {root.key_text} ({held_text(catalogue)});"
            " give --new for the first check of a new tree")
