"""`retire`: the gate stops comparing with versions 1 to N of a model; history keeps them."""
from ...model.ledger import time_text
from ...model.texts import versions_upto
from ...operations.retire import retire
from ...store.open import open_catalogue
from .. import options
from ..output import print_json
from ..status_codes import FINDINGS, OK
from ..tables import print_table

NAME = "retire"
SUMMARY = "stop the gate comparing with a model's versions 1 to N, unless the ledger or the documents use them"
EXAMPLES = ('retire sales Order --upto 3 --reason "every service reads version 4 on" --catalogue catalogue.db',
            'retire sales Order --upto 3 --reason "migrated" --window 30d --data orders.db --catalogue catalogue.db',
            'retire sales Order --upto 3 --reason "ask first" --dry-run --json --catalogue catalogue.db')


def add_arguments(parser):
    options.json_flag(parser)
    options.key(parser)
    parser.add_argument("--upto", metavar="N", type=options.positive, required=True,
                        help="retire versions 1 to N (N below the current version)")
    parser.add_argument("--reason", metavar="TEXT", required=True, help="why: recorded with the retirement")
    options.window(parser, "a use of a version seen within it holds the version")
    parser.add_argument("--dry-run", action="store_true", help="answer without storing anything")
    options.catalogue(parser)
    options.data_options(parser)


def run(args, out):
    catalogue = open_catalogue(args.catalogue)
    report = retire(catalogue, args.domain, args.model, args.upto, args.reason, args.window,
                    options.data_store(args), args.sample, args.dry_run)
    if args.json:
        print_json(report.as_json(), out)
    else:
        _print_text(report, catalogue, out)
    return FINDINGS if report.refused else OK


def _print_text(report, catalogue, out):
    where = f"{report.domain}/{report.model} in {catalogue.label}"
    if report.status == "unchanged":
        print(f"nothing to retire: {versions_upto(report.previous)} of {where} retired already", file=out)
        return
    if not report.refused:
        would = "would retire" if report.dry_run else "retired"
        print(f"{would}: {versions_upto(report.upto)} of {where}; the gate compares with the versions from"
              f" {report.upto + 1} on", file=out)
        return
    print(f"refused: retiring {versions_upto(report.upto)} of {where}; nothing {'would be ' if report.dry_run else ''}"
          "stored", file=out)
    if report.in_use:
        print(f"live within {report.window}:", file=out)
        rows = [("version", "service", "role", "env", "hosts", "last seen")]
        rows += [(str(use.version), use.service, use.role, use.env, use.host_count_text, time_text(use.last_seen))
                 for use in report.in_use]
        print_table(rows, out, keep={0, 2, 4, 5})
    for change, finding in report.breaking:
        print(f"stored documents of {report.data} would break under the versions kept: {change.rule}"
              f" {change.message}: {finding.summary()}", file=out)
