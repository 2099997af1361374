"""Findings of the gate's commands: their shape, which of them fail, and their text for people.

A finding is a dict: what `--json` shows of a change or an offence, plus what the command knows
of it. Every format (text, GitHub, JUnit, markdown) prints the same list, and the exit status is
counted from the same list by `fails`, so a report and its status cannot disagree.

- `level`, the word a finding is shown under, one of:
  - `breaking`, `review`, `compatible`: a change by its rule's level; an offence by its level in
    the directions its mode refused it in;
  - `safe on stored data`: a change that a full scan of the application's documents found none
    broken by (`check --data`), or an offence accepted for that (`publish --data`);
  - `waived`: an offence let through with a reason (`waived` holds it: `--allow-breaking REASON`
    or a waiver declared in the repository);
  - `warning`: something to act on that is no change of a model (a declared waiver that matches
    nothing: `rule` names what it is, `message` what to do);
  - `not compared`: versions the mode names that the gate did not compare with (retired, or
    with `--readers live` used by no live reader): `versions`, `directions`, and why in `message`.
  Where `level` is `safe on stored data` or `waived`, `rule_level` keeps the level it had.
- `rule`, `model`, `field` (or None), `message`; and, where known, `old`, `new`, `version` or
  `versions`, `directions`, `mode`, `check_level`, `remedy` (what to change in the code), `hint`
  (the remedy with the mode that refused it and the ways past), `data` (what the stored
  documents say: `summary`, `examples`, `values`, `safe`).
- `drift`: the version whose stored records were changed outside publish.
- `refused`: true on an offence a mode refuses: only those fail a publish, a restore or an import.

A `warning`, a `waived` finding and a drift never fail; `review` on a finding of an edited
baseline fails `check --fail-on review` and never a publish, which fails on refusals only.
"""
from ..gate.registry import BREAKING, REVIEW
from ..gate.stored_data import SAFE_LEVEL as SAFE
from ..gate.waivers import UNUSED_LEVEL as WARNING
from ..gate.waivers import WAIVED_LEVEL as WAIVED
from ..model.texts import one_line
from .tables import cell, print_line, print_table

FORMATS = ("text", "json", "github", "junit", "markdown")
NOT_COMPARED = "not compared"
# What fails a command: check's --fail-on levels, and what a gated command (publish) refuses.
ANY, REFUSED = "any", "refused"
_FAILING = {REVIEW: (BREAKING, REVIEW), BREAKING: (BREAKING,)}
# How a finding that does not fail is flagged in CI formats: to look at, or for the record.
NOTE, LOOK = "notice", "warning"
_LOOKED_AT = (BREAKING, REVIEW, WAIVED, WARNING)
REBUILD_FAILED = "REBUILD_FAILED"  # the rule of a model that verify could not rebuild
VALUE_KEYS = ("old", "new")  # shown in a terminal's table; the message says them in words


def of_changes(changes, data=None, **extra):
    """Findings of changes or offences, each with `extra` keys (`drift=N`, `refused=True`) and, by
    the change's index in `data`, what the stored documents say of it."""
    data = data or {}
    return [with_data(item.as_json(), data.get(index), **extra) for index, item in enumerate(changes)]


def with_data(entry, found, **extra):
    """A finding with what the stored documents say of it (a DataFinding, or None): a change they
    found safe reads `safe on stored data`."""
    finding = {**entry, **extra}
    if found is not None:
        finding["data"] = found.as_json()
        if found.safe:
            finding["rule_level"], finding["level"] = finding["level"], SAFE
    return finding


def waived(finding, reason):
    """The finding of an offence let through with `reason`: the ways past its mode are moot."""
    kept = {key: value for key, value in finding.items() if key != "hint"}
    return {**kept, "rule_level": finding["level"], "level": WAIVED, "waived": reason}


def of_drift(found):
    return [finding for item in found for finding in of_changes(item.changes, drift=item.version)]


def of_skipped(models):
    """Findings of the versions each judged model's mode names that the gate did not compare with."""
    return [{"level": NOT_COMPARED, "rule": "VERSIONS_NOT_COMPARED", "model": item.name, "field": None,
             "message": f"not judged {' or '.join(skipped.directions)}: {skipped.reason}",
             "versions": list(skipped.versions), "directions": list(skipped.directions)}
            for item in models for skipped in item.skipped]


def of_rebuild_failures(failures):
    return [{"level": BREAKING, "rule": REBUILD_FAILED, "model": item.model, "field": None,
             "message": item.error, **({"module": item.module} if item.module is not None else {})}
            for item in failures]


def fails(finding, fail_on):
    """True when `finding` fails a command judged by `fail_on`: `any`, `review` or `breaking`
    (check's --fail-on), or `refused` (what publish, restore and mode --recheck fail on)."""
    if finding.get("drift") is not None or finding.get("waived") is not None or finding["level"] in (
            WAIVED, WARNING, NOT_COMPARED):
        return False
    if fail_on == REFUSED:
        return bool(finding.get("refused"))
    return fail_on == ANY or finding["level"] in _FAILING[fail_on]


def flag(finding, fail_on):
    """`failure`, or how CI formats mark a finding that does not fail: `warning` or `notice`."""
    if fails(finding, fail_on):
        return "failure"
    looked_at = finding.get("drift") is not None or finding.get("waived") is not None
    return LOOK if looked_at or finding["level"] in _LOOKED_AT else NOTE


# Text: a table in a terminal, whole lines elsewhere; what a report says once comes after.

def print_findings(found, out):
    """The findings as a table that fits a terminal, or one line each in a log or a file; then
    the remedy of each that has one, and what the stored documents say of each."""
    if not out.isatty():
        for finding in found:
            print(one_line(line(finding)), file=out)
    else:
        _print_table(found, out)
    for finding in found:
        if finding.get("remedy"):
            print_line(f"hint: {where(finding)}: {finding['remedy']}", out)
    print_data_blocks(found, out)


def _print_table(found, out):
    versions = any(_versions(finding) for finding in found)
    header = ("level", "rule", "model", "field", *(("version",) if versions else ()), *VALUE_KEYS, "message")
    rows = [header]
    for finding in found:
        extra = (_versions(finding),) if versions else ()
        rows.append((finding["level"], finding["rule"], finding["model"], finding.get("field") or "", *extra,
                     *(cell(finding.get(key)) for key in VALUE_KEYS), finding["message"]))
    # What names a row stays whole; the values give up their characters before the message does.
    named = len(header) - 3
    print_table(rows, out, keep=set(range(named)), first={named, named + 1})


def print_data_blocks(found, out):
    """Each finding the stored documents broke, with the first documents they hold that it breaks."""
    for finding in found:
        data = finding.get("data")
        if not data or data["safe"]:
            continue
        print_line(f"data {finding['rule']} {where(finding)}: {data['summary']}", out)
        for example in data["examples"]:  # the first few offending documents, as the scan kept them
            print_line(f"  {example['id']!r} at {example['path']}: {example['why']}", out)


def print_drift(found, out, note=""):
    """Each model whose stored records were changed outside publish, and how they differ."""
    for item in found:
        print(one_line(f"drift: the stored records of {item.domain}/{item.name} differ from its version"
                       f" {item.version} (changed outside publish){note}"), file=out)
        print_findings(of_drift([item]), out)


def print_refusals(found, out):
    """Once for a report: the modes that refused its findings, and the models they refused."""
    refused = {}
    for finding in found:
        if finding.get("mode") and finding.get("directions"):
            key = finding["mode"], tuple(finding["directions"])
            refused.setdefault(key, []).append(finding["model"])
    for (mode, directions), models in refused.items():
        print(one_line(f"refused by mode {mode} ({', '.join(directions)}): {', '.join(dict.fromkeys(models))}"),
              file=out)


def print_to_review(found, out):
    """What a run over a project found beside its verdicts: the working copy's baseline, spent waivers.

    Each finding's level says whether it fails: `review` fails check under --fail-on any or review,
    a `warning` nothing."""
    if found:
        print("to review:", file=out)
        print_findings(found, out)


def _versions(finding):
    """The versions a finding was judged against, as text ("" for none)."""
    if finding.get("versions"):
        return ", ".join(map(str, finding["versions"]))
    return "" if finding.get("version") is None else str(finding["version"])


def line(finding):
    """`breaking FIELD_ADDED_REQUIRED Order.channel is a new required field (version 1)`: level, rule,
    model and field, message, and the versions, drift, waiver and data it was judged with."""
    return f"{finding['level']} {finding['rule']} {about(finding)}"


def hint_text(finding):
    """What ends a finding that stands alone (an annotation, a JUnit failure): its whole hint."""
    return f"; hint: {finding['hint']}" if finding.get("hint") else ""


def about(finding):
    """What a finding says after its level and rule: where, why, and what it was judged against."""
    at = where(finding)
    message = finding["message"]
    # Most messages begin with the model and field they are about: those are not said twice.
    text = message if message.startswith((f"{at}:", f"{at} ")) else f"{at}: {message}"
    details = ", ".join(_details(finding))
    return text + (f" ({details})" if details else "")


def where(finding):
    return finding["model"] + (f".{finding['field']}" if finding.get("field") else "")


def _details(finding):
    if _versions(finding):
        yield f"{'versions' if len(finding.get('versions') or ()) > 1 else 'version'} {_versions(finding)}"
    if finding.get("drift") is not None:
        yield f"changed outside publish since version {finding['drift']}"
    if finding.get("waived") is not None:
        yield f"waived: {finding['waived']}"
    if finding.get("data"):
        yield f"data: {data_summary(finding)}"


def data_summary(finding):
    """What the stored documents say of a finding, in one line (a safe finding's level says that much)."""
    summary = finding["data"]["summary"]
    return summary.removeprefix(SAFE + ": ") if finding["level"] == SAFE else summary

