"""`ledger`: which services read or write which versions of a model; `record` from a deployment, `show`."""
import argparse

from ...model.ledger import ROLES, parse_window, time_text
from ...model.live import document_class
from ...model.texts import plural
from ...operations.ledger import ledger_view, record_deployment, remove_damaged
from ...store.open import open_catalogue
from .. import options
from ..output import print_json
from ..status_codes import FINDINGS, OK
from ..tables import print_line, print_table

NAME = "ledger"
SUMMARY = "record and show which services read or write which versions of a model"
RECORD_EXAMPLES = ("ledger record --service billing --role reader app.models:Order --catalogue catalogue.db"
                   " --domain sales --env prod",)
SHOW_EXAMPLES = ("ledger show sales Order --catalogue catalogue.db",
                 "ledger show sales Order --catalogue catalogue.db --window 12h --json")
REMOVE_EXAMPLES = ("ledger remove-damaged sales Order --catalogue catalogue.db --dry-run",
                   "ledger remove-damaged sales Order --catalogue catalogue.db")
EXAMPLES = RECORD_EXAMPLES + SHOW_EXAMPLES + REMOVE_EXAMPLES


def add_arguments(parser):
    actions = parser.add_subparsers(dest="action", required=True, metavar="ACTION")
    record = _action(actions, "record", "record the versions the deployed code's tree matches", RECORD_EXAMPLES)
    record.add_argument("--service", required=True, help="the service that runs the code")
    record.add_argument("--role", choices=ROLES, default="reader", help="reader (default) or writer")
    options.target(record)
    record.add_argument("--env", default="", help="the environment it is deployed to (prod, staging)")
    options.json_flag(record)
    options.catalogue(record)
    show = _action(actions, "show", "list each version of a model with the services that use it", SHOW_EXAMPLES)
    options.key(show)
    options.window(show, "a use seen within it is live, else stale")
    options.json_flag(show)
    options.catalogue(show)
    remove = _action(actions, "remove-damaged", "remove the damaged ledger records of a model, which the gates"
                     " refuse to judge by", REMOVE_EXAMPLES)
    options.key(remove)
    remove.add_argument("--dry-run", action="store_true", help="name them without removing anything")
    options.json_flag(remove)
    options.catalogue(remove)


def _action(actions, name, summary, examples):
    lines = "".join(f"  python -m orna_models {line}\n" for line in examples)
    return actions.add_parser(name, help=summary, description=summary, epilog=f"examples:\n{lines}",
                              formatter_class=argparse.RawDescriptionHelpFormatter)


def run(args, out):
    return {"record": _record, "show": _show, "remove-damaged": _remove}[args.action](args, out)


def _record(args, out):
    catalogue = open_catalogue(args.catalogue)
    report = record_deployment(document_class(args.target), catalogue, args.domain, args.service, args.role,
                               args.env)
    if args.json:
        print_json({"domain": report.domain, "root": report.root, "catalogue": catalogue.label,
                    "recorded": [_use_json(use) for use in report.recorded],
                    "unmatched": [{"domain": domain, "model": model} for domain, model in report.unmatched],
                    "replaced": [_damaged_json(item) for item in report.replaced]}, out)
    else:
        who = f"{args.service} ({args.role}{', ' + args.env if args.env else ''})"
        for use in report.recorded:
            print(f"recorded: {who} uses {use.domain}/{use.model} version {use.version}", file=out)
        for domain, model in report.unmatched:
            print(f"not recorded: the code of {domain}/{model} matches no published version and not the stored"
                  " record (publish it first)", file=out)
        for item in report.replaced:
            print_line(f"replaced: the damaged ledger record {item.text} by the use recorded", out)
    return FINDINGS if report.unmatched else OK


def _show(args, out):
    catalogue = open_catalogue(args.catalogue)
    view = ledger_view(catalogue, args.domain, args.model, parse_window(args.window))
    status = FINDINGS if view.damaged else OK  # what the ledger says of the model is not whole
    if args.json:
        print_json({"domain": view.domain, "model": view.model, "window": args.window, "now": time_text(view.now),
                    "live": view.live, "versions": [
                        {"version": item.version, "live": item.live, "first_seen": time_text(item.first_seen),
                         "last_seen": time_text(item.last_seen), "uses": [_use_json(use, view) for use in item.uses]}
                        for item in view.versions], "damaged": [_damaged_json(item) for item in view.damaged]}, out)
        return status
    unread = f" ({plural(len(view.damaged), 'damaged record')} not read)" if view.damaged else ""
    if not view.versions:
        print(f"{view.domain}/{view.model}: no use recorded in {catalogue.label}{unread}", file=out)
    else:
        live = ", ".join(str(version) for version in view.live) or "none"
        print(f"{view.domain}/{view.model}: live within {args.window}: {live}{unread}", file=out)
        rows = [("version", "service", "role", "env", "hosts", "first seen", "last seen", "state")]
        for item in view.versions:
            for use in item.uses:
                rows.append((str(item.version), use.service, use.role, use.env, use.host_count_text,
                             time_text(use.first_seen), time_text(use.last_seen),
                             "live" if use.is_live(view.now, view.window) else "stale"))
        print_table(rows, out, keep={0, 2, 4, 5, 6, 7})
    for item in view.damaged:
        print_line(f"damaged: {item.text}", out)
    return status


def _remove(args, out):
    catalogue = open_catalogue(args.catalogue)
    removed = remove_damaged(catalogue, args.domain, args.model, args.dry_run)
    if args.json:
        print_json({"domain": args.domain, "model": args.model, "dry_run": args.dry_run,
                    "removed": [_damaged_json(item) for item in removed]}, out)
        return OK
    if not removed:
        print(f"{args.domain}/{args.model}: no damaged ledger record in {catalogue.label}", file=out)
    for item in removed:
        print_line(f"{'would remove' if args.dry_run else 'removed'}: {item.text}", out)
    return OK


def _use_json(use, view=None):
    found = {"service": use.service, "role": use.role, "env": use.env, "domain": use.domain, "model": use.model,
             "version": use.version, "first_seen": time_text(use.first_seen), "last_seen": time_text(use.last_seen),
             "hosts": list(use.hosts), "host_count": use.host_count, "host_count_exact": use.host_count_exact}
    if view is not None:
        found["live"] = use.is_live(view.now, view.window)
    return found


def _damaged_json(item):
    return {"record": item.record, "reason": item.reason}
