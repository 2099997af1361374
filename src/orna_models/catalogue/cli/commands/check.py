"""`check`: the live classes against the catalogue's stored records (no modes, no history)."""
from ...model.live import document_class, live_tree
from ...operations.check import COMPARED_WITH, FAIL_ON, check
from ...operations.drift import tree_drift
from ...operations.project import check_project
from ...store.open import open_catalogue
from .. import findings, options
from ..output import emit
from ..tables import fingerprint_text, print_line

NAME = "check"
SUMMARY = "compare the live classes with the catalogue"
EXAMPLES = ("check app.models:Order --catalogue catalogue.db --domain sales",
            "check app.models:Order --catalogue catalogue.db --domain sales --new",
            "check app.orders:Order app.billing --catalogue catalogue.db --domain sales",
            "check --format github     (every root of [tool.orna_models] in pyproject.toml)")


def add_arguments(parser):
    options.json_flag(parser)
    options.targets(parser)
    options.catalogue(parser)
    # Only check judges by a level asked for: publish judges by the mode and the history.
    parser.add_argument("--fail-on", choices=FAIL_ON, default="any",
                        help="exit 1 on any change (default), on changes to review or breaking, or on breaking"
                        " changes only; compared with the stored records only: whether it may be deployed is"
                        " publish --dry-run's answer")
    options.new(parser, "the root may have no stored record yet: a first check of a new tree")
    options.data_options(parser)
    options.format_option(parser)


def run(args, out):
    if options.over_project(args):
        return _run_project(args, out)
    # The user's code first: a module that fails to import is theirs to fix, not the catalogue's.
    cls = document_class(args.targets[0])
    source = open_catalogue(args.catalogue)
    report = check(cls, source, args.domain, new=args.new, data=options.data_store(args), sample=args.sample)
    drift = tree_drift(source, report.domain, report.root)
    changes = findings.of_changes(report.changes, data=report.data)
    return emit(options.chosen_format(args), out, command=NAME, domain=report.domain, root=report.root,
                as_json=lambda: {**report.as_json(), "drift": [item.as_json() for item in drift]},
                found=changes + findings.of_drift(drift), fail_on=args.fail_on,
                text=lambda: _print_text(report, source, changes, drift, out),
                live=lambda: live_tree(cls, args.domain))


def _print_text(report, source, changes, drift, out):
    if report.in_sync:
        print(f"in sync: {report.domain}/{report.root}, {source.label},"
              f" fingerprint {fingerprint_text(report.live_fingerprint)}", file=out)
    else:
        findings.print_findings(changes, out)
        print_line(f"compared with {COMPARED_WITH}", out)
    findings.print_drift(drift, out)


def _run_project(args, out):
    """Every root of the project against the catalogue: one report, one exit status."""
    project = options.project(args)
    result = check_project(project, args.catalogue, new=args.new, data=options.data_store(args), sample=args.sample)
    domain, root = project.names()
    found = result.findings()
    return emit(options.chosen_format(args), out, command=NAME, domain=domain, root=root, as_json=result.as_json,
                found=found + findings.of_drift(result.drift), fail_on=args.fail_on,
                text=lambda: _print_project_text(project, result, out), live=project.live_tree)


def _print_project_text(project, result, out):
    changes = [item.finding() for item in result.changes]
    if changes:
        findings.print_findings(changes, out)
        print_line(f"compared with {COMPARED_WITH}", out)
    else:
        roots = ", ".join(f"{root.domain}/{root.cls.__name__}" for root in project.roots)
        print(f"in sync: {roots}, {result.catalogue}", file=out)
    findings.print_drift(result.drift, out)
    findings.print_to_review(result.findings()[len(changes):], out)
