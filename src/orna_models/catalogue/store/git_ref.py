"""`git:REF:PATH`: a baseline file as it is stored at a git ref, which a pull request cannot rewrite.

The address comes from a command line or from the configuration of the pull request under
judgement, so it is hostile: the ref must look like a ref (never like an option), the path must
be a relative path inside the repository, and `git` runs with an argument list (never a shell),
no standard input and a time limit. The ref is resolved to its commit first, and the file is
read at that commit only when its size is within the baseline reader's limit.
"""
import os
import re
import subprocess

from ..errors import CatalogueError

PREFIX = "git:"
# As large as a baseline file may be; and how long git may take to answer.
SIZE_LIMIT = 256 << 20
TIMEOUT = 60
_REF = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_./~^-]*$")
_COMMIT = re.compile(r"^[0-9a-f]{40}([0-9a-f]{24})?$")


def is_git_address(spec):
    return spec.startswith(PREFIX)


def parse_git_address(spec):
    """(ref, path) of `git:REF:PATH`; CatalogueError naming what is wrong with either."""
    ref, mark, path = spec[len(PREFIX):].partition(":")
    if not mark or not ref or not path:
        raise CatalogueError(f"{spec}: expected git:REF:PATH, as git:origin/main:catalogue.json")
    if not _REF.match(ref) or ".." in ref or ref.endswith((".", "/", ".lock")):
        raise CatalogueError(f"{spec}: {ref!r} is not a git ref the gate takes (a branch, a tag, a commit,"
                             " as origin/main or HEAD~1)")
    parts = path.split("/")
    if path.startswith("/") or any(part in ("", ".", "..") for part in parts) or re.search(r"[\\\x00-\x1f:]", path):
        raise CatalogueError(f"{spec}: {path!r} is not a relative path inside the repository")
    return ref, path


def read_blob(spec):
    """(commit, bytes) of the file that `git:REF:PATH` names, read at the ref's commit."""
    ref, path = parse_git_address(spec)
    commit = _git(spec, "rev-parse", "--verify", "--quiet", "--end-of-options", f"{ref}^{{commit}}",
                  failed=f"no commit {ref} in this repository (fetch it first, as git fetch origin main:"
                         " a checkout of one commit has no other)").decode("ascii", "replace").strip()
    if not _COMMIT.match(commit):
        raise CatalogueError(f"{spec}: git gave no commit for {ref}")
    blob = f"{commit}:{path}"
    kind = _git(spec, "cat-file", "-t", blob, failed=f"{ref} has no file {path}").strip()
    if kind != b"blob":
        raise CatalogueError(f"{spec}: {path} at {ref} is not a file")
    size = _git(spec, "cat-file", "-s", blob, failed=f"{ref} has no file {path}").strip()
    if not size.isdigit() or int(size) > SIZE_LIMIT:
        raise CatalogueError(f"{spec}: {path} at {ref} is larger than the limit of {SIZE_LIMIT:,} bytes")
    return commit, _git(spec, "cat-file", "blob", blob, failed=f"{ref} has no file {path}")


def working_copy(spec):
    """The path of the file `git:REF:PATH` names in the working copy of the repository."""
    _, path = parse_git_address(spec)
    top = _git(spec, "rev-parse", "--show-toplevel", failed="not inside a git repository")
    return os.path.join(os.fsdecode(top.rstrip(b"\n")), *path.split("/"))


def in_checkout(path):
    """Whether the file at `path` is one git tracks in the working copy around it: a file a pull
    request may have rewritten. False where git is not there or gives no answer."""
    folder, name = os.path.split(os.path.abspath(path))
    try:
        proc = subprocess.run(["git", "--literal-pathspecs", "ls-files", "--error-unmatch", "--", name],
                              cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                              env={**os.environ, "LC_ALL": "C", "GIT_TERMINAL_PROMPT": "0"})
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0


def _git(spec, *args, failed):
    try:
        proc = subprocess.run(["git", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                              env={**os.environ, "LC_ALL": "C", "GIT_TERMINAL_PROMPT": "0"})
    except FileNotFoundError:
        raise CatalogueError(f"cannot read {spec}: git is not on PATH") from None
    except subprocess.TimeoutExpired:
        raise CatalogueError(f"cannot read {spec}: git gave no answer in {TIMEOUT} seconds") from None
    if proc.returncode != 0:
        if b"not a git repository" in proc.stderr:
            failed = "not inside a git repository"
        raise CatalogueError(f"{spec}: {failed}")
    return proc.stdout
