"""What the commands write: JSON for tools, and files replaced whole or not at all."""
import json
import os
import stat
import uuid

from ..errors import CatalogueError


def print_json(value, out):
    """`value` as indented JSON text, then a line break."""
    json.dump(value, out, indent=2, ensure_ascii=False)
    print(file=out)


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
