"""A migration plan file, both ways: one canonical line written, and read back as hostile input.

A plan names code: the hooks of its operations (MODULE:FUNCTION) and the classes that compute
new identifiers (MODULE:CLASS). Reading a plan imports none of it. Each name must pass the one
naming policy of stored names (`orna_models._naming.refusal`: no standard-library module, no
module of this system), and `code_names` lists them for the run, which imports a name only when
its own command line names it again (see `allowed_code`): a plan is a file anyone can edit, so
its own word is never enough to run code.
"""
from orna_models._naming import refusal

from ..errors import CatalogueError
from ..gate.migration_ops import unstorable
from ..model.canonical import NESTING_LIMIT, NotCanonical, canonical_text, sha256
from ..model.plan_schema import PLAN_FORMAT, RESERVED, plan_layout_error
from ..model.schema import where
from ..model.values import Refused, from_json
from .json_text import read_json

# The levels of arrays and objects around a value an operation writes: the plan, its collections,
# a collection, its operations, an operation, a map, a pair.
_PLAN_LEVELS = 7


def plan_text(plan):
    """The plan with its fingerprint, as the one canonical line a file holds."""
    return canonical_text({**plan, "fingerprint": plan_fingerprint(plan)}) + "\n"


def plan_fingerprint(plan):
    """The SHA-256 of the canonical text of the plan without its fingerprint."""
    return sha256(canonical_text({key: value for key, value in plan.items() if key != "fingerprint"}))


def read_plan(path):
    """The plan in the file at `path`, every part of it checked; CatalogueError naming the first fault."""
    plan = read_json(path, NESTING_LIMIT + _PLAN_LEVELS)
    if isinstance(plan, dict) and plan.get("format") != PLAN_FORMAT:
        raise CatalogueError(f"{path} is not a migration plan (its format is not {PLAN_FORMAT!r})")
    error = plan_layout_error(plan)
    if error is not None:
        place, message = error
        raise CatalogueError(f"{path}: {where(place) or 'the plan'}: {message}")
    try:
        fingerprint = plan_fingerprint(plan)
    except NotCanonical as error:
        raise CatalogueError(f"{path}: {error}") from None
    if fingerprint != plan["fingerprint"]:
        raise CatalogueError(f"{path}: the plan was changed after it was made: its fingerprint is"
                             f" {plan['fingerprint'][:12]}…, its content's {fingerprint[:12]}…")
    seen = set()
    for position, entry in enumerate(plan["collections"]):
        place = f"{path}: .collections[{position}]"
        _check_collection(entry["collection"], seen, place)
        for number, operation in enumerate(entry["operations"]):
            _check_operation(operation, f"{place}.operations[{number}]")
    return plan


def _check_collection(collection, seen, place):
    # A collection twice would give one run two checkpoints under one name, and the run's own
    # records are no application's documents.
    if collection in seen:
        raise CatalogueError(f"{place} names the collection {collection} a second time")
    if collection.startswith(RESERVED):
        raise CatalogueError(f"{place} names {collection}, which holds the records of migration runs")
    seen.add(collection)


def _check_operation(operation, place):
    if operation["kind"] == "move" and operation["to"].startswith(RESERVED):
        raise CatalogueError(f"{place} moves documents into {operation['to']}, which holds the records of"
                             " migration runs")
    if not operation["path"] and "_id" in (operation["field"], operation.get("to") if operation["kind"] == "rename"
                                           else None):
        raise CatalogueError(f"{place} changes _id, the document's identifier: only a new key (rekey) gives one")
    for name in _names(operation):
        reason = refusal(name.partition(":")[0])
        if reason is not None:
            raise CatalogueError(f"{place} names {name}, which is refused: {reason}")
    values = [operation.get("value"), *(value for pair in operation.get("map", ()) for value in pair),
              *(operation.get("allowed") or ())]
    for value in values:
        try:
            why = unstorable(from_json(value))
        except Refused as error:
            raise CatalogueError(f"{place}: {error}") from None
        if why is not None:  # written, it would fail the batch's transaction on every resume
            raise CatalogueError(f"{place} writes {why}, which no store holds")


def _names(operation):
    return [operation[key] for key in ("hook", "class") if key in operation]


def code_names(plan):
    """Every MODULE:FUNCTION and MODULE:CLASS the plan's operations name, in their order."""
    names = {}
    for entry in plan["collections"]:
        for operation in entry["operations"]:
            names.update((name, None) for name in _names(operation))
    return list(names)


def allowed_code(plan, given):
    """The names of the plan's code that a run may import: every one, when `given` (the names its
    own command line gives) holds them all; CatalogueError naming the first it does not."""
    for name in code_names(plan):
        if name not in given:
            raise CatalogueError(f"the plan runs {name}: give it again on this command line to allow it"
                                 " (a plan alone never runs code)")
    return code_names(plan)
