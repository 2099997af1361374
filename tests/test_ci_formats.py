"""The gate's findings where teams run it: whole lines in a log, GitHub annotations, JUnit reports."""
import io
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import junitparser
import pytest

from conftest import run_orna
from orna_models.catalogue.cli.findings import print_findings
from orna_models.catalogue.cli.github import print_github
from orna_models.catalogue.cli.junit import print_junit
from orna_models.catalogue.cli.markdown import print_markdown

LONG = "a choice long enough that no line of 80 columns holds the message that names it, not even close"
# Shown in messages through the choices; GitHub's escapes must carry each character through.
HOSTILE = "100% sure: yes, no\nmaybe"
APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField


class Address(EmbeddedDocument):
    city = StringField(description="City", required=True)


class Order(Document):
    _key_fields = ["number"]
    number = StringField(description="Number", required=True, choices=CHOICES)
    address = EmbeddedDocumentField(document_type=Address, description="where")
'''
V1 = APP.replace("CHOICES", repr([LONG, HOSTILE, "short"]))
# A choice changed (narrowed both ways), a required field added, a new embedded class held by a new field.
V2 = V1.replace(repr([LONG, HOSTILE, "short"]), repr([LONG + "!", HOSTILE, "short"])).replace('description="where")\n', '''\
description="where")
    channel = StringField(description="Sales channel", required=True)
    extra = EmbeddedDocumentField(document_type=Extra, description="more")
''').replace("class Order(Document):", '''class Extra(EmbeddedDocument):
    note = StringField(description="Note")


class Order(Document):''')


def orna(*args, cwd, columns="unset"):
    """`python -m orna_models ARGS` into a pipe, with COLUMNS unset or set."""
    env = {key: value for key, value in os.environ.items() if key != "COLUMNS"}
    if columns != "unset":
        env["COLUMNS"] = columns
    return subprocess.run([sys.executable, "-m", "orna_models", *args], capture_output=True, text=True, cwd=cwd,
                          env={**env, "PYTHONDONTWRITEBYTECODE": "1"}, timeout=120)


@pytest.fixture
def history(tmp_path):
    """A folder whose `app` is version 1 of Order, with version 2 (V2) published after it under the
    mode `none`, and the default mode set again.

    The folder's code against the catalogue: choices narrowed again, `channel` and `extra` gone.
    """
    code = tmp_path / "v2"
    code.mkdir()
    (tmp_path / "app.py").write_text(V1)
    (code / "app.py").write_text(V2)
    path = str(tmp_path / "catalogue.db")
    steps = [(tmp_path, "publish", "app:Order", "--domain", "sales", "--new"), (tmp_path, "mode", "sales", "none"),
             (code, "publish", "app:Order", "--domain", "sales"), (tmp_path, "mode", "sales", "backward-transitive")]
    for cwd, *args in steps:
        proc = run_orna(*args, "--catalogue", path, cwd=cwd)
        assert proc.returncode == 0, proc.stderr
    return tmp_path, path


COMMANDS = [  # arguments, the key of the findings in --json, exit status
    (["check", "app:Order", "--domain", "sales"], "changes", 1),
    (["publish", "app:Order", "--domain", "sales", "--dry-run"], "offences", 1),
    (["restore", "sales", "Order", "1", "--dry-run"], "offences", 1),
    (["diff", "sales", "Order", "1", "2"], "changes", 1),
    (["mode", "sales", "Order", "--recheck"], "offences", 1),
]


@pytest.mark.parametrize("columns", ["unset", "80"])
@pytest.mark.parametrize("args, key, status", COMMANDS)
def test_a_log_holds_each_finding_whole_on_a_line_of_its_own(history, columns, args, key, status):
    folder, path = history
    args = [*args, "--catalogue", path]
    logged = orna(*args, cwd=folder, columns=columns)
    found = list(_findings(json.loads(orna(*args, "--json", cwd=folder).stdout), key))
    assert logged.returncode == status and found, logged.stderr
    lines = logged.stdout.splitlines()
    assert max(map(len, lines)) > 80 and "…" not in logged.stdout
    for finding in found:
        message = finding["message"].replace("\n", "\\n")
        mine = [line for line in lines if line.startswith(f"{finding['level']} {finding['rule']} ") and message in line]
        assert len(mine) == 1, (finding, logged.stdout)
        where = finding["model"] + (f".{finding['field']}" if finding["field"] else "")
        assert where in mine[0] and (f"version {finding['version']}" in mine[0] if "version" in finding else True)
    if args[0] != "mode":
        assert orna(*args, "--format", "json", cwd=folder).stdout == orna(*args, "--json", cwd=folder).stdout


BASE = {"level": "breaking", "rule": "FIELD_ADDED_REQUIRED", "model": "Order", "field": "channel",
        "message": "Order.channel is a new required field without a default"}


@pytest.mark.parametrize("extra, expected", [
    ({}, "breaking FIELD_ADDED_REQUIRED Order.channel is a new required field without a default"),
    ({"version": 1, "directions": ["backward"]}, "breaking FIELD_ADDED_REQUIRED Order.channel is a new required"
     " field without a default (version 1)"),
    # The mode, directions and the ways past are the report's to say once, not each line's; the
    # remedy follows the lines.
    ({"versions": [1, 2], "directions": ["backward", "forward"], "mode": "full", "check_level": "review",
      "remedy": "give it a default", "hint": "give it a default; refused by mode full"},
     "breaking FIELD_ADDED_REQUIRED Order.channel is a new required field without a default (versions 1, 2)\n"
     "hint: Order.channel: give it a default"),
    ({"drift": 3, "field": None, "message": "a message that names no model"},
     "breaking FIELD_ADDED_REQUIRED Order: a message that names no model (changed outside publish since version 3)"),
    ({"waived": "clients upgraded", "field": "a\nb", "message": "Order.a\nb is gone"},
     "breaking FIELD_ADDED_REQUIRED Order.a\\nb is gone (waived: clients upgraded)"),
])
def test_a_log_line_says_a_finding_and_what_it_was_judged_against(extra, expected):
    out = io.StringIO()
    print_findings([{**BASE, **extra}], out)
    assert out.getvalue() == expected + "\n"


def _findings(value, key):
    if isinstance(value, dict):
        for name, item in value.items():
            if name == key and isinstance(item, list):
                yield from item
            else:
                yield from _findings(item, key)
    elif isinstance(value, list):
        for item in value:
            yield from _findings(item, key)


GITHUB = re.compile(r"::(error|warning|notice) ([^:]*)::(.*)")


def parse_github(line):
    """A workflow command: its command, its properties and its message, unescaped."""
    command, properties, message = GITHUB.fullmatch(line).groups()
    pairs = dict(item.split("=", 1) for item in properties.split(","))
    return command, {key: _unescape(value) for key, value in pairs.items()}, _unescape(message)


def _unescape(text):
    return re.sub("%(25|0D|0A|3A|2C)", lambda match: bytes.fromhex(match.group(1)).decode(), text)


@pytest.mark.parametrize("command", [["check"], ["publish", "--dry-run"]])
def test_github_annotations_land_on_the_changed_lines(tmp_path, command):
    # The code sits in a folder whose name needs escaping in the annotation's properties (a `:`
    # would end the entry of PYTHONPATH; the escapes of each character are tested below).
    code = tmp_path / "src,1"
    code.mkdir()
    (code / "app.py").write_text(V1)
    path = str(tmp_path / "catalogue.db")
    env = {"PYTHONPATH": str(code)}
    assert run_orna("publish", "app:Order", "--catalogue", path, "--domain", "sales", "--new",
                    env=env).returncode == 0
    (code / "app.py").write_text(V2)
    # check gates on breaking changes, as a CI job runs it; publish on what its mode refuses.
    args = [command[0], "app:Order", "--catalogue", path, "--domain", "sales", *command[1:]]
    args += ["--fail-on", "breaking"] if command == ["check"] else []
    proc = run_orna(*args, "--format", "github", cwd=tmp_path, env=env)
    report = json.loads(run_orna(*args, "--json", cwd=tmp_path, env=env).stdout)
    # Every change is shown, each once; publish's offences among them fail it.
    found = {(item["rule"], item["model"], item["field"]): item for item in report["changes"]}
    refused = {(item["rule"], item["model"], item["field"]) for item in _findings(report, "offences")}
    assert proc.returncode == 1 and proc.stdout.count("\n") == len(found) > 0, proc.stderr
    source = V2.splitlines()
    annotations = [parse_github(line) for line in proc.stdout.splitlines()]
    for kind, properties, message in annotations:
        about = message.split(": ", 1)[1]  # after the level: the model and field it is about
        finding = found.pop(next(key for key in found if key[0] == properties["title"] and about.startswith(
            tuple(key[1] + (f".{key[2]}" if key[2] else "") + end for end in (":", " ")))))
        key = (finding["rule"], finding["model"], finding["field"])
        assert kind == ("error" if finding["level"] == "breaking" and (command == ["check"] or key in refused)
                        else "notice"), (kind, finding)
        assert properties["file"] == os.path.join("src,1", "app.py")
        assert finding["message"] in message and message.startswith(f"{finding['level']}: ")
        shown = source[int(properties["line"]) - 1]
        expected = f"    {finding['field']} = " if finding["field"] else f"class {finding['model']}("
        assert shown.startswith(expected), (finding, shown)
    assert not found, "a change no annotation shows"
    rules = {(kind, properties["title"]) for kind, properties, _ in annotations}
    assert ("error", "FIELD_CHOICES_NARROWED") in rules and ("error", "FIELD_ADDED_REQUIRED") in rules
    assert ("notice", "MODEL_ADDED") in rules and ("notice", "FIELD_ADDED") in rules
    if command == ["check"]:
        assert any(HOSTILE.replace("\n", "\\n") in message for _, _, message in annotations)
    # Run from elsewhere, the source is no file of the pull request: the annotations name none.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    moved = run_orna(*args, "--format", "github", cwd=elsewhere, env=env).stdout.splitlines()
    assert [parse_github(line)[1] for line in moved] == [{"title": parse_github(line)[1]["title"]}
                                                          for line in proc.stdout.splitlines()]


@pytest.mark.parametrize("finding, level", [
    ({"level": "breaking", "rule": "FIELD_REMOVED", "model": "Order", "field": "a\nb", "message": "Order.a\nb is gone"},
     "error"),
    ({"level": "review", "rule": "R", "model": "M,1", "field": None, "message": "50%\r\n:, done", "hint": "a: b"},
     "warning"),
    ({"level": "something new", "rule": "A:B,C", "model": "M", "field": None, "message": "%0A is no newline"},
     "notice"),
    ({"level": "breaking", "rule": "FIELD_REMOVED", "model": "M", "field": "f", "message": "gone", "waived": "ok"},
     "warning"),
])
def test_github_commands_escape_what_stored_names_may_hold(finding, level):
    out = io.StringIO()
    print_github([finding], out)
    line, = out.getvalue().splitlines()
    kind, properties, message = parse_github(line)
    assert (kind, properties) == (level, {"title": finding["rule"]})
    assert finding["message"] in message and finding.get("hint", "") in message


@pytest.mark.parametrize("args, cases, failures", [
    # Each model of the live tree is a case, passing ones too (Order, Address), and so is each
    # other a finding names (Extra, no longer reached). The failures: the choices narrowed,
    # `channel` and `extra` removed (for check, as --fail-on breaking counts them).
    (["check", "app:Order", "--domain", "sales", "--fail-on", "breaking"], 3, 3),
    (["publish", "app:Order", "--domain", "sales", "--dry-run"], 2, 3),
    (["diff", "sales", "Order", "1", "1"], 1, 0),
    (["verify", "sales", "Order"], 1, 0),
])
def test_junit_reports_read_by_junit_readers(history, args, cases, failures):
    folder, path = history
    proc = run_orna(*args, "--catalogue", path, "--format", "junit", cwd=folder)
    assert proc.returncode == (1 if failures else 0), proc.stderr
    report = junitparser.JUnitXml.fromstring(proc.stdout)
    suites = list(report) if isinstance(report, junitparser.JUnitXml) else [report]
    suite, = suites
    assert (suite.tests, suite.failures, suite.errors) == (cases, failures, 0)
    results = [result for case in suite for result in case.result]
    assert len(results) == failures and all(isinstance(result, junitparser.Failure) for result in results)
    root = ElementTree.fromstring(proc.stdout)
    assert root.tag == "testsuites" and len(root.findall("testsuite")) == 1
    assert len(root.findall(".//testcase")) == cases and len(root.findall(".//failure")) == failures
    found = [item for item in _findings(json.loads(run_orna(*args, "--catalogue", path, "--json", cwd=folder).stdout),
                                        "changes" if args[0] == "check" else "offences")
             if item["level"] == "breaking"]
    messages = sorted(element.get("message") for element in root.iter("failure"))
    assert messages == sorted(item["message"].replace("\n", "\\n") for item in found)
    assert all(element.get("type") and element.text.startswith("breaking ") for element in root.iter("failure"))


def test_junit_holds_what_xml_cannot_in_escapes():
    # A stored record's names are data: any character may be in them, XML holds only some.
    finding = {"level": "breaking", "rule": "FIELD_REMOVED", "model": "Or\x00der", "field": "a\x1bb",
               "message": "Or\x00der.a\x1bb is gone\nfor <good> & \ud800 all", "hint": "]]> hint"}
    out = io.StringIO()
    print_junit("check", "sales", "Or\x00der", [finding], out)
    failure = ElementTree.fromstring(out.getvalue()).find("testsuite/testcase/failure")
    assert failure.get("message") == "Or\\x00der.a\\x1bb is gone\\nfor <good> & \\ud800 all"
    assert failure.text.endswith("; hint: ]]> hint")
    suite, = junitparser.JUnitXml.fromstring(out.getvalue())
    assert (suite.tests, suite.failures) == (1, 1)


def test_json_and_another_format_are_one_line_of_bad_input(history):
    folder, path = history
    proc = run_orna("check", "app:Order", "--catalogue", path, "--domain", "sales", "--json", "--format", "github",
                    cwd=folder)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "error: --json and --format github ask for two formats: give one\n"


# Each kind of finding a report holds, and how it shows in each format under publish's gate (it
# fails on refusals only) and under check --fail-on review: (finding, GitHub command under each).
KINDS = {
    "refused offence": ({"level": "breaking", "rule": "FIELD_REMOVED", "model": "Order", "field": "notes",
                         "message": "Order.notes is gone", "versions": [1], "refused": True,
                         "remedy": "keep the field", "hint": "keep the field; refused by mode backward"},
                        "error", "error"),
    "offence to review, refused": ({"level": "review", "rule": "FIELD_PARAMETER_CHANGED", "model": "Order",
                                    "field": "status", "message": "Order.status: max_length changed",
                                    "refused": True}, "error", "error"),
    "compatible change": ({"level": "compatible", "rule": "FIELD_ADDED", "model": "Order", "field": "gift",
                           "message": "Order.gift is a new field"}, "notice", "notice"),
    "breaking change a mode accepts": ({"level": "breaking", "rule": "FIELD_REMOVED", "model": "Order",
                                        "field": "notes", "message": "Order.notes is gone"}, "warning", "error"),
    "safe on stored data": ({"level": "safe on stored data", "rule_level": "breaking",
                             "rule": "FIELD_CHOICES_NARROWED", "model": "Review", "field": "stars",
                             "message": "Review.stars: choices narrowed", "data": {
                                 "summary": "safe on stored data: none of 3 documents in Review would break",
                                 "safe": True, "examples": []}}, "notice", "notice"),
    "waived": ({"level": "waived", "rule_level": "breaking", "rule": "FIELD_REMOVED", "model": "Order",
                "field": "notes", "message": "Order.notes is gone", "waived": "moved to the audit log"},
               "warning", "warning"),
    "stale waiver": ({"level": "warning", "rule": "WAIVER_UNUSED", "model": "Review", "field": "stars",
                      "message": "waiver shop/Review.stars FIELD_CHOICES_NARROWED (\"fewer stars\") matches no"
                                 " change: remove it"}, "warning", "warning"),
    "edited baseline": ({"level": "review", "rule": "BASELINE_EDITED", "model": "Review", "field": None,
                         "message": "catalogue.json: version 2 of shop/Review is not what a publish adds"},
                        "warning", "error"),
}


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_finding_reads_the_same_in_every_format(kind):
    finding, under_publish, under_review = KINDS[kind]
    for fail_on, expected in (("refused", under_publish), ("review", under_review)):
        out = io.StringIO()
        print_github([finding], out, fail_on=fail_on)
        command, properties, message = parse_github(out.getvalue().rstrip("\n"))
        assert (command, properties["title"]) == (expected, finding["rule"])
        assert message.startswith(f"{finding['level']}: {finding['model']}")
        assert finding.get("waived", "") in message and "safe on stored data: none" not in message
        out = io.StringIO()
        print_junit("publish", "shop", "Order", [finding], out, fail_on=fail_on)
        suite, = junitparser.JUnitXml.fromstring(out.getvalue())
        assert suite.failures == (expected == "error")
        out = io.StringIO()
        print_markdown("publish", "shop", "Order", [finding], out, fail_on=fail_on)
        row = out.getvalue().splitlines()[4]
        assert row.startswith(f"| {'failure' if expected == 'error' else expected} | {finding['level']} |"), row
    out = io.StringIO()
    print_findings([finding], out)
    assert out.getvalue().startswith(f"{finding['level']} {finding['rule']} {finding['model']}")


@pytest.mark.parametrize("hostile", [
    "a | b", "<img src=x onerror=alert(1)>", "[click](https://evil.example)", "see www.evil.example",
    "ping @org/team", "`code` and **bold** and _em_", "line\nbreak\r\nand \\| escaped", "&lt; already",
    "next\x85line\u2028separated\x1b[2Jcleared",
])
def test_markdown_keeps_hostile_text_in_its_cell(hostile):
    finding = {"level": "breaking", "rule": "FIELD_REMOVED", "model": hostile, "field": hostile,
               "message": hostile, "remedy": hostile, "versions": [1]}
    out = io.StringIO()
    print_markdown("check", hostile, hostile, [finding], out)
    text = out.getvalue()
    rows = [line for line in text.splitlines() if line.startswith("|")]
    assert len(rows) == 3 and len(text.splitlines()) == 7, text  # heading, blank, table, blank, hint
    assert len({len(re.findall(r"(?<!\\)(?:\\\\)*\|", row)) for row in rows}) == 1, "no cell split"
    # No raw HTML, no markup, and no link or mention GitHub would make of bare text.
    assert not re.search(r"<|(?<!\\)\[|(?<!\\)`|(?<!\\)\*|[a-z]://|www\.|@[a-z]", text), text


# Stored text that would start a line of its own, or that a terminal or a log acts on.
CONTROLS = "a\nb\r\x85c\u2028d\x1b[2J\u202ee"


def test_stored_text_stays_on_one_line_in_the_log_and_junit():
    failing = {"level": "breaking", "rule": "FIELD_REMOVED", "model": "Order", "field": CONTROLS,
               "message": f"Order.{CONTROLS} is gone", "versions": [1], "remedy": f"keep {CONTROLS}",
               "hint": f"keep {CONTROLS}; refused by mode backward", "mode": "backward",
               "directions": ["backward"], "refused": True, "data": {
                   "summary": f"1 of 2 documents in {CONTROLS} would break", "safe": False,
                   "examples": [{"id": CONTROLS, "path": CONTROLS, "why": CONTROLS}]}}
    passing = {"level": "compatible", "rule": "FIELD_ADDED", "model": "Order", "field": "gift",
               "message": f"Order.gift is new in {CONTROLS}"}
    out = io.StringIO()
    print_findings([failing, passing], out)
    lines = out.getvalue().split("\n")[:-1]
    # The two findings, the hint, and the data block of the one the documents broke with its document.
    assert [line.split()[0] for line in lines[:4]] == ["breaking", "compatible", "hint:", "data"], lines
    assert len(lines) == 5 and lines[4].startswith("  'a"), lines
    assert all(line.isprintable() for line in lines), lines
    out = io.StringIO()
    print_junit("publish", "shop", "Order", [failing, passing], out, fail_on="refused")
    case = ElementTree.fromstring(out.getvalue()).find("testsuite/testcase")
    texts = [case.find("failure").get("message"), case.find("failure").text, case.find("system-out").text]
    assert all(text.isprintable() for text in texts), texts
