"""`export`: a live or stored tree as JSON, JSON Schema, a diagram or a page; `--all`, the whole catalogue."""
import contextlib
import os

from ...errors import CatalogueError
from ...formats.registry import FORMATS, export
from ...model.canonical import NotCanonical
from ...model.live import document_class, live_tree
from ...operations.backup import baseline_text
from ...operations.project import export_project, load_project
from ...operations.site import tree_page
from ...store.open import open_catalogue
from ...store.records import StoredRecords
from .. import options
from ..options import Mistake
from ..output import write_output
from ..status_codes import OK
from ..trees import version_tree

NAME = "export"
SUMMARY = "write a live or stored tree as JSON, JSON Schema or a diagram"
EXAMPLES = ("export app.models:Order --domain sales --format json -o order.json",
            "export --stored sales Order --catalogue catalogue.db --format mermaid",
            "export --stored sales Order --version 3 --catalogue catalogue.db",
            "export -o trees.json     (each root of [tool.orna_models] in pyproject.toml, its live tree)")


def add_arguments(parser):
    parser.add_argument("target", metavar="MODULE:CLASS", nargs="?",
                        help="the live document class (none, nor --stored: the live tree of each root of the"
                             " configuration, in one JSON document)")
    parser.add_argument("--domain", default="", help="data domain of live classes that declare none")
    options.config(parser, "MODULE:CLASS nor --stored")
    parser.add_argument("--stored", nargs=2, metavar=("DOMAIN", "MODEL"), help="export a stored tree instead")
    parser.add_argument("--version", type=int, metavar="N", help="with --stored: the tree of published version N")
    options.catalogue(parser)
    parser.add_argument("--format", choices=FORMATS, default="json", help="what to write (default: json)")
    parser.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")
    parser.add_argument("--check", metavar="MODULE:CLASS",
                        help="html: show a check of this class against the catalogue")
    parser.add_argument("--all", action="store_true",
                        help="write the whole catalogue (records, history, modes) as one baseline file")
    options.after_parsing(parser, _one_tree)


def _one_tree(args):
    if args.all:
        if (args.target or args.stored or args.version is not None or args.check or args.format != "json"
                or args.config is not None):
            raise Mistake("export --all takes --catalogue C and -o FILE only")
        return
    if args.target is None and args.stored is None and options.has_config(args):
        if args.version is not None or args.check or args.format != "json" or args.domain:
            raise Mistake("export of the roots of the configuration writes --format json and takes -o FILE only")
        return
    if (args.target is None) == (args.stored is None):
        raise Mistake("export takes either MODULE:CLASS or --stored DOMAIN MODEL")
    if args.config is not None:
        raise Mistake("--config goes with export of the roots of the configuration: no MODULE:CLASS, no --stored")
    if args.version is not None and not args.stored:
        raise Mistake("--version N takes --stored DOMAIN MODEL")
    if args.check and args.format != "html":
        raise Mistake("--check goes with --format html")


def run(args, out):
    if args.all:
        result = _whole_catalogue(args)
    elif args.target is None and args.stored is None:
        with _canonical():
            result = export_project(load_project(config=args.config, instead="MODULE:CLASS or --stored DOMAIN MODEL"))
    else:
        result = _tree(args)
    write_output(result, args.output, out)
    # Said as site says it; not into what is no file (-o /dev/stdout), which holds the output itself.
    if args.output is not None and os.path.isfile(args.output):
        print(f"wrote {args.output}", file=out)
    return OK


def _whole_catalogue(args):
    with _canonical():
        return baseline_text(open_catalogue(args.catalogue))


def _tree(args):
    catalogue = open_catalogue(args.catalogue) if args.stored or args.catalogue or args.check else None
    missing = []
    if args.version is not None:
        models = version_tree(catalogue, *args.stored, args.version)
    elif args.stored:
        tree = StoredRecords(catalogue).tree(*args.stored)
        models, missing = tree.models, tree.missing
    else:
        models = live_tree(document_class(args.target), args.domain)
    with _canonical():
        if args.format == "html":
            checked = document_class(args.check) if args.check else None
            return tree_page(models, catalogue, missing, checked, args.domain)
        return export(models, args.format)


@contextlib.contextmanager
def _canonical():
    """A stored value that has no canonical form is bad input, said in one line."""
    try:
        yield
    except NotCanonical as error:
        raise CatalogueError(str(error)) from None
