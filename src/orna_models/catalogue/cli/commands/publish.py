"""`publish`: the gate before a deployment; stores a live tree if its history's compatibility mode accepts it."""
from ...model.live import document_class, live_tree
from ...operations.project import publish_project
from ...operations.publish import publish
from ...store.open import catalogue_for
from .. import options
from ..publish_report import print_project, print_report

NAME = "publish"
SUMMARY = "store a live tree if its history's compatibility mode accepts it"
EXAMPLES = ("publish app.models:Order --catalogue catalogue.db --domain sales --new",
            'publish app.models:Order --catalogue catalogue.db --domain sales --message "release 12"',
            "publish app.models:Order --catalogue catalogue.db --domain sales --dry-run --json",
            "publish app.models:Order --catalogue catalogue.db --domain sales --data orders.db",
            "publish app.models:Order --catalogue catalogue.db --domain sales --readers live:7d",
            "publish --dry-run --format github     (every root of [tool.orna_models] in pyproject.toml)")


def add_arguments(parser):
    options.json_flag(parser)
    options.targets(parser)
    options.catalogue(parser)
    options.gated(parser)
    options.new(parser, "the catalogue file or the domain may not exist yet: a first publish")
    options.data_options(parser)
    options.readers(parser)
    options.format_option(parser)


def run(args, out):
    if options.over_project(args):
        return _run_project(args, out)
    # The user's code first: a module that fails to import is theirs to fix, not the catalogue's.
    cls = document_class(args.targets[0])
    catalogue = catalogue_for(args.catalogue, args.new)
    report = publish(cls, catalogue, args.domain, args.message, args.dry_run, args.allow_breaking, new=args.new,
                     data=options.data_store(args), sample=args.sample, readers=args.readers)
    return print_report(report, catalogue, options.chosen_format(args), out, NAME,
                        lambda: live_tree(cls, args.domain))


def _run_project(args, out):
    """The union of each domain's roots through the gate: one report, one exit status."""
    project = options.project(args)
    result = publish_project(project, args.catalogue, args.message, args.dry_run,
                             args.allow_breaking, new=args.new, data=options.data_store(args), sample=args.sample,
                             readers=args.readers)
    return print_project(result, project, options.chosen_format(args), out, NAME)
