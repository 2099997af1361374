"""`diff`: two versions of a model's tree compared: version numbers, the stored records, or live classes."""
from ...errors import CatalogueError
from ...gate.compare import compare_trees
from ...gate.stored_data import check_stored_data, tree_classes
from ...model.live import document_class, dump_order, is_target, live_tree
from ...operations.project import DEFAULT_CONFIG, diff_project, load_project
from ...operations.rebuild import rebuild_version
from ...store.access import read
from ...store.open import open_catalogue
from ...store.records import StoredRecords
from .. import findings, options
from ..options import Mistake
from ..output import emit
from ..trees import version_tree

NAME = "diff"
SUMMARY = "compare two versions of a model's tree: numbers, current, or MODULE:CLASS"
EXAMPLES = ("diff sales Order 1 2 --catalogue catalogue.db",
            "diff sales Order 3 current --catalogue catalogue.db",
            "diff sales Order current app.models:Order --catalogue catalogue.db",
            "diff     (each root of [tool.orna_models] in pyproject.toml: current against its live classes)")
SIDES = ("domain", "model", "a", "b")
GIVEN = "DOMAIN MODEL A B"  # what diff takes in place of a configuration


def add_arguments(parser):
    options.json_flag(parser)
    parser.add_argument("domain", metavar="DOMAIN", nargs="?",
                        help="data domain of the model (with none of DOMAIN MODEL A B: every root of the"
                             " configuration, its stored records against its live classes)")
    parser.add_argument("model", metavar="MODEL", nargs="?", help="model name")
    parser.add_argument("a", metavar="A", nargs="?",
                        help="a version number, 'current' (the stored records) or MODULE:CLASS")
    parser.add_argument("b", metavar="B", nargs="?", help="the same, compared with A")
    options.catalogue(parser)
    options.config(parser, GIVEN)
    options.data_options(parser)
    options.format_option(parser)
    options.after_parsing(parser, _known_sides)


def _known_sides(args):
    given = [getattr(args, name) is not None for name in SIDES]
    if not any(given):
        if not options.has_config(args):
            raise Mistake(f"diff takes {GIVEN}, or none to read the roots of [tool.orna_models] in"
                          f" {DEFAULT_CONFIG}, which is not here")
        return
    if not all(given):
        raise Mistake(f"diff takes {GIVEN}, all four, or none for every root of the configuration")
    if args.config is not None:
        raise Mistake(f"--config goes with diff alone, without {GIVEN}")
    for side in (args.a, args.b):
        if not (options.is_number(side) or side == "current" or is_target(side)):
            raise Mistake(f"expected a version number, 'current' or MODULE:CLASS, got {side!r}")


def run(args, out):
    if args.domain is None:
        return _run_project(args, out)
    for side in (args.a, args.b):  # the user's code first, as check and publish import it
        if is_target(side):
            document_class(side)
    catalogue = open_catalogue(args.catalogue)
    old, new = (_side(catalogue, args.domain, args.model, side) for side in (args.a, args.b))
    # The classes a model holds are part of what it reads and writes: the trees are compared whole.
    changes = compare_trees(new, {model.key: model for model in old}, old)
    data = options.data_store(args)
    found = {} if data is None else read(data[0], check_stored_data,
                                         _side_class(catalogue, args.domain, args.model, args.b), changes, data[1],
                                         args.sample)
    shown = findings.of_changes(changes, data=found)
    live = next((side for side in (args.b, args.a) if is_target(side)), None)
    return emit(options.chosen_format(args), out, command=NAME, domain=args.domain, root=args.model,
                as_json=lambda: {"domain": args.domain, "model": args.model, "a": args.a, "b": args.b,
                                 "changes": shown},
                found=shown, fail_on=findings.ANY, text=lambda: _print_text(args, changes, shown, out),
                live=live and (lambda: live_tree(document_class(live), args.domain)))


def _run_project(args, out):
    """Each root of the configuration: its stored records (`current`) against its live tree."""
    project = load_project(config=args.config, instead=GIVEN)
    result = diff_project(project, args.catalogue, data=options.data_store(args), sample=args.sample)
    shown = [item.finding() for item in result.changes]
    domain, root = project.names()
    return emit(options.chosen_format(args), out, command=NAME, domain=domain, root=root, as_json=result.as_json,
                found=shown, fail_on=findings.ANY, text=lambda: _print_project_text(project, result, shown, out),
                live=project.live_tree)


def _print_project_text(project, result, shown, out):
    if shown:
        findings.print_findings(shown, out)
    else:
        roots = ", ".join(f"{root.domain}/{root.cls.__name__}" for root in project.roots)
        print(f"no differences: {roots} at current in {result.catalogue} and live", file=out)


def _print_text(args, changes, shown, out):
    if changes:
        findings.print_findings(shown, out)
    else:
        print(f"no differences: {args.domain}/{args.model} at {args.a} and at {args.b}", file=out)


def _side(catalogue, domain, model, side):
    """The tree of one side of a diff, in dump order."""
    if options.is_number(side):
        return version_tree(catalogue, domain, model, int(side))
    if side == "current":
        return StoredRecords(catalogue).tree(domain, model).models
    live = live_tree(document_class(side), domain)
    for index, item in enumerate(live):
        if item.key == (domain, model):
            return _subtree(live, index)
    raise CatalogueError(f"{side} does not reach {domain}/{model}")


def _side_class(catalogue, domain, model, side):
    """The class of the side B of a diff, whose documents --data tries the changes on."""
    if options.is_number(side):
        return rebuild_version(catalogue, domain, model, int(side))
    if side == "current":
        found = catalogue.record_class.get_class(domain, model, "", True)
    else:
        found = tree_classes(document_class(side)).get(model)
    if found is None:
        raise CatalogueError(f"{side} gives no class {domain}/{model} to try on stored documents")
    return found


def _subtree(models, index):
    """The models of a live tree that its model at `index` reaches, in dump order."""
    by_name = {item.name: item for item in models}
    return dump_order(models[index], lambda item: item.fields,
                      lambda holder, item: by_name.get(item.held_class()))
