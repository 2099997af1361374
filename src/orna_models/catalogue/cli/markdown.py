"""Markdown: a summary of one command's findings for `$GITHUB_STEP_SUMMARY` or a pull-request comment.

Every text in it came from the code, a store or a file, and a pull request writes all three: each
is escaped so that it stays text in its cell. No character of it can end a cell (`|`) or a row (a
line break), open markup, a link or an image, write HTML, or mention a user or a team (`@`).
"""
import re

from ..model.texts import one_line, plural
from .findings import data_summary, fails, flag, where

COLUMNS = ("result", "level", "rule", "model", "field", "message", "versions")
# The characters that open markup in a cell, each written as itself; `_` only where it could
# (between two letters or digits it is no emphasis, and FIELD_REMOVED stays readable).
_MARKUP = re.compile(r"([\\`*{}\[\]()|~]|(?<![^\W_])_|_(?![^\W_]))")
# What GitHub turns into a link or a mention without any markup: a zero-width space defuses it.
_AUTOLINKS = re.compile(r"(?<=@)|(?<=www)(?=\.)|(?=://)", re.IGNORECASE)
_ENTITIES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}


def print_markdown(command, domain, root, found, out, fail_on="breaking"):
    """A heading that says whether `command` on `domain`/`root` passes, a table of its findings and
    the hint of each finding that has one."""
    failing = sum(fails(finding, fail_on) for finding in found)
    verdict = f"fails ({failing} of {plural(len(found), 'finding')})" if failing else (
        f"passes ({plural(len(found), 'finding')})" if found else "passes, nothing found")
    print(f"### orna_models {text(command)} {text(domain)}/{text(root)}: {verdict}", file=out)
    print(file=out)
    if found:
        print(_row(COLUMNS), file=out)
        print(_row("---" for _ in COLUMNS), file=out)
        for finding in found:
            print(_row([flag(finding, fail_on), *map(text, _cells(finding))]), file=out)
    hints = [finding for finding in found if finding.get("remedy")]
    if hints:
        print(file=out)
        for finding in hints:
            print(f"- hint for {text(where(finding))}: {text(finding['remedy'])}", file=out)


def print_markdown_error(command, message, out):
    """An error that ended `command` (exit status 2), as the summary's one line."""
    print(f"### orna_models {text(command)}: error\n\n{text(message)}", file=out)


def _cells(finding):
    versions = finding.get("versions") or ([] if finding.get("version") is None else [finding["version"]])
    message = finding["message"]
    for key, label in (("waived", "waived"), ("drift", "changed outside publish since version")):
        if finding.get(key) is not None:
            message += f" ({label}: {finding[key]})" if key == "waived" else f" ({label} {finding[key]})"
    if finding.get("data"):
        message += f" (data: {data_summary(finding)})"
    return (finding["level"], finding["rule"], finding["model"], finding.get("field") or "", message,
            ", ".join(map(str, versions)))


def _row(cells):
    return "| " + " | ".join(cells) + " |"


def text(value):
    """`value` as text that markdown shows as it is, on one line."""
    escaped = "".join(_ENTITIES.get(char, char) for char in one_line(str(value)))
    return _AUTOLINKS.sub("\u200b", _MARKUP.sub(r"\\\1", escaped))
