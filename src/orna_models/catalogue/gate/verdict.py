"""The gate of `publish`: each change judged by its rule's level in each direction (see `registry`).

Backward: the new class reads correctly every document stored under the versions it is compared
with. Forward: processes holding those versions read correctly what the new class stores (the
modes that guard them are in `model.modes`).

The gate is a pure function of the candidate descriptions, the versions they are compared with
and the modes: the command, the API and the tests all call `gate`, and storage only records its
verdict.
"""
from dataclasses import dataclass, field

from ..model.canonical import canonical_text
from ..model.modes import BACKWARD, DEFAULT_MODE, MODES
from ..model.texts import value_text
from .compare import Comparisons, compare_models, dropped_choices, judge_held
from .lineage import first_at, places, summary_changes
from .registry import BREAKING, COMPATIBLE, DIRECTIONS, IF_REQUIRED, REMEDIES, REVIEW

# What to do about a refused change of a rule without a remedy of its own.
_ANY_REMEDY = "undo the change"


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
    """The directions of `mode` that refuse `change`: where it is breaking, or to review when the
    mode refuses what is to review."""
    directions, _, refuses_review = MODES[mode]
    refused = (BREAKING, REVIEW) if refuses_review else (BREAKING,)
    return tuple(direction for direction in directions if level(change, direction) in refused)


@dataclass(frozen=True)
class Compared:
    """A version a candidate is compared with: its number and its model's description.

    `held(name)` gives the description of a class its fields held, as that version held it, or
    None when it is not known (then a change of what a field holds stays breaking).
    """

    number: object  # int, or "current" for stored records that no version holds
    fingerprint: str
    description: object
    held: object = None


@dataclass(frozen=True)
class Summarised:
    """A lineage given by its summary (see `summary`), its versions read only when a change needs them.

    `held(pins)` gives the lookup of held classes for the pins of a summary (see `Compared`);
    `entries(field, mask)` gives (place, whole canonical entry) of the field of that name in each
    version at the places of `mask`.
    """

    summary: object
    held: object
    entries: object


@dataclass(frozen=True)
class Scope:
    """Which versions of a lineage the gate compares a candidate with, in each direction.

    The versions up to `retired` are compared with in no direction (0: none is retired). The
    forward direction is judged against the contents whose fingerprints `forward` holds (those a
    live reader uses) and the lineage's latest version, always; None judges it against every
    version the mode names. The backward direction is judged against every version kept.
    """

    retired: int = 0
    forward: object = None  # a frozenset of fingerprints, or None

    def directions(self, mode, number, fingerprint, latest):
        """The directions of `mode` in which the version `number` of that fingerprint is compared with."""
        if type(number) is int and number <= self.retired:
            return ()
        return tuple(direction for direction in MODES[mode][0] if direction == BACKWARD or self.forward is None
                     or fingerprint == latest or fingerprint in self.forward)


    def few(self, mode):
        """Whether the scope leaves `mode` the versions live readers use alone (and the latest):
        forward is all it guards. Reading those few beats going through a summary of them all."""
        return self.forward is not None and BACKWARD not in MODES[mode][0]

    def kept(self, contents, mode):
        """The (number, fingerprint) contents, oldest first, that are compared with in some direction
        of `mode`, when the scope leaves few (see `few`); else `contents` as they are."""
        if not contents or not self.few(mode):
            return contents
        latest = contents[-1][1]
        return [pair for pair in contents if pair[1] in self.forward or pair[1] == latest]


EVERY_VERSION = Scope()


@dataclass(frozen=True)
class Offence:
    """A change that the mode refuses: against which versions, in which directions, under which mode."""

    change: object
    versions: tuple
    directions: tuple
    mode: str

    @property
    def level(self):
        """Breaking where a direction that refused it finds it breaking; else to review."""
        return BREAKING if any(level(self.change, d) == BREAKING for d in self.directions) else REVIEW

    @property
    def remedy(self):
        """What to change in the code so that it passes."""
        remedy = REMEDIES.get(self.change.rule, _ANY_REMEDY)
        if self.change.rule == "FIELD_CHOICES_NARROWED":
            remedy += _dropped(self.change.old, self.change.new)
        return remedy

    @property
    def hint(self):
        """What to do about it: the remedy, then what refused it and the ways past."""
        return (f"{self.remedy}; refused by mode {self.mode} ({', '.join(self.directions)}): else publish with"
                " --allow-breaking REASON, or set another mode")

    def as_json(self):
        return {**self.change.as_json(), "level": self.level, "check_level": self.change.level,
                "versions": list(self.versions), "directions": list(self.directions), "mode": self.mode,
                "remedy": self.remedy, "hint": self.hint}


def _dropped(before, after):
    if before is None:
        return " (it admitted every value: drop the new choices)"
    values = dropped_choices(before, after)
    return f" (dropped: {', '.join(map(value_text, values))})" if values else ""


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


def _unknown(name):
    return None


def judge(candidate, lineage, mode, compare=compare_models, held=None, scope=EVERY_VERSION):
    """The verdict on one candidate model description against the versions of its lineage.

    `compare(old, new)` gives the changes between two descriptions (a caller that has compared
    some pairs already passes one that remembers them). `held(name)` gives the description of a
    class the candidate's fields hold, in the candidate's tree. `scope` says which versions each
    direction is judged against. A change found against several versions is one offence that
    names them all, refused in each direction that finds it against one of them.
    """
    if isinstance(lineage, Summarised):
        return _judge_summarised(candidate, lineage, mode, held, scope)
    verdict = ModelVerdict(candidate.key, mode, candidate.fingerprint, [])
    latest = lineage[-1].fingerprint if lineage else None
    found = {}  # the change's canonical text: (change, versions, directions)
    for version in compared_with(lineage, mode):
        opened = scope.directions(mode, version.number, version.fingerprint, latest)
        if not opened:
            continue
        verdict.compared.append(version.number)
        if version.fingerprint == candidate.fingerprint:
            continue
        changes = judge_held(compare(version.description, candidate), version.held or _unknown, held or _unknown)
        for change in changes:
            directions = tuple(direction for direction in breaks(change, mode) if direction in opened)
            if directions:
                key = canonical_text(change.as_json())
                entry = found.setdefault(key, [change, [], set()])
                entry[1].append(version.number)
                entry[2].update(directions)
    verdict.offences = [Offence(change, tuple(numbers), _in_order(change, mode, directions), mode)
                        for change, numbers, directions in found.values()]
    return verdict


def _in_order(change, mode, directions):
    return tuple(direction for direction in breaks(change, mode) if direction in directions)


def _judge_summarised(candidate, lineage, mode, held, scope):
    """`judge` against a summarised lineage: the same verdict, each distinct part compared once.

    The versions compared with are every content of the lineage (transitive) or its latest, less
    those `scope` leaves out: a mask of places for each direction. A change found twice against
    one version names that version twice, as `judge` does.
    """
    summary = lineage.summary
    verdict = ModelVerdict(candidate.key, mode, candidate.fingerprint, [])
    if not MODES[mode][0]:
        return verdict
    masks = _direction_masks(summary, mode, scope)
    chosen = _union(masks.values())
    verdict.compared = [summary.numbers[place] for place in places(chosen)]
    found = {}  # the change's canonical text: [change, directions, masks, first]

    def refused(change):
        return bool(breaks(change, mode))

    for change, mask, rank in summary_changes(candidate, lineage, chosen, refused, held):
        directions = [direction for direction in breaks(change, mode) if mask & masks[direction]]
        if not directions:
            continue
        mask &= _union(masks[direction] for direction in directions)
        first = first_at(summary, mask, rank)
        key = canonical_text(change.as_json())
        if key in found:
            found[key][1].update(directions)
            found[key][2].append(mask)
            found[key][3] = min(found[key][3], first)
        else:
            found[key] = [change, set(directions), [mask], first]
    for change, directions, masks_found, _ in sorted(found.values(), key=lambda item: item[3]):
        numbers = tuple(summary.numbers[place] for place in places(_union(masks_found))
                        for mask in masks_found if mask >> place & 1)
        verdict.offences.append(Offence(change, numbers, _in_order(change, mode, directions), mode))
    return verdict


def _direction_masks(summary, mode, scope):
    """{direction: the places of the summary it is judged against} for the directions of `mode`."""
    count = len(summary.numbers)
    every = (1 << count) - 1 if MODES[mode][1] else 1 << (count - 1)
    kept = sum(1 for number in summary.numbers if number <= scope.retired)
    every &= ~((1 << kept) - 1)  # the numbers ascend: the retired ones come first
    forward = every
    if scope.forward is not None:
        wanted = {bytes.fromhex(fingerprint) for fingerprint in scope.forward}
        forward &= (1 << (count - 1)) | _union(1 << place for place in range(count - 1)
                                                if summary.fingerprints[32 * place:32 * place + 32] in wanted)
    return {direction: every if direction == BACKWARD else forward for direction in MODES[mode][0]}


def _union(masks):
    union = 0
    for mask in masks:
        union |= mask
    return union


def gate(candidates, lineages, modes, compare=None, held=None, scopes=None):
    """Verdicts on candidate models: `lineages` and `modes` map each model key to its lineage and mode.

    A model missing from `lineages` has nothing to be compared with; from `modes`, the default.
    `compare(old, new)` compares two models: by default a new `Comparisons`, so each candidate's
    comparisons with the parts its lineage's versions share are made once; a caller that has
    compared with one already passes it. `held(name)` gives a class of the candidates' tree by
    name (see `judge`). `scopes` maps a model key to its Scope (every version, when missing).
    """
    compare = compare or Comparisons()
    scopes = scopes or {}
    return [judge(model, lineages.get(model.key, []), modes.get(model.key, DEFAULT_MODE), compare, held,
                  scopes.get(model.key, EVERY_VERSION))
            for model in candidates]
