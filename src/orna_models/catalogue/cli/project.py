"""check and publish over several roots: the command line of `operations.project`.

A command given exactly one MODULE:CLASS and a catalogue address of its own runs as it always
has. Several targets, a MODULE target, no target (the roots of the configuration), `--config`
or a `git:` catalogue make it a run over the project: every root judged in one run, one report,
one exit status.
"""
import functools

from ..model.live import is_target, live_tree
from ..operations.check import COMPARED_WITH
from ..operations.project import catalogue_address, check_project, load_project, publish_project
from ..store.git_ref import is_git_address
from . import findings
from .history_commands import data_store, gate_findings, print_drift, print_report
from .output import print_json
from .tables import print_line


def add_targets(sub):
    """The roots of a check or a publish, and the configuration that may name them."""
    sub.add_argument("targets", metavar="TARGET", nargs="*",
                     help="MODULE:CLASS, or MODULE for every stored document class it and its submodules define"
                          " (default: the domains of [tool.orna_models] in pyproject.toml)")
    sub.add_argument("--domain", default="", help="data domain of classes that declare none")
    sub.add_argument("--config", metavar="PATH",
                     help="read [tool.orna_models] from PATH (default: pyproject.toml, when no TARGET is given)")


def over_project(args):
    """True unless the command was given one MODULE:CLASS and nothing that names a project."""
    one = len(args.targets) == 1 and is_target(args.targets[0])
    return not one or args.config is not None or is_git_address(args.catalogue or "")


def either(one_root, project_run):
    """The run of a command: `one_root(args, out)` as ever, or `project_run` over the project."""
    def run(args, out):
        return (project_run if over_project(args) else one_root)(args, out)
    return run


def _load(args):
    return load_project(args.targets, args.domain, args.config)


def _live(project):
    models = []
    for root in project.roots:
        models += live_tree(root.cls, root.domain)
    return models


def _names(project):
    domains = ", ".join(dict.fromkeys(root.domain for root in project.roots))
    return domains, ", ".join(dict.fromkeys(root.cls.__name__ for root in project.roots))


def run_check(args, out):
    form = findings.chosen_format(args)
    project = _load(args)
    result = check_project(project, args.catalogue, new=args.new, data=data_store(args), sample=args.sample)
    status = 1 if result.fails(args.fail_on) else 0
    drift = findings.of_drift(result.drift)
    if form == "json":
        print_json(result.as_json(), out)
    elif form != "text":
        findings.print_format(form, "check", *_names(project), result.findings() + drift, out,
                              functools.partial(_live, project))
    else:
        changes = [item.finding() for item in result.changes]
        if changes:
            findings.print_findings(changes, out)
            print_line(f"compared with {COMPARED_WITH}", out)
        else:
            roots = ", ".join(f"{root.domain}/{root.cls.__name__}" for root in project.roots)
            print(f"in sync: {roots}, {result.catalogue}", file=out)
        print_drift(result.drift, out)
        _print_extra(result.findings()[len(changes):], out)
    return status


def run_publish(args, out):
    form = findings.chosen_format(args)
    project = _load(args)
    result = publish_project(project, catalogue_address(project, args.catalogue), args.message, args.dry_run,
                             args.allow_breaking, new=args.new, data=data_store(args), sample=args.sample)
    status = 1 if result.refused else 0
    if form == "json":
        print_json(result.as_json(), out)
    elif form != "text":
        found = [finding for report in result.reports for finding in gate_findings(report)]
        findings.print_format(form, "publish", *_names(project), found + result.extra_findings(), out,
                              functools.partial(_live, project))
    else:
        for report in result.reports:
            print_report(report, result.catalogue, "text", out, "publish")
        _print_extra(result.extra_findings(), out)
    return status


def _print_extra(found, out):
    if found:
        print("to review (fails nothing):", file=out)
        findings.print_findings(found, out)

