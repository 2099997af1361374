"""Where a live class is written in the repository a CI job checked out, for annotations.

GitHub places an annotation by a path relative to the repository's root: `GITHUB_WORKSPACE` where
it is set (an Actions job), else the working directory. A class imported from the checkout is
there already; one imported from an installed copy (`pip install .` of a `src/` layout puts it in
site-packages) is mapped back by its module's name to the file of the checkout that defines it,
the file the pull request changes. Only paths inside the workspace are ever given.
"""
import ast
import functools
import inspect
import os
import shutil
import subprocess


def workspace():
    """The repository's root as annotations count paths from it."""
    return os.path.realpath(os.environ.get("GITHUB_WORKSPACE") or os.getcwd())


class SourceFiles:
    """The file and lines of live classes in the workspace, each file read and parsed once."""

    def __init__(self, root=None):
        self.root = root or workspace()
        self._parsed = {}

    def place(self, cls):
        """(path relative to the root, class line, {field: line}) of where `cls` is written, or None."""
        for path in self._candidates(cls):
            found = self._definitions(path, cls.__qualname__)
            if found is not None:
                return (os.path.relpath(path, self.root).replace(os.sep, "/"), *found)
        return None

    def _candidates(self, cls):
        """The files that may define `cls`: its own when the repository holds it, then by its module's name."""
        try:
            path = inspect.getsourcefile(cls)
        except (OSError, TypeError):
            path = None
        if path is not None and self._holds(os.path.realpath(path)):
            yield os.path.realpath(path)
            return
        tails = _tails(cls.__module__)
        for tail in tails:
            for folder in ("", "src"):
                yield os.path.join(self.root, folder, tail)
        for tail in tails:
            found = [name for name in self.tracked or () if name == tail or name.endswith("/" + tail)]
            if len(found) == 1:
                yield os.path.join(self.root, found[0])

    def _definitions(self, path, qualname):
        key = path, qualname
        if key not in self._parsed:
            try:
                self._parsed[key] = _definitions(path, qualname) if os.path.isfile(path) else None
            except (OSError, SyntaxError, ValueError, RecursionError):
                self._parsed[key] = None
        return self._parsed[key]

    def _holds(self, path):
        """True for a file of the repository: inside the workspace, and tracked where git tracks it
        (an installed copy in a virtual environment inside the checkout is no file of it)."""
        if not _inside(path, self.root):
            return False
        tracked = self.tracked
        return tracked is None or os.path.relpath(path, self.root).replace(os.sep, "/") in tracked

    @functools.cached_property
    def tracked(self):
        """The Python files git tracks in the workspace, or None where git or a repository is missing."""
        if shutil.which("git") is None:
            return None
        try:
            proc = subprocess.run(["git", "ls-files", "-z", "--", "*.py"], cwd=self.root, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.SubprocessError):
            return None
        return {name for name in os.fsdecode(proc.stdout).split("\0") if name} if proc.returncode == 0 else None


def _inside(path, root):
    return os.path.commonpath([path, root]) == root


def _tails(module):
    """The paths, relative to a folder on sys.path, of the file of a module of that name."""
    parts = module.split(".")
    if not all(part.isidentifier() for part in parts):
        return []
    base = "/".join(parts)
    return [f"{base}.py", f"{base}/__init__.py"]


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
