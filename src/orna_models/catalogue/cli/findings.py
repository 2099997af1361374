"""Findings of the gate's commands, and the formats they are printed in.

A finding is what `--json` shows of a change or an offence (level, rule, model, field, message and
whatever else it holds: versions, directions, mode, hint), plus what the command knows of it:
`drift` (the version whose records were changed outside publish) or `waived` (the reason a refused
change was stored anyway). One list of findings is printed as a table in a terminal, one line a
finding in a log, GitHub workflow commands or a JUnit XML report.
"""
import ast
import inspect
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

from ..model.texts import one_line
from .tables import cell, print_line, print_table

FORMATS = ("text", "json", "github", "junit")
FAILURE, WARNING, NOTICE = "failure", "warning", "notice"
GITHUB_COMMANDS = {FAILURE: "error", WARNING: "warning", NOTICE: "notice"}
REBUILD_FAILED = "REBUILD_FAILED"  # the rule of a model that verify could not rebuild
VALUE_KEYS = ("old", "new")  # shown in a terminal's table; the message says them in words


def of_changes(changes, data=None, **extra):
    """Findings of changes or offences, each with `extra` keys (`drift=N`, `waived=REASON`) and, by
    the change's index in `data`, what the stored documents say of it."""
    data = data or {}
    return [{**item.as_json(), **extra, **({"data": data[index].as_json()} if index in data else {})}
            for index, item in enumerate(changes)]


def of_drift(found):
    return [finding for item in found for finding in of_changes(item.changes, drift=item.version)]


def of_rebuild_failures(failures):
    return [{"level": "breaking", "rule": REBUILD_FAILED, "model": item.model, "field": None,
             "message": item.error, **({"module": item.module} if item.module is not None else {})}
            for item in failures]


def severity(finding):
    """failure: a breaking change refused or found; warning: one to look at; notice: the rest."""
    if (finding.get("data") or {}).get("safe"):
        return NOTICE
    if finding.get("drift") is not None or finding.get("waived") is not None or finding["level"] == "review":
        return WARNING
    return FAILURE if finding["level"] == "breaking" else NOTICE


# Text: a table in a terminal, whole lines elsewhere.

def print_findings(found, out):
    """The findings as a table that fits a terminal, or one whole line each in a log or a file."""
    if not out.isatty():
        for finding in found:
            print(one_line(line(finding)), file=out)
        return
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
    for finding in found:
        if finding.get("hint"):
            print_line(f"hint: {_where(finding)}: {finding['hint']}", out)


def print_drift(found, out, note=""):
    """Each model whose stored records were changed outside publish, and how they differ."""
    for item in found:
        print(one_line(f"drift: the stored records of {item.domain}/{item.name} differ from its version"
                       f" {item.version} (changed outside publish){note}"), file=out)
        print_findings(of_drift([item]), out)


def print_to_review(found, out):
    """What a run over a project found beside its verdicts: the working copy's baseline, spent waivers."""
    if found:
        print("to review (fails nothing):", file=out)
        print_findings(found, out)


def _versions(finding):
    """The versions a finding was judged against, as text ("" for none)."""
    if finding.get("versions"):
        return ", ".join(map(str, finding["versions"]))
    return "" if finding.get("version") is None else str(finding["version"])


def line(finding):
    """`breaking FIELD_ADDED_REQUIRED Order.channel is a new required field (version 1, backward)`."""
    return f"{finding['level']} {finding['rule']} {_about(finding)}"


def _about(finding):
    """What a finding says after its level and rule: where, why, against what, and what to do."""
    where = _where(finding)
    message = finding["message"]
    # Most messages begin with the model and field they are about: those are not said twice.
    text = message if message.startswith((f"{where}:", f"{where} ")) else f"{where}: {message}"
    details = ", ".join(_details(finding))
    text += f" ({details})" if details else ""
    return text + (f"; hint: {finding['hint']}" if finding.get("hint") else "")


def _where(finding):
    return finding["model"] + (f".{finding['field']}" if finding.get("field") else "")


def _details(finding):
    if _versions(finding):
        yield f"{'versions' if len(finding.get('versions') or ()) > 1 else 'version'} {_versions(finding)}"
    if finding.get("directions"):
        yield "/".join(finding["directions"])
    for key in ("mode", "check_level"):
        if finding.get(key):
            yield f"{key.replace('_', ' ')} {finding[key]}"
    if finding.get("drift") is not None:
        yield f"changed outside publish since version {finding['drift']}"
    if finding.get("waived") is not None:
        yield f"waived: {finding['waived']}"
    if finding.get("data"):
        yield f"data: {finding['data']['summary']}"


# GitHub Actions: one workflow command a finding, on the line of the user's source it is about.

def print_github(found, out, classes=None):
    """One `::error`, `::warning` or `::notice` command a finding.

    `classes` maps a model's name to its live class, whose source file and line the annotation
    names: the line that assigns the field, or the class statement.
    """
    parsed = {}  # the lines of each class, by its file and name: a file is read once
    for finding in found:
        properties = {**_place(finding, classes or {}, parsed), "title": finding["rule"]}
        joined = ",".join(f"{key}={_escape_property(str(value))}" for key, value in properties.items())
        command = GITHUB_COMMANDS[severity(finding)]
        message = _escape_data(f"{finding['level']}: {_about(finding)}")
        print(f"::{command} {joined}::{message}", file=out)


def _escape_data(text):
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def _escape_property(text):
    return _escape_data(text).replace(":", "%3A").replace(",", "%2C")


def _place(finding, classes, parsed):
    """`file` and `line` of what a finding is about, when its class is live and in the working directory.

    A class outside it (an installed package) is no line of the pull request: the annotation then
    names no file, and GitHub shows it on the run.
    """
    if finding.get("file"):  # a finding of a file of the repository, not of a class
        return {"file": finding["file"]}
    cls = classes.get(finding["model"])
    if cls is None:
        return {}
    try:
        path = inspect.getsourcefile(cls)
    except (OSError, TypeError):
        return {}
    if path is None or os.path.relpath(path).startswith(os.pardir + os.sep):
        return {}
    key = path, cls.__qualname__
    if key not in parsed:
        try:
            parsed[key] = _definitions(*key)
        except (OSError, SyntaxError, ValueError):
            parsed[key] = None
    if parsed[key] is None:
        return {}
    class_line, fields = parsed[key]
    return {"file": os.path.relpath(path), "line": fields.get(finding.get("field"), class_line)}


def _definitions(path, qualname):
    """The line of the class `qualname` in the file `path` and the lines that assign its fields."""
    with open(path, "rb") as file:
        body = ast.parse(file.read(), path).body
    found = None
    for name in qualname.split("."):
        found = next((node for node in body if isinstance(node, ast.ClassDef) and node.name == name), None)
        if found is None:
            return None
        body = found.body
    fields = {}
    for node in found.body:
        for target in _assigned(node):
            if isinstance(target, ast.Name):
                fields.setdefault(target.id, node.lineno)
    return found.lineno, fields


def _assigned(node):
    """What a statement of a class body assigns: `name = Field(...)` or `name: T = Field(...)`."""
    if isinstance(node, ast.Assign):
        return node.targets
    return [node.target] if isinstance(node, ast.AnnAssign) else []


def live_classes(models):
    """The live class of each model of a live tree, by name, where its module names it."""
    found = {}
    for model in models:
        cls = getattr(sys.modules.get(model.module), model.name, None)
        if isinstance(cls, type):
            found.setdefault(model.name, cls)
    return found


# JUnit: one test suite for the command, one test case a model, one failure a breaking finding.

def print_junit(command, domain, root, found, out):
    """A JUnit XML report of one command's findings on the tree of `domain`/`root`.

    The root model is a test case even when nothing is found, so a clean run reports one passing
    test; each other model a finding names is one more. Findings that fail nothing are the test
    case's output.
    """
    suites = ElementTree.Element("testsuites", name="orna_models")
    suite = ElementTree.SubElement(suites, "testsuite", name=_xml(f"{command} {domain}/{root}"))
    models = list(dict.fromkeys([root, *(finding["model"] for finding in found)]))
    for model in models:
        case = ElementTree.SubElement(suite, "testcase", name=_xml(model), classname=_xml(f"{command}.{domain}"))
        mine = [finding for finding in found if finding["model"] == model]
        for finding in mine:
            if severity(finding) == FAILURE:
                failure = ElementTree.SubElement(case, "failure", message=_xml(one_line(finding["message"])),
                                                 type=_xml(finding["rule"]))
                failure.text = _xml(line(finding))
        others = [line(finding) for finding in mine if severity(finding) != FAILURE]
        if others:
            ElementTree.SubElement(case, "system-out").text = _xml("\n".join(others))
    failures = sum(severity(finding) == FAILURE for finding in found)
    for element in (suites, suite):
        element.set("tests", str(len(models)))
        element.set("failures", str(failures))
        element.set("errors", "0")
    suite.set("skipped", "0")
    ElementTree.indent(suites)
    out.write(ElementTree.tostring(suites, encoding="unicode", xml_declaration=True))
    print(file=out)


_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _xml(text):
    """`text` with the characters XML cannot hold (a stored name may have any) written as escapes."""
    return _NOT_XML.sub(lambda match: match.group().encode("unicode_escape").decode("ascii"), text)
