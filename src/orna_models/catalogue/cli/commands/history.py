"""`history`: the published versions of a model and the changes of its mode."""
from dataclasses import asdict

from ...errors import CatalogueError
from ...gate.compare import compare_models
from ...model.description import description
from ...model.modes import effective_mode
from ...model.texts import versions_upto
from ...operations.drift import Drift
from ...store.history import Store, versions
from ...store.open import open_catalogue
from ...store.records import StoredRecords
from .. import options
from ..findings import print_drift
from ..migration_report import migration_note
from ..output import print_json
from ..status_codes import OK
from ..tables import fingerprint_text, print_table

NAME = "history"
SUMMARY = "list the published versions of a model and the changes of its mode"
EXAMPLES = ("history sales Order --catalogue catalogue.db",
            "history sales Order --catalogue catalogue.db --newest-first")


def add_arguments(parser):
    options.json_flag(parser)
    options.key(parser)
    options.catalogue(parser)
    parser.add_argument("--newest-first", action="store_true", help="list the latest version first")


def run(args, out):
    catalogue = open_catalogue(args.catalogue)
    found = versions(catalogue, args.domain, args.model)
    stored = StoredRecords(catalogue).get(args.domain, args.model)
    if not found and stored is None:
        raise CatalogueError(f"no stored model {args.domain}/{args.model} in {catalogue.label}")
    store = Store(catalogue)
    mode_changes = [item for item in store.mode_changes_of(args.domain) if item.model in ("", args.model)]
    retirements = [item for item in store.retirements_of(args.domain) if item.model == args.model]
    retired = max((item.upto for item in retirements), default=0)
    mode = effective_mode(store.modes_of(args.domain), args.model)
    changes = []
    if found and stored is not None and stored.fingerprint != found[-1].fingerprint:
        changes = compare_models(description(found[-1].model), stored)
    if args.newest_first:
        found, mode_changes, retirements = found[::-1], mode_changes[::-1], retirements[::-1]
    if args.json:
        print_json({"domain": args.domain, "model": args.model, "mode": mode,
                    "current": max((item.number for item in found), default=None),
                    "versions": [{**asdict(item), "retired": item.number <= retired} for item in found],
                    "mode_changes": [asdict(item) for item in mode_changes],
                    "retired": retired or None, "retirements": [asdict(item) for item in retirements],
                    "drift": [item.as_json() for item in changes]}, out)
        return OK
    _print_versions(args, found, mode, retired, out)
    _print_mode_changes(mode_changes, out)
    _print_retirements(retirements, out)
    if changes:
        print_drift([Drift(args.domain, args.model, max(item.number for item in found), changes)], out)
    return OK


def _print_versions(args, found, mode, retired, out):
    if not found:
        print(f"{args.domain}/{args.model} has no published version yet: its first publish makes version 1",
              file=out)
        return
    print(f"{args.domain}/{args.model}: current version {max(item.number for item in found)}, mode {mode}"
          f"{f', {versions_upto(retired)} retired' if retired else ''}", file=out)
    rows = [("version", "time", "lineage", "fingerprint", "origin", "restores", "waived", "note")]
    for item in found:
        origin = f"{item.origin['user']}@{item.origin['host']}"
        on_data = item.on_data and (f"accepted on data: {', '.join(item.on_data['rules'])}, none of"
                                    f" {item.on_data['documents']:,} documents in {item.on_data['store']} broke"
                                    f"{migration_note(item.on_data)}")
        note = " / ".join(text for text in ("retired" if item.number <= retired else None, item.origin["message"],
                                            item.reason, on_data, _readers_note(item.readers)) if text)
        rows.append((str(item.number), item.time, str(item.lineage), fingerprint_text(item.fingerprint), origin,
                     "" if item.restores is None else str(item.restores), ", ".join(item.waived), note))
    print_table(rows, out, keep={0, 1, 2, 3})


def _readers_note(readers):
    """What a version judged forward against live readers only records of it."""
    if readers is None:
        return None
    live = ", ".join(map(str, readers["live"])) or "none"
    skipped = f"; not judged forward against {', '.join(map(str, readers['skipped']))}" if readers["skipped"] else ""
    return f"readers live within {readers['window']}: {live}{skipped}"


def _print_retirements(retirements, out):
    if not retirements:
        return
    print("retirements:", file=out)
    rows = [("time", "retired", "origin", "window", "data", "reason")]
    for item in retirements:
        rows.append((item.time, versions_upto(item.upto), f"{item.user}@{item.host}", item.window, item.data or "",
                     item.reason))
    print_table(rows, out, keep={0, 1})


def _print_mode_changes(mode_changes, out):
    if not mode_changes:
        return
    print("changes of the mode:", file=out)
    rows = [("time", "set on", "mode", "was", "origin", "message")]
    for item in mode_changes:
        rows.append((item.time, "model" if item.model else "domain", item.mode or "(unset)",
                     item.previous or "(unset)", f"{item.user}@{item.host}", item.message or ""))
    print_table(rows, out, keep={0, 1, 2, 3})
