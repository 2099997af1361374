"""`restore`: an old version made current again, through the gate."""
from ...operations.publish import restore
from ...store.open import catalogue_for
from .. import options
from ..publish_report import print_report

NAME = "restore"
SUMMARY = "make an old version current again, through the gate"
EXAMPLES = ("restore sales Order 1 --catalogue catalogue.db --dry-run",
            'restore sales Order 1 --catalogue catalogue.db --allow-breaking "roll back release 12"')


def add_arguments(parser):
    options.json_flag(parser)
    options.key(parser)
    parser.add_argument("number", metavar="N", type=int, help="the version to restore")
    options.catalogue(parser)
    options.gated(parser)
    options.format_option(parser)


def run(args, out):
    catalogue = catalogue_for(args.catalogue, False)
    report = restore(catalogue, args.domain, args.model, args.number, args.message, args.dry_run,
                     args.allow_breaking)
    return print_report(report, catalogue, options.chosen_format(args), out, NAME)
