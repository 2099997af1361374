"""`import`: the models of an exported JSON file (or a whole catalogue's baseline file) into a catalogue.

Named `import_` as `import` is Python's own word.
"""
from ...formats.baseline_file import is_baseline
from ...formats.tree_file import read_catalogue_file
from ...model.texts import one_line, plural
from ...operations.backup import import_baseline
from ...operations.imports import imported
from ...operations.publish import PublishReport
from ...store.open import catalogue_for
from .. import options
from ..output import print_json
from ..publish_report import print_report
from ..status_codes import OK

NAME = "import"
SUMMARY = "store the models of an exported JSON file in a catalogue"
EXAMPLES = ("import order.json --catalogue other.db --new",
            "import catalogue.json --catalogue new.db --new",
            'import order.json --catalogue catalogue.db --allow-breaking "restore the backup of May"')


def add_arguments(parser):
    options.json_flag(parser)
    parser.add_argument("file", metavar="FILE", help="a file written by export --format json or export --all")
    options.catalogue(parser)
    options.new(parser, "the catalogue file or the file's domain may not exist yet: a first import (a whole"
                        " catalogue: the catalogue must hold nothing yet)")
    parser.add_argument("--message", metavar="TEXT",
                        help="into models with history: recorded with each new version")
    parser.add_argument("--allow-breaking", metavar="REASON",
                        help="into models with history: store a refused set anyway, record REASON")


def run(args, out):
    if is_baseline(args.file):
        return _import_all(args, out)
    # The file is read and its layout checked before the catalogue is opened (or made).
    document = read_catalogue_file(args.file)
    target = catalogue_for(args.catalogue, args.new)
    report = imported(document, target, args.file, args.new, args.message, args.allow_breaking)
    if isinstance(report, PublishReport):  # the file's models have history: the import went through the gate
        return print_report(report, target, "json" if args.json else "text", out, NAME)
    if args.json:
        print_json(report.as_json(), out)
    else:
        print(one_line(f"imported {plural(len(report.models), 'model')} of {report.domain}/{report.root}"
                       f" into {target.label}"), file=out)
    return OK


def _import_all(args, out):
    report = import_baseline(args.file, catalogue_for(args.catalogue, args.new))
    if args.json:
        print_json(report.as_json(), out)
    else:
        print(f"imported {plural(report.models, 'model')}, {plural(report.versions, 'version')} and"
              f" {plural(report.modes, 'mode')} of {args.file} into {report.catalogue}", file=out)
    return OK
