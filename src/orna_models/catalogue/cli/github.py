"""GitHub Actions: one workflow command a finding, on the line of the user's source it is about."""
import os
import sys

from ..model.texts import one_line
from .findings import about, flag, hint_text
from .source_files import SourceFiles, workspace

COMMANDS = {"failure": "error", "warning": "warning", "notice": "notice"}


def print_github(found, out, classes=None, fail_on="breaking"):
    """One `::error`, `::warning` or `::notice` command a finding: `::error` for what fails under
    `fail_on`, as the exit status counts it.

    `classes` maps a model's name to its live class, whose source file and line the annotation
    names: the line that assigns the field, or the class statement (where a removed field is
    shown, saying so).
    """
    files = SourceFiles()
    for finding in found:
        properties, note = _place(finding, classes or {}, files)
        message = f"{finding['level']}: {about(finding)}{note}{hint_text(finding)}"
        print(command(COMMANDS[flag(finding, fail_on)], {**properties, "title": finding["rule"]}, message), file=out)


def print_github_error(message, out, file=None, line=None):
    """An error that ended a command (exit status 2) as one `::error`, at `file` and `line` where it
    lies in the user's code inside the workspace."""
    path = relative(file) if file is not None else None
    place = {} if path is None else {"file": path, **({"line": line} if line else {})}
    print(command("error", {**place, "title": "orna_models"}, one_line(message)), file=out)


def command(name, properties, message):
    """A workflow command, its properties and message escaped as GitHub reads them."""
    joined = ",".join(f"{key}={_escape_property(str(value))}" for key, value in properties.items())
    return f"::{name} {joined}::{_escape_data(message)}"


def relative(path):
    """`path` relative to the workspace, `/`-separated; None for a file outside it."""
    root, real = workspace(), os.path.realpath(path)
    if os.path.commonpath([real, root]) != root:
        return None
    return os.path.relpath(real, root).replace(os.sep, "/")


def _escape_data(text):
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def _escape_property(text):
    return _escape_data(text).replace(":", "%3A").replace(",", "%2C")


def _place(finding, classes, files):
    """(`file` and `line` of what a finding is about, a note on the place), when its class is live
    and written in the workspace; or the file a finding is about (the baseline, the configuration)."""
    if finding.get("file"):
        # A path relative to the repository's root, as the review of a baseline gives it, or to here.
        path = relative(finding["file"]) if os.path.exists(finding["file"]) else finding["file"]
        return ({} if path is None else {"file": path}), ""
    cls = classes.get(finding["model"])
    found = None if cls is None else files.place(cls)
    if found is None:
        return {}, ""
    path, class_line, lines = found
    field = finding.get("field")
    if field in lines:
        return {"file": path, "line": lines[field]}, ""
    gone = field is not None and finding["rule"] == "FIELD_REMOVED"
    return {"file": path, "line": class_line}, " (removed: shown on the class)" if gone else ""


def live_classes(models):
    """The live class of each model of a live tree, by name, where its module names it."""
    found = {}
    for model in models:
        cls = getattr(sys.modules.get(model.module), model.name, None)
        if isinstance(cls, type):
            found.setdefault(model.name, cls)
    return found
