"""What the commands write: JSON for tools, files replaced whole or not at all, and the findings of
a judged tree in the form asked for, with the exit status they count to."""
import json
import os
import stat
import uuid

from ..errors import CatalogueError
from .findings import fails
from .github import live_classes, print_github, print_github_error
from .junit import print_junit, print_junit_error
from .markdown import print_markdown, print_markdown_error
from .status_codes import FINDINGS, OK


def print_json(value, out):
    """`value` as indented JSON text, then a line break."""
    json.dump(value, out, indent=2, ensure_ascii=False)
    print(file=out)


def emit(form, out, *, command, domain, root, as_json, found, text, fail_on, live=None):
    """What `command` found on the tree of `domain`/`root`, as `form` (text, json, github, junit or
    markdown); its exit status: FINDINGS when a finding fails under `fail_on` (see
    `findings.fails`), else OK, whatever the form.

    `found` is the list of findings every form but json shows and the status is counted from.
    Each of the next is a function, called only for the form that needs it: `as_json()` gives
    what --json prints, `text()` prints the text for people, and `live()` gives the live tree
    (None when no live class was judged): its models are JUnit's test cases, its classes what
    GitHub's annotations point into.
    """
    if form == "json":
        print_json(as_json(), out)
    elif form == "text":
        text()
    elif form == "github":
        print_github(found, out, live_classes(live()) if live is not None and found else None, fail_on)
    elif form == "junit":
        models = {model.name: model.domain for model in live()} if live is not None else None
        print_junit(command, domain, root, found, out, models, fail_on)
    else:
        print_markdown(command, domain, root, found, out, fail_on)
    return FINDINGS if any(fails(finding, fail_on) for finding in found) else OK


def emit_error(form, command, message, out, file=None, line=None):
    """An error that ended `command` (exit status 2) in the form its findings were asked in, on
    standard output: `message` (redacted), at `file` and `line` when it lies in the user's code.
    The one line on standard error is said besides, whatever the form; json and text say that only.
    """
    if form == "github":
        print_github_error(message, out, file, line)
    elif form == "junit":
        print_junit_error(command, message, out)
    elif form == "markdown":
        print_markdown_error(command, message, out)


def write_output(result, path, out):
    """Text or bytes into the file at `path`, replaced whole; to `out` when `path` is None."""
    data = result.encode("utf-8") if isinstance(result, str) else result
    if path is None:
        out.flush()
        out.buffer.write(data)
        out.buffer.flush()
        return
    try:
        _replace(path, data)
    except OSError as error:
        raise CatalogueError(f"cannot write {path}: {error.strerror}") from None


def _replace(path, data):
    """Writes `data` to a new file beside `path` and renames it into place.

    A failure (a full disk) leaves the old file as it was. A path that is no regular file
    (/dev/stdout, a pipe) is written into, as renaming would replace it.
    """
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "wb") as file:
            file.write(data)
        return
    target = os.path.realpath(path)  # through a link, the file it names is replaced
    temporary = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{uuid.uuid4().hex}.tmp")
    # Made as open(path, "w") makes a file (mode 0o666 less the umask), or with the old file's mode.
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with open(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        if os.path.exists(target):
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
