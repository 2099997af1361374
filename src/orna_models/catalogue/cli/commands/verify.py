"""`verify`: proof that the stored records alone rebuild their classes."""
from ...operations.verify import verify
from ...store.open import open_catalogue
from .. import findings, options
from ..output import emit
from ..tables import print_table

NAME = "verify"
SUMMARY = "prove that the stored records alone rebuild their classes"
EXAMPLES = ("verify sales Order --catalogue catalogue.db --json",)


def add_arguments(parser):
    options.json_flag(parser)
    options.key(parser)
    options.catalogue(parser)
    options.format_option(parser)


def run(args, out):
    report = verify(open_catalogue(args.catalogue), args.domain, args.model)
    return emit(options.chosen_format(args), out, command=NAME, domain=args.domain, root=args.model,
                as_json=report.as_json, found=_findings(report), fail_on=findings.ANY,
                text=lambda: _print_text(report, args, out))


def _findings(report):
    return findings.of_rebuild_failures(report.failures) + findings.of_changes(report.changes)


def _print_text(report, args, out):
    if report.ok:
        print(f"verified: {args.domain}/{args.model} rebuilds from its stored records alone", file=out)
    elif not out.isatty():
        findings.print_findings(_findings(report), out)
    else:
        rows = [("model", "failure")] + [(f.model, f.error) for f in report.failures]
        if report.failures:
            print_table(rows, out, keep={0})
        if report.changes:
            findings.print_findings(findings.of_changes(report.changes), out)
