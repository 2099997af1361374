"""What a publish, a restore or an import through the gate found, in the form asked for."""
from ..model.texts import numbers_text, one_line
from . import findings
from .output import emit
from .tables import fingerprint_text, print_table

# How a team gets a refused break through: said once a report, after its findings.
APPROVAL = ("to approve a break: publish with --allow-breaking REASON (recorded with the versions it lets"
            " through; they start a new lineage), or set another mode")


def declared_approval(config):
    """How a project whose configuration is the file `config` approves a break: a waiver in it."""
    return (f"to approve a break: declare a waiver in {config} ([[tool.orna_models.waivers]] with domain, model,"
            " field, rule and reason: recorded with the version it lets through, which starts a new lineage),"
            " or set another mode")


def print_project(result, project, form, out, command):
    """Prints a ProjectPublish over the roots of `project`; its exit status.

    With a configuration, the way past a refusal is a waiver declared in it, in the text and in
    each refused finding's hint."""
    domain, root = project.names()
    found = [finding for report in result.reports for finding in gate_findings(report)]
    approval = APPROVAL
    if project.config is not None:
        approval = declared_approval(project.config.path)
        found = [_declaring(finding, project.config.path) for finding in found]
    return emit(form, out, command=command, domain=domain, root=root, as_json=result.as_json,
                found=found + result.extra_findings(), fail_on=findings.REFUSED,
                text=lambda: _print_project_text(result, out, approval), live=project.live_tree)


def _declaring(finding, config):
    """A refused offence whose hint names a waiver in `config` as the way past, not --allow-breaking."""
    if not finding.get("refused") or finding.get("waived") is not None or not finding.get("hint"):
        return finding
    refused = f"refused by mode {finding['mode']} ({', '.join(finding['directions'])})"
    return {**finding, "hint": f"{finding['remedy']}; {refused}: else declare a waiver of {finding['rule']} in {config},"
                               " or set another mode"}


def _print_project_text(result, out, approval):
    for report in result.reports:
        _print_text(report, result.catalogue, out, approval)
    findings.print_to_review(result.extra_findings(), out)


def print_report(report, catalogue, form, out, command, live=None, approval=APPROVAL):
    """Prints a PublishReport of `command` into `catalogue`; its exit status.

    `approval` is what the text of a refusal says once about getting past it.
    """
    return emit(form, out, command=command, domain=report.domain, root=report.root, as_json=report.as_json,
                found=gate_findings(report), fail_on=findings.REFUSED,
                text=lambda: _print_text(report, catalogue, out, approval), live=live)


def gate_findings(report):
    """What the gate judged: the drift; the offences, refused or waived with the reason that let
    them through; the offences the stored documents accepted; every other change to the stored
    records, as `check` finds it, for the record; and the versions not compared with, and why."""
    offences = [_judged(finding, report) for finding in _offence_findings(report)]
    accepted = [finding for model in report.models for finding in model.as_json()["accepted_on_data"]]
    judged = {_key(finding) for finding in offences + accepted}
    others = [finding for finding in findings.of_changes(report.changes) if _key(finding) not in judged]
    return findings.of_drift(report.drift) + offences + accepted + others + findings.of_skipped(report.models)


def _judged(finding, report):
    """An offence as the gate let it through: waived by its declared waiver's reason, or by
    --allow-breaking's when the publish passes; else refused."""
    if finding.get("waived") is not None:
        return findings.waived(finding, finding["waived"])
    return finding if report.refused else findings.waived(finding, report.reason)


def _key(finding):
    """What tells a change found against history from the same change found against the stored records."""
    return finding["model"], finding["field"], finding["rule"]


def _offence_findings(report):
    """The offences of a report as findings, with what the stored documents said of each."""
    return [{**finding, "refused": True} for model in report.models for finding in model.as_json()["offences"]]


def _print_text(report, catalogue, out, approval):
    findings.print_drift(report.drift, out, "; publishing replaces them")
    would = "would be " if report.dry_run else ""
    where = f"{report.domain}/{report.root} in {catalogue.label}"
    if report.refused:
        print(f"refused: {where}; nothing {would}stored", file=out)
        offences = [_judged(finding, report) for finding in _offence_findings(report)]
        findings.print_findings(offences, out)
        _print_skipped(report, out)
        findings.print_refusals([finding for finding in offences if finding.get("waived") is None], out)
        if report.restores is not None:
            print(f"to restore version {report.restores} anyway: give --allow-breaking REASON", file=out)
        else:
            print(approval, file=out)
        return
    if report.withheld:
        print(f"withheld: {where} passes, but nothing {would}stored: another domain of this publish is refused",
              file=out)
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
    # A change the gate let through (waived, or accepted by the stored documents) reads as it was
    # judged, among the changes to the stored records or, found against history only, before them.
    accepted = {_key(finding): finding for finding in gate_findings(report)
                if finding.get("waived") is not None or finding["level"] == findings.SAFE}
    changes = findings.of_changes(report.changes)
    compared = {_key(finding) for finding in changes}
    for key, finding in accepted.items():
        if key not in compared:
            print(one_line(findings.line(finding)), file=out)
    if changes:
        print("changes to the stored records:", file=out)
        findings.print_findings([accepted.get(_key(finding), finding) for finding in changes], out)


def _print_skipped(report, out):
    """The versions the mode names that the gate did not compare with, and why."""
    for item in report.models:
        for skipped in item.skipped:
            print(one_line(f"not compared with: {item.domain}/{item.name} {numbers_text(skipped.versions)}"
                           f" ({', '.join(skipped.directions)}): {skipped.reason}"), file=out)
