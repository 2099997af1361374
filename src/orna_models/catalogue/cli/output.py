"""What the commands write: JSON for tools, files replaced whole or not at all, and the findings of
a judged tree in the form asked for."""
import json
import os
import stat
import uuid

from ..errors import CatalogueError
from .findings import live_classes, print_github, print_junit


def print_json(value, out):
    """`value` as indented JSON text, then a line break."""
    json.dump(value, out, indent=2, ensure_ascii=False)
    print(file=out)


def emit(form, out, *, command, domain, root, as_json, found, text, live=None):
    """What `command` found on the tree of `domain`/`root`, as `form` (text, json, github or junit).

    Each of the next is a function, called only for the form that needs it: `as_json()` gives
    what --json prints, `found()` the findings that GitHub commands and a JUnit report show,
    `text()` prints the text for people, and `live()` gives the live tree whose classes GitHub's
    annotations point into (None when no live class was judged).
    """
    if form == "json":
        print_json(as_json(), out)
    elif form == "text":
        text()
    elif form == "github":
        shown = found()
        print_github(shown, out, live_classes(live()) if live is not None and shown else None)
    else:
        print_junit(command, domain, root, found(), out)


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
