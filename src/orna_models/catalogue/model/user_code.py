"""A module of the user's code that fails to import: said as theirs, with the file and line to fix."""
import importlib
import os
import sys
import traceback

from ..errors import CatalogueError

# Frames of the import machinery and of these tools: the user's error lies in none of them.
_MACHINERY = (os.path.dirname(importlib.__file__), os.path.dirname(os.path.dirname(__file__)))


def import_failure(module_name, error, needed_by=""):
    """The CatalogueError of `module_name` failing to import with `error`, at the file and line of
    the user's code that raised it; the module at fault is named when it is another one that
    `module_name` imports. `needed_by` says what asked for the module."""
    file, line = raised_at(error)
    culprit = _module_of(file) if file is not None else None
    detail = error.msg if isinstance(error, SyntaxError) and error.msg else str(error)
    text = f"{type(error).__name__}: {detail}"
    if culprit is not None and culprit != module_name:
        text = f"module {culprit} fails: {text}"
    where = f" ({file}, line {line})" if file is not None else ""
    return CatalogueError(f"cannot import module {module_name!r}{needed_by}: {text}{where}", file, line)


def raised_at(error):
    """(file, line) of the user's code where an error of an import was raised, or (None, None)."""
    if isinstance(error, SyntaxError) and error.filename and not error.filename.startswith("<"):
        return error.filename, error.lineno
    frames = [frame for frame in traceback.extract_tb(error.__traceback__)
              if not frame.filename.startswith(("<", *_MACHINERY))]
    return (frames[-1].filename, frames[-1].lineno) if frames else (None, None)


def _module_of(path):
    """The name a file is imported by, from the first folder of sys.path that holds it, or None."""
    real = os.path.realpath(path)
    for folder in sys.path:
        folder = os.path.realpath(folder or os.getcwd())
        if os.path.commonpath([real, folder]) != folder:
            continue
        parts = os.path.relpath(real, folder).split(os.sep)
        parts[-1] = os.path.splitext(parts[-1])[0]
        if parts[-1] == "__init__":
            parts.pop()
        if parts and all(part.isidentifier() for part in parts):
            return ".".join(parts)
    return None
