"""What a publish, a restore or an import through the gate found, in the form asked for."""
from . import findings
from .output import emit
from .status_codes import FINDINGS, OK
from ..model.texts import numbers_text
from .tables import fingerprint_text, print_table


def print_report(report, catalogue, form, out, command, live=None):
    """Prints a PublishReport of `command` into `catalogue`; its exit status."""
    emit(form, out, command=command, domain=report.domain, root=report.root, as_json=report.as_json,
         found=lambda: _gate_findings(report), text=lambda: _print_text(report, catalogue, out), live=live)
    return FINDINGS if report.refused else OK


def _gate_findings(report):
    """What the gate judged: the offences, each marked waived when a reason let it through."""
    waived = {} if report.refused else {"waived": report.reason}
    offences = [{**finding, **waived} for finding in _offence_findings(report)]
    accepted = [finding for model in report.models for finding in model.as_json()["accepted_on_data"]]
    return findings.of_drift(report.drift) + offences + accepted


def _offence_findings(report):
    """The offences of a report as findings, with what the stored documents said of each."""
    return [finding for model in report.models for finding in model.as_json()["offences"]]


def _print_text(report, catalogue, out):
    findings.print_drift(report.drift, out, "; publishing replaces them")
    would = "would be " if report.dry_run else ""
    where = f"{report.domain}/{report.root} in {catalogue.label}"
    if report.refused:
        print(f"refused: {where}; nothing {would}stored", file=out)
        findings.print_findings(_offence_findings(report), out)
        _print_skipped(report, out)
        if report.restores is not None:
            print(f"to restore version {report.restores} anyway: give --allow-breaking REASON", file=out)
        return
    if report.unused_reason is not None:
        print("note: nothing breaks, so --allow-breaking was not used and its reason is not stored", file=out)
    if report.status == "unchanged":
        print(f"nothing to {'restore' if report.restores is not None else 'publish'}: {where} is at its"
              " published versions", file=out)
        return
    if report.restores is not None:
        made = ", ".join(f"version {item.number}" for item in report.models) or "no new version"
        print(f"{would}restored {report.domain}/{report.root} version {report.restores} as {made}"
              f" in {catalogue.label}", file=out)
    else:
        through = f" (imported from {report.imported})" if report.imported is not None else ""
        print(f"{would}published: {where}{through}, tree fingerprint {fingerprint_text(report.tree_fingerprint)}",
              file=out)
    rows = [("model", "version", "lineage", "mode", "compared with", "waived")]
    for item in report.models:
        compared = ", ".join(map(str, item.compared)) or "-"
        rows.append((f"{item.domain}/{item.name}", str(item.number), str(item.lineage), item.mode, compared,
                     ", ".join(item.waived)))
    if report.models:
        print_table(rows, out)
    _print_skipped(report, out)
    for item in report.models:
        for offence in item.as_json()["accepted_on_data"]:
            print(f"accepted on stored data: {findings.line(offence)}", file=out)
    if report.changes:
        print("changes to the stored records:", file=out)
        findings.print_findings(findings.of_changes(report.changes), out)


def _print_skipped(report, out):
    """The versions the mode names that the gate did not compare with, and why."""
    for item in report.models:
        for skipped in item.skipped:
            print(f"not compared with: {item.domain}/{item.name} {numbers_text(skipped.versions)}"
                  f" ({', '.join(skipped.directions)}): {skipped.reason}", file=out)
