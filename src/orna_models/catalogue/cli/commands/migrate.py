"""`migrate`: carry the stored documents from the catalogue's versions to the live tree.

`migrate plan` writes the plan: the operations, with what the stored documents say of each when
--data is given. A change the plan cannot carry without a flag is named with the flag to give, one
line each on stderr, and nothing is written (exit status 2). `migrate run` carries it out on the
data store (exit status 1 when documents were left as they were, named), `verify` checks the
target tree on the data and records it, `status` shows the runs, `revert` gives a run's documents back.
"""
import json
import os
import sys

from ...errors import CatalogueError
from ...formats.plan_file import read_plan
from ...model.live import document_class
from ...model.texts import plural
from ...operations.migrate import imported_code, plan_migration
from ...operations.migrate_run import migration_status, revert_migration
from ...operations.migrate_verify import verify_migration
from ...operations.migrate_workers import MOST as MOST_WORKERS, run_migration
from ...store.address import ENVIRONMENT
from ...store.open import open_catalogue
from .. import options
from ..migration_report import print_revert, print_run, print_status, print_verify
from ..options import Mistake
from ..output import print_json, write_output
from ..progress import progress
from ..status_codes import FINDINGS, OK
from ..tables import fingerprint_text

NAME = "migrate"
SUMMARY = "plan, run, verify, list and revert the migrations of stored documents to the live classes"
EXAMPLES = (
    "migrate plan app.models:Order --catalogue catalogue.db --domain sales -o migrations/order-v2.json",
    "migrate plan app.models:Order --catalogue catalogue.db --domain sales --data orders.db"
    " --set Order.channel='\"web\"' -o plan.json",
    "migrate plan app.models:Order --catalogue catalogue.db --domain sales --rename Order.note=remark"
    " --map 'Order.status:\"sent\"=\"shipped\"' --hook Order.total=app.migrations:total -o plan.json",
    "migrate run plan.json --catalogue catalogue.db --data orders.db --dry-run",
    "migrate run plan.json --catalogue catalogue.db --data orders.db --keep-before --allow app.migrations:total",
    "migrate run plan.json --catalogue catalogue.db --data postgresql://app@db/orders --workers 4",
    "migrate verify plan.json --catalogue catalogue.db --data orders.db --allow app.models:Order",
    "migrate verify plan.json --catalogue catalogue.db --data orders.db --allow app.models:Order --window 1d",
    "migrate status --data orders.db",
    "migrate status --catalogue catalogue.db --data orders.db",
    "migrate revert 3f2a9c41d0e7-1 --catalogue catalogue.db --data orders.db",
)


def add_arguments(parser):
    subcommands = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")
    plan = subcommands.add_parser("plan", help="write the plan of a migration", description=_PLAN_HELP,
                                  epilog="examples:\n" + "".join(f"  python -m orna_models {line}\n"
                                                                 for line in EXAMPLES),
                                  formatter_class=parser.formatter_class)
    options.json_flag(plan)
    options.target(plan)
    options.catalogue(plan)
    plan.add_argument("--data", metavar="STORE", help="a store file or server address holding the application's"
                      " documents: count and name what each operation touches, and refuse what they show it"
                      " cannot carry")
    plan.add_argument("--rename", metavar="MODEL.OLD=NEW", action="append", default=[],
                      help="confirm a suggested rename: move the values of OLD to NEW")
    plan.add_argument("--set", metavar="MODEL.FIELD=JSON", action="append", default=[],
                      help="the value (JSON) of a field that became required and has no default")
    plan.add_argument("--map", metavar="MODEL.FIELD:OLD=NEW", action="append", default=[],
                      help="a value (JSON) the new choices drop, and the one (JSON) that replaces it")
    plan.add_argument("--hook", metavar="MODEL.FIELD=MODULE:FUNCTION", action="append", default=[],
                      help="your function (stored value, stored document) -> new stored value: for a field"
                           " that became required, or whose class changed")
    plan.add_argument("-o", "--output", metavar="PLAN.json", help="the plan file (default: standard output)")
    plan.set_defaults(subrun=_plan)
    for name, help_text, description, run_it in _SUBCOMMANDS:
        sub = subcommands.add_parser(name, help=help_text, description=description,
                                     epilog="examples:\n" + "".join(f"  python -m orna_models {line}\n"
                                                                    for line in EXAMPLES if f"migrate {name} " in line),
                                     formatter_class=parser.formatter_class)
        options.json_flag(sub)
        _ARGUMENTS[name](sub)
        sub.set_defaults(subrun=run_it)
    options.after_parsing(parser, _flags)


def _plan_and_data(parser):
    parser.add_argument("plan_file", metavar="PLAN", help="the plan file that migrate plan wrote")
    options.catalogue(parser)
    _data(parser)
    parser.add_argument("--allow", metavar="MODULE:NAME", action="append", default=[],
                        help="a hook or class the plan names, which this command may import (a plan alone never"
                             " runs code)")


def _data(parser):
    parser.add_argument("--data", metavar="STORE", required=True,
                        help="a store file or server address holding the application's documents")


def _run_arguments(parser):
    _plan_and_data(parser)
    parser.add_argument("--batch", type=int, default=1000, metavar="N",
                        help="documents a transaction (default 1000): a killed run repeats at most one batch")
    parser.add_argument("--rate", type=float, metavar="DOCS_PER_SECOND", help="read at most this many documents"
                        " a second, to spare the store's other users")
    parser.add_argument("--dry-run", action="store_true", help="write nothing at all; say what would change")
    parser.add_argument("--keep-before", action="store_true",
                        help="archive every changed document's previous state, so migrate revert can give it back")
    parser.add_argument("--workers", type=int, default=1, metavar="N",
                        help="run each collection in N processes, each over a part of its identifiers (a server"
                             " only; resume with the same N)")
    _window(parser)


def _window(parser):
    options.window(parser, "a plan that contracts is refused while the ledger holds a writer of a version before"
                           " its target seen within it")


def _verify_arguments(parser):
    _plan_and_data(parser)
    _window(parser)


def _status_arguments(parser):
    options.catalogue(parser)
    _data(parser)


def _revert_arguments(parser):
    parser.add_argument("run_id", metavar="RUN", help="the run's identifier, as migrate run printed it")
    _status_arguments(parser)


_ARGUMENTS = {"run": _run_arguments, "verify": _verify_arguments, "status": _status_arguments,
              "revert": _revert_arguments}


_PLAN_HELP = """\
write the plan of a migration: one operation for each data-dependent change from the models'
current versions to the live tree, at every path where each model is stored. The plan is
canonical JSON, stable byte for byte: commit it beside the code."""


def _flags(args):
    """Parses the flags of `plan` into the dictionaries `plan_migration` takes."""
    if args.subcommand == "run" and (args.batch < 1 or (args.rate is not None and not args.rate > 0)):
        raise Mistake("--batch and --rate take a number above 0")
    if args.subcommand == "run" and not 1 <= args.workers <= MOST_WORKERS:
        raise Mistake(f"--workers takes a number from 1 to {MOST_WORKERS}")
    if args.subcommand != "plan":
        return
    args.renames = dict(_split(text, "--rename", "MODEL.OLD=NEW") for text in args.rename)
    args.sets = {key: _json(value, f"--set {text}") for text in args.set
                 for key, value in [_split(text, "--set", "MODEL.FIELD=JSON")]}
    args.maps = {}
    for text in args.map:
        key, pair = _map(text)
        args.maps.setdefault(key, []).append(pair)
    args.hooks = dict(_split(text, "--hook", "MODEL.FIELD=MODULE:FUNCTION") for text in args.hook)


def _split(text, flag, form):
    key, equals, value = text.partition("=")
    if not (key and equals and value):
        raise Mistake(f"{flag} takes {form}, got {text!r}")
    return key, value


def _map(text):
    key, colon, rest = text.partition(":")
    # The first "=" at which both sides are JSON values: a value may hold "=" itself.
    for position, character in enumerate(rest):
        if character == "=" and colon:
            try:
                return key, (_strict(rest[:position]), _strict(rest[position + 1:]))
            except ValueError:
                continue
    raise Mistake(f"--map takes MODEL.FIELD:OLD=NEW with OLD and NEW JSON values, got {text!r}")


def _json(text, where):
    try:
        return _strict(text)
    except ValueError as error:
        raise Mistake(f"{where}: not a JSON value ({error})") from None


def _strict(text):
    def refuse(constant):
        raise ValueError(f"{constant} is no JSON value")

    return json.loads(text, parse_constant=refuse)


def run(args, out):
    return args.subrun(args, out)


def _plan(args, out):
    catalogue = open_catalogue(args.catalogue)
    cls = document_class(args.target)
    data = options.data_store(args)
    report = plan_migration(cls, catalogue, args.domain, data=data, renames=args.renames, sets=args.sets,
                            maps=args.maps, hooks=args.hooks, target=args.target)
    if report.needed:
        if args.json:
            print_json(report.as_json(), out)
        raise _Needed(report.needed)
    if args.output or not args.json:
        write_output(report.text, args.output, out)
    if args.json:
        print_json(report.as_json(), out)
    elif args.output:
        _print_summary(report, args.output, out)
    return OK


def _run(args, out):
    plan = read_plan(args.plan_file)
    catalogue = open_catalogue(args.catalogue)
    data = options.data_store(args)
    total = sum(entry.get("scanned", 0) for entry in plan["collections"]) or None
    watch = progress(sys.stderr, args.json, total)
    try:
        report = run_migration(plan, catalogue, data, batch=args.batch, rate=args.rate, dry_run=args.dry_run,
                               keep_before=args.keep_before, allow=args.allow, progress=watch, window=args.window,
                               workers=args.workers)
    except BaseException:
        if watch is not None:
            watch.close(finished=False)
        raise
    if watch is not None:
        watch.close()
    _shown(args, report, print_run, out)
    return OK if report.complete else FINDINGS


def _verify(args, out):
    plan = read_plan(args.plan_file)
    catalogue = open_catalogue(args.catalogue)
    if plan["target"] not in args.allow:
        raise CatalogueError(f"verify imports the plan's target {plan['target']}: give --allow {plan['target']}"
                             " (a plan alone never runs code)")
    imported_code(plan["target"])  # the naming policy judges it before anything is imported
    cls = document_class(plan["target"])
    report = verify_migration(plan, cls, catalogue, options.data_store(args), allow=args.allow, window=args.window)
    _shown(args, report, print_verify, out)
    return OK if report.safe else FINDINGS


def _status(args, out):
    report = migration_status(options.data_store(args), catalogue=_catalogue_if_named(args))
    _shown(args, report, print_status, out)
    return OK


def _revert(args, out):
    report = revert_migration(args.run_id, options.data_store(args), catalogue=_catalogue_if_named(args))
    _shown(args, report, print_revert, out)
    return FINDINGS if report.conflicts else OK


def _catalogue_if_named(args):
    """status and revert read the catalogue where --catalogue or ORNA_CATALOGUE names one; they work
    on the data store alone otherwise."""
    return open_catalogue(args.catalogue) if args.catalogue or os.environ.get(ENVIRONMENT) else None


def _shown(args, report, printer, out):
    if args.json:
        print_json(report.as_json(), out)
    else:
        printer(report, out)


_SUBCOMMANDS = (
    ("run", "carry out a plan on the data store", "carry out a plan on the data store, batch by batch, each batch"
     " one transaction with its checkpoint: a run killed anywhere resumes with the same command.", _run),
    ("verify", "check the target tree on the stored data, and record it", "run the data check of the plan's"
     " target tree; with no offending document, record in the catalogue that the plan's run made it safe on"
     " stored data, so a publish of it passes.", _verify),
    ("status", "the runs recorded in a data store", "the runs recorded in the data store: their state, counts and"
     " the documents they left as they were; with a catalogue (--catalogue or ORNA_CATALOGUE), the target of"
     " each run's plan, its versions, and whether it was verified and published.", _status),
    ("revert", "give back the documents a run changed", "give back every document a run made with --keep-before"
     " changed, as it was, where no one has changed it since; with a catalogue (--catalogue or ORNA_CATALOGUE),"
     " refused while the catalogue holds the plan's target as current.", _revert),
)


class _Needed(CatalogueError):
    """The flags a plan needs, one line each."""

    def __init__(self, needed):
        super().__init__("\nerror: ".join(needed))


def _print_summary(report, path, out):
    plan = report.plan
    operations = [(entry, operation) for entry in plan["collections"] for operation in entry["operations"]]
    print(f"wrote {path}: {plural(len(operations), 'operation')} in {plural(len(plan['collections']), 'collection')},"
          f" fingerprint {fingerprint_text(plan['fingerprint'])}", file=out)
    for entry, operation in operations:
        where = ".".join(step[0] + ("[]" if step[1] else "") for step in operation["path"])
        name = operation["field"] if operation["field"] is not None else "(document)"
        line = f"  {entry['collection']}: {operation['kind']} {operation['model']}.{name}"
        line += f" at {where}" if where else ""
        data = operation.get("data")
        if data is not None:
            line += f": {data['documents']:,} documents"
            line += f", first {', '.join(repr(doc_id) for doc_id in data['first'])}" if data["first"] else ""
            line += f"; {data['failing']:,} it cannot take" if data["failing"] else ""
        print(line, file=out)
    for suggestion in report.suggestions:
        print(f"suggested rename {suggestion['model']}.{suggestion['old']} -> {suggestion['new']}: planned as a"
              f" removal and an addition; give {suggestion['flag']} to confirm it", file=out)

