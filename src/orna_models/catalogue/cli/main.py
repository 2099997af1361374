"""`python -m orna_models COMMAND`: look into a catalogue, compare it with the code.

Every command is a thin wrapper over a function of the package, so the command line and the
Python API cannot drift apart. Output is an aligned table for people (whole lines in a log) and
JSON with `--json`; the commands that judge a tree also print GitHub workflow commands and JUnit.
Bad input is one line on stderr and exit status 2.
"""
import argparse
import os
import sys

from ..errors import CatalogueError
from ..formats.baseline_file import is_baseline
from ..formats.registry import FORMATS, export
from ..formats.tree_file import read_catalogue_file
from ..model.canonical import NotCanonical
from ..model.description import tree_fingerprint
from ..model.live import document_class, live_tree
from ..model.texts import plural
from ..operations.backup import baseline_text, import_baseline
from ..operations.check import COMPARED_WITH, FAIL_ON, check
from ..operations.drift import tree_drift
from ..operations.imports import imported
from ..operations.publish import PublishReport
from ..operations.site import catalogue_page, tree_page, write_site
from ..operations.verify import verify
from ..store.access import reading
from ..store.address import ENVIRONMENT, redact
from ..store.open import catalogue_for, open_catalogue
from ..store.records import StoredRecords
from . import findings, history_commands, project
from .output import print_json, write_output
from .tables import fingerprint_text, print_line, print_models, print_table

EXAMPLES = {
    "describe": ("describe app.models:Order --domain sales",),
    "show": ("show sales Order --catalogue catalogue.db",),
    "list": ("list --catalogue catalogue.db --domain sales",),
    "check": ("check app.models:Order --catalogue catalogue.db --domain sales",
              "check app.models:Order --catalogue catalogue.db --domain sales --new"),
    "verify": ("verify sales Order --catalogue catalogue.db --json",),
    "export": ("export app.models:Order --domain sales --format json -o order.json",
               "export --stored sales Order --catalogue catalogue.db --format mermaid",
               "export --stored sales Order --version 3 --catalogue catalogue.db"),
    "site": ("site --catalogue catalogue.db -o site",),
    "import": ("import order.json --catalogue other.db --new",
               "import catalogue.json --catalogue new.db --new",
               'import order.json --catalogue catalogue.db --allow-breaking "restore the backup of May"'),
}

CATALOGUE_NOTE = f"""\
A catalogue C is a catalogue file, a postgresql:// address, or MODULE:CLASS, a subclass of
DataModel in your code bound to your engine; FILE#COLLECTION names one of several catalogues in a
store. Without --catalogue, ${ENVIRONMENT} names it.
"""

EPILOG = f"""\
examples:
  python -m orna_models publish app.models:Order --catalogue catalogue.db --domain sales --new
  python -m orna_models publish app.models:Order --catalogue catalogue.db --domain sales
  python -m orna_models show sales Order --catalogue catalogue.db
  python -m orna_models history sales Order --catalogue catalogue.db
  python -m orna_models COMMAND --help     (each command's own examples)

{CATALOGUE_NOTE}publish is the gate before a deployment: it exits 0 when the tree may be deployed (and stores
it), 1 when its compatibility mode refuses it, and 2 on bad input; publish --dry-run asks the same
and stores nothing. check compares with the stored records only: it exits 0 when the catalogue is
in sync, 1 when it is stale (--fail-on review: only on changes to review or breaking; --fail-on
breaking: only on changes that break stored documents by their rule's level), and 2 on bad input.
"""


def _epilog(examples):
    lines = "".join(f"  python -m orna_models {line}\n" for line in examples)
    return f"examples:\n{lines}\n{CATALOGUE_NOTE}"


class _Parser(argparse.ArgumentParser):
    commands = {}  # of the top parser: each command's own parser, by name

    # A mistake on the command line is one line, like every other bad input.
    def error(self, message):
        self.exit(2, f"error: {message} (see {self.prog} --help)\n")

    def parse_args(self, args=None, namespace=None):
        # argparse reports arguments no command takes from the top parser; the help of the
        # command they were given to is the one that says what it takes.
        parsed, extra = self.parse_known_args(args, namespace)
        if extra:
            self.commands.get(parsed.command, self).error(f"unrecognized arguments: {' '.join(extra)}")
        return parsed


def main(argv=None, out=sys.stdout, err=sys.stderr):
    args = _parser().parse_args(argv)
    try:
        with reading():  # one state of each store for all of the command's reads
            return args.run(args, out)
    except CatalogueError as error:
        print(f"error: {redact(str(error))}", file=err)
        return 2
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and let nothing flush into the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


def _parser():
    parser = _Parser(
        prog="python -m orna_models",
        description="Look into a model catalogue and compare it with the code.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    parser.commands = commands.choices

    def command(name, run, summary, json=True, examples=None):
        sub = commands.add_parser(name, help=summary, description=summary,
                                  epilog=_epilog(examples or EXAMPLES[name]),
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.set_defaults(run=run)
        if json:  # offered only where the command prints something a tool would read
            sub.add_argument("--json", action="store_true", help="print JSON for tools")
        return sub

    def key(sub):
        sub.add_argument("domain", metavar="DOMAIN", help="data domain of the model")
        sub.add_argument("model", metavar="MODEL", help="model name")

    def target(sub):
        sub.add_argument("target", metavar="MODULE:CLASS", help="the document class")
        sub.add_argument("--domain", default="", help="data domain of classes that declare none")

    def catalogue(sub):
        sub.add_argument("--catalogue", metavar="C", help="the catalogue: a file, a postgresql:// address,"
                         f" MODULE:CLASS, or FILE#COLLECTION (default: ${ENVIRONMENT})")

    target(command("describe", run_describe, "describe a class and every class its fields reach"))
    sub = command("show", run_show, "show a stored model and every stored model its fields reach")
    key(sub)
    catalogue(sub)
    sub = command("list", run_list, "list every stored model")
    catalogue(sub)
    sub.add_argument("--domain", help="only the models of this domain")
    sub = command("check", project.either(run_check, project.run_check), "compare the live classes with the catalogue")
    project.add_targets(sub)
    catalogue(sub)
    sub.add_argument("--fail-on", choices=FAIL_ON, default="any",
                     help="exit 1 on any change (default), on changes to review or breaking, or on breaking"
                     " changes only; compared with the stored records only: whether it may be deployed is"
                     " publish --dry-run's answer")
    sub.add_argument("--new", action="store_true",
                     help="the root may have no stored record yet: a first check of a new tree")
    history_commands.data_options(sub)
    findings.add_format(sub)
    sub = command("verify", run_verify, "prove that the stored records alone rebuild their classes")
    key(sub)
    catalogue(sub)
    findings.add_format(sub)
    sub = command("export", run_export, "write a live or stored tree as JSON, JSON Schema or a diagram",
                  json=False)
    sub.add_argument("target", metavar="MODULE:CLASS", nargs="?", help="the live document class")
    sub.add_argument("--domain", default="", help="data domain of live classes that declare none")
    sub.add_argument("--stored", nargs=2, metavar=("DOMAIN", "MODEL"), help="export a stored tree instead")
    sub.add_argument("--version", type=int, metavar="N", help="with --stored: the tree of published version N")
    catalogue(sub)
    sub.add_argument("--format", choices=FORMATS, default="json", help="what to write (default: json)")
    sub.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")
    sub.add_argument("--check", metavar="MODULE:CLASS", help="html: show a check of this class against the catalogue")
    sub.add_argument("--all", action="store_true",
                     help="write the whole catalogue (records, history, modes) as one baseline file")
    sub = command("site", run_site, "write a page of every domain and model of a catalogue, for a browser")
    catalogue(sub)
    sub.add_argument("-o", "--output", metavar="DIR", required=True,
                     help="the folder that gets index.html (or a file ending in .html)")
    sub.add_argument("--check", metavar="MODULE:CLASS", help="show a check of this class against the catalogue")
    sub.add_argument("--domain", default="", help="data domain of checked classes that declare none")
    sub = command("import", run_import, "store the models of an exported JSON file in a catalogue")
    sub.add_argument("file", metavar="FILE", help="a file written by export --format json or export --all")
    catalogue(sub)
    history_commands.new(sub, "the catalogue file or the file's domain may not exist yet: a first import (a whole"
                              " catalogue: the catalogue must hold nothing yet)")
    sub.add_argument("--message", metavar="TEXT",
                     help="into models with history: recorded with each new version")
    sub.add_argument("--allow-breaking", metavar="REASON",
                     help="into models with history: store a refused set anyway, record REASON")
    history_commands.register(command, key, project.add_targets, catalogue)
    commands.choices["publish"].set_defaults(run=project.either(history_commands.run_publish, project.run_publish))
    return parser


def _models_json(models):
    entries = []
    for model in models:
        entry = {**model.as_json(), "fingerprint": model.fingerprint}
        if model.problems:
            entry["problems"] = model.problems
        entries.append(entry)
    return entries


def _tree_json(models, **extra):
    root = models[-1]
    return {"domain": root.domain, "root": root.name, "fingerprint": tree_fingerprint(models),
            "models": _models_json(models), **extra}


def run_describe(args, out):
    models = live_tree(document_class(args.target), args.domain)
    if args.json:
        print_json(_tree_json(models), out)
    else:
        print_models(models, out)
        print(f"tree fingerprint: {fingerprint_text(tree_fingerprint(models))}", file=out)
    return 0


def run_show(args, out):
    tree = StoredRecords(open_catalogue(args.catalogue)).tree(args.domain, args.model)
    missing = [{"holder": m.holder, "field": m.field, "domain": m.domain, "model": m.name} for m in tree.missing]
    if args.json:
        print_json(_tree_json(tree.models, missing=missing), out)
        return 0
    print_models([tree.models[-1], *tree.models[:-1]], out)  # the root first, then what it holds
    for m in tree.missing:
        print(f"missing: {m.holder}.{m.field} holds {m.domain}/{m.name}, which is not stored", file=out)
    print(f"tree fingerprint: {fingerprint_text(tree_fingerprint(tree.models))}", file=out)
    return 0


def run_list(args, out):
    source = open_catalogue(args.catalogue)
    try:
        models = StoredRecords(source).all(args.domain)
    except NotImplementedError:
        raise CatalogueError(f"the engine of {source.label} cannot list its records") from None
    rows = [{"domain": m.domain, "name": m.name, "kind": m.kind, "fields": len(m.fields),
             "fingerprint": m.fingerprint, **({"problems": m.problems} if m.problems else {})} for m in models]
    if args.json:
        print_json({"catalogue": source.label, "collection": source.collection, "models": rows}, out)
        return 0
    table = [("domain", "model", "kind", "fields", "fingerprint")]
    table += [(r["domain"], r["name"], r["kind"], str(r["fields"]),
               fingerprint_text(r["fingerprint"]) + _unreadable(r)) for r in rows]
    print_table(table, out, keep={1, 2, 3, 4})
    print(f"{plural(len(rows), 'model')} in the collection {source.collection}", file=out)
    return 0


def _unreadable(row):
    """The mark after the fingerprint of a listed model whose stored parameters cannot be read."""
    return f"  unreadable: {row['problems'][0]}" if "problems" in row else ""


def run_check(args, out):
    form = findings.chosen_format(args)
    source = open_catalogue(args.catalogue)
    cls = document_class(args.targets[0])
    report = check(cls, source, args.domain, new=args.new, data=history_commands.data_store(args),
                   sample=args.sample)
    drift = tree_drift(source, report.domain, report.root)
    status = 1 if report.fails(args.fail_on) else 0
    if form == "json":
        print_json({**report.as_json(), "drift": [item.as_json() for item in drift]}, out)
    elif form != "text":
        found = findings.of_changes(report.changes, data=report.data) + findings.of_drift(drift)
        findings.print_format(form, "check", report.domain, report.root, found, out,
                              lambda: live_tree(cls, args.domain))
    elif report.in_sync:
        print(f"in sync: {report.domain}/{report.root}, {source.label},"
              f" fingerprint {fingerprint_text(report.live_fingerprint)}", file=out)
    else:
        findings.print_findings(findings.of_changes(report.changes, data=report.data), out)
        print_line(f"compared with {COMPARED_WITH}", out)
        if out.isatty():
            print_data_findings(report.changes, report.data, out)
    if form == "text":
        history_commands.print_drift(drift, out)
    return status


def print_data_findings(changes, findings, out):
    """Each data-dependent change with what the stored documents say of it, one block each."""
    for index, finding in sorted(findings.items()):
        change = changes[index]
        where = change.model if change.field is None else f"{change.model}.{change.field}"
        print(f"data {change.rule} {where}: {finding.summary()}", file=out)
        for example in finding.examples[1:]:
            print(f"  {example['id']!r} at {example['path']}: {example['why']}", file=out)


def run_verify(args, out):
    form = findings.chosen_format(args)
    report = verify(open_catalogue(args.catalogue), args.domain, args.model)
    if form == "json":
        print_json(report.as_json(), out)
    elif form != "text":
        found = findings.of_rebuild_failures(report.failures) + findings.of_changes(report.changes)
        findings.print_format(form, "verify", args.domain, args.model, found, out)
    elif report.ok:
        print(f"verified: {args.domain}/{args.model} rebuilds from its stored records alone", file=out)
    elif not out.isatty():
        findings.print_findings(findings.of_rebuild_failures(report.failures) + findings.of_changes(report.changes),
                                out)
    else:
        rows = [("model", "failure")] + [(f.model, f.error) for f in report.failures]
        if report.failures:
            print_table(rows, out, keep={0})
        if report.changes:
            findings.print_findings(findings.of_changes(report.changes), out)
    return 0 if report.ok else 1


def run_export(args, out):
    if args.all:
        return _export_all(args, out)
    if (args.target is None) == (args.stored is None):
        raise CatalogueError("export takes either MODULE:CLASS or --stored DOMAIN MODEL")
    if args.version is not None and not args.stored:
        raise CatalogueError("--version N takes --stored DOMAIN MODEL")
    if args.check and args.format != "html":
        raise CatalogueError("--check goes with --format html")
    catalogue = open_catalogue(args.catalogue) if args.stored or args.catalogue or args.check else None
    missing = []
    if args.version is not None:
        models = history_commands.stored_version(catalogue, *args.stored, args.version)
    elif args.stored:
        tree = StoredRecords(catalogue).tree(*args.stored)
        models, missing = tree.models, tree.missing
    else:
        models = live_tree(document_class(args.target), args.domain)
    try:
        if args.format == "html":
            checked = document_class(args.check) if args.check else None
            result = tree_page(models, catalogue, missing, checked, args.domain)
        else:
            result = export(models, args.format)
    except NotCanonical as error:
        raise CatalogueError(str(error)) from None
    write_output(result, args.output, out)
    return 0


def _export_all(args, out):
    if args.target or args.stored or args.version is not None or args.check or args.format != "json":
        raise CatalogueError("export --all takes --catalogue C and -o FILE only")
    try:
        text = baseline_text(open_catalogue(args.catalogue))
    except NotCanonical as error:
        raise CatalogueError(str(error)) from None
    write_output(text, args.output, out)
    return 0


def run_site(args, out):
    catalogue = open_catalogue(args.catalogue)
    checked = document_class(args.check) if args.check else None
    path = write_site(catalogue_page(catalogue, checked, args.domain), args.output)
    if args.json:
        print_json({"catalogue": catalogue.label, "page": path}, out)
    else:
        print(f"wrote {path}", file=out)
    return 0


def run_import(args, out):
    if is_baseline(args.file):
        return _import_all(args, out)
    # The file is read and its layout checked before the catalogue is opened (or made).
    document = read_catalogue_file(args.file)
    target = catalogue_for(args.catalogue, args.new)
    report = imported(document, target, args.file, args.new, args.message, args.allow_breaking)
    if isinstance(report, PublishReport):  # the file's models have history: the import went through the gate
        return history_commands.print_report(report, target, "json" if args.json else "text", out, "import")
    if args.json:
        print_json(report.as_json(), out)
    else:
        print(f"imported {plural(len(report.models), 'model')} of {report.domain}/{report.root}"
              f" into {target.label}", file=out)
    return 0


def _import_all(args, out):
    report = import_baseline(args.file, catalogue_for(args.catalogue, args.new))
    if args.json:
        print_json(report.as_json(), out)
    else:
        print(f"imported {plural(report.models, 'model')}, {plural(report.versions, 'version')} and"
              f" {plural(report.modes, 'mode')} of {args.file} into {report.catalogue}", file=out)
    return 0
