"""A plan that contracts is not run, nor its verification recorded, while the catalogue's ledger
holds a live writer of a version before the plan's target.

Such a writer still stores documents of the shape the plan takes away (`gate/contracting.py`):
a removed field written again, a dropped choice, a document under its old identifier or in its
old collection. The versions before the target are those of each model the plan changes that
the catalogue holds now, and the record no version holds (`current`), which is the shape the plan
migrates from too. A plan that only expands is run whatever the ledger holds.
"""
import time

from ..errors import CatalogueError
from ..gate.contracting import contracting
from ..model.ledger import CURRENT, DEFAULT_WINDOW, live_before, parse_window, time_text
from ..store.access import snapshot
from ..store.history import Store
from ..store.ledger import Ledger


def old_writers(plan, catalogue, window=DEFAULT_WINDOW, now=None):
    """The live uses (model.ledger.Use) by writers of a version before the plan's target of each
    model the plan changes, seen within `window` (a text: 7d) before `now`; one read of the ledger."""
    now = time.time() if now is None else now
    seconds = parse_window(window)
    domain = plan["domain"]
    changed = [model["name"] for model in plan["models"] if model["from"] != model["to"]]
    with snapshot(catalogue):
        heads = Store(catalogue).heads_of([domain])
        uses = Ledger(catalogue).uses_of(domain) if changed else []
    found = []
    for name in changed:
        head = heads.get((domain, name))
        mine = [use for use in uses if use.model == name]
        found += live_before(mine, now, seconds, head.number if head is not None else 0, roles=("writer",))
        found += [use for use in mine if use.version == CURRENT and use.role == "writer" and use.is_live(now, seconds)]
    return found


def require_no_old_writers(plan, catalogue, doing, window=DEFAULT_WINDOW, now=None):
    """Refuses `doing` (what the command would do, as "run" or "record the verification") of a
    contracting plan while a writer of a version before its target is live, naming each."""
    taken = contracting(plan)
    if not taken:
        return
    writers = old_writers(plan, catalogue, window, now)
    if not writers:
        return
    named = "; ".join(f"{use.service}{f' ({use.env})' if use.env else ''} writes {use.domain}/{use.model} version"
                      f" {use.version}, last seen {time_text(use.last_seen)}" for use in writers)
    raise CatalogueError(f"cannot {doing} the plan: it contracts ({', '.join(taken)}) while the ledger of"
                         f" {catalogue.label} holds a live writer of a version before its target within {window}:"
                         f" {named}; deploy the plan's target to those writers first, then {doing} once their"
                         f" uses are stale ({window} after their last sighting), or give a shorter --window once"
                         " they have stopped")
