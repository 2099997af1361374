"""Compatibility modes, the level of each rule in each direction, and the gate of `publish`.

Backward: the new class reads correctly every document stored under the versions it is compared
with. Forward: processes holding those versions read correctly what the new class stores. A mode
names the directions it guards and whether it compares with the latest version of a lineage or
with every version of it (transitive).

The gate is a pure function of the candidate descriptions, the versions they are compared with
and the modes: the command, the API and the tests all call `gate`, and storage only records its
verdict.
"""
from dataclasses import dataclass, field

from .rules import BREAKING, COMPATIBLE, compare_models

BACKWARD, FORWARD = "backward", "forward"

# Mode name: (directions guarded, transitive).
MODES = {
    "backward": ((BACKWARD,), False),
    "backward-transitive": ((BACKWARD,), True),
    "forward": ((FORWARD,), False),
    "forward-transitive": ((FORWARD,), True),
    "full": ((BACKWARD, FORWARD), False),
    "full-transitive": ((BACKWARD, FORWARD), True),
    "none": ((), False),
}
DEFAULT_MODE = "backward-transitive"

# A removed field breaks old readers only when they required it and had no default to fall back on.
IF_REQUIRED = "breaking if required"

# Rule: (level backward, level forward). Backward asks whether the new class reads old documents;
# forward whether old classes read new documents (they ignore entries that are no field of theirs).
DIRECTIONS = {
    "MODEL_ADDED": (COMPATIBLE, COMPATIBLE),
    "MODEL_UNREACHED": (COMPATIBLE, COMPATIBLE),
    "MODEL_KIND_CHANGED": (BREAKING, BREAKING),
    "MODEL_PARENT_CHANGED": (BREAKING, BREAKING),
    "MODEL_COLLECTION_CHANGED": (BREAKING, BREAKING),
    "MODEL_KEY_CHANGED": (BREAKING, BREAKING),
    "MODEL_SETTING_CHANGED": (COMPATIBLE, COMPATIBLE),
    # Two classes would rebuild from one record: whichever is stored last, the other reads wrong.
    "MODEL_NAME_COLLISION": (BREAKING, BREAKING),
    "FIELD_ADDED": (COMPATIBLE, COMPATIBLE),
    "FIELD_ADDED_REQUIRED": (BREAKING, COMPATIBLE),
    "FIELD_REMOVED": (BREAKING, IF_REQUIRED),
    "FIELD_CLASS_CHANGED": (BREAKING, BREAKING),
    "FIELD_ITEM_CHANGED": (BREAKING, BREAKING),
    "FIELD_DOCUMENT_CHANGED": (BREAKING, BREAKING),
    "FIELD_NOW_REQUIRED": (BREAKING, COMPATIBLE),
    # Old readers with no default to fall back on require what new documents may lack.
    "FIELD_NO_LONGER_REQUIRED": (COMPATIBLE, BREAKING),
    "FIELD_CHOICES_NARROWED": (BREAKING, COMPATIBLE),
    "FIELD_CHOICES_WIDENED": (COMPATIBLE, BREAKING),
    "FIELD_UNREADABLE": (BREAKING, BREAKING),
    "FIELD_CHANGED": (COMPATIBLE, COMPATIBLE),
    "FIELD_MOVED": (COMPATIBLE, COMPATIBLE),
}


def level(change, direction):
    """The level of one change in one direction; a rule without an entry is breaking both ways."""
    backward, forward = DIRECTIONS.get(change.rule, (BREAKING, BREAKING))
    found = backward if direction == BACKWARD else forward
    if found == IF_REQUIRED:
        params = _own_params(change.old)
        return BREAKING if params.get("required") and params.get("default") is None else COMPATIBLE
    return found


def _own_params(entry):
    """The field's own parameters from its canonical entry (a list field's are its list parameters)."""
    if not isinstance(entry, dict):
        return {}
    params = entry.get("list_params") if "list_params" in entry else entry.get("params")
    return params if isinstance(params, dict) else {}


def breaks(change, mode):
    """The directions of `mode` in which `change` is breaking."""
    return tuple(direction for direction in MODES[mode][0] if level(change, direction) == BREAKING)


@dataclass(frozen=True)
class Compared:
    """A version a candidate is compared with: its number and its model's description."""

    number: object  # int, or "current" for stored records that no version holds
    fingerprint: str
    description: object


@dataclass(frozen=True)
class Offence:
    """A change that the mode refuses: against which version, in which directions."""

    change: object
    version: object
    directions: tuple

    def as_json(self):
        return {**self.change.as_json(), "version": self.version, "directions": list(self.directions)}


@dataclass
class ModelVerdict:
    key: tuple
    mode: str
    fingerprint: str
    compared: list  # version numbers compared with, one per distinct fingerprint
    offences: list = field(default_factory=list)

    @property
    def accepted(self):
        return not self.offences


def compared_with(lineage, mode):
    """The versions of `lineage` (oldest first) that `mode` compares with, one per distinct fingerprint.

    A fingerprint met several times is compared once, under its latest number.
    """
    if not lineage or not MODES[mode][0]:
        return []
    chosen = lineage if MODES[mode][1] else lineage[-1:]
    latest = {}
    for version in chosen:
        latest.pop(version.fingerprint, None)
        latest[version.fingerprint] = version
    return list(latest.values())


def judge(candidate, lineage, mode, compare=compare_models):
    """The verdict on one candidate model description against the versions of its lineage.

    `compare(old, new)` gives the changes between two descriptions (a caller that has compared
    some pairs already passes one that remembers them).
    """
    verdict = ModelVerdict(candidate.key, mode, candidate.fingerprint, [])
    for version in compared_with(lineage, mode):
        verdict.compared.append(version.number)
        if version.fingerprint == candidate.fingerprint:
            continue
        for change in compare(version.description, candidate):
            directions = breaks(change, mode)
            if directions:
                verdict.offences.append(Offence(change, version.number, directions))
    return verdict


def gate(candidates, lineages, modes, compare=compare_models):
    """Verdicts on candidate models: `lineages` and `modes` map each model key to its lineage and mode.

    A model missing from `lineages` has nothing to be compared with; from `modes`, the default.
    """
    return [judge(model, lineages.get(model.key, []), modes.get(model.key, DEFAULT_MODE), compare)
            for model in candidates]
