"""The errors of the catalogue's tools, at the ground so that every layer raises the same ones.

A CatalogueError is printed once, as one line (its passwords redacted), with exit status 2.
"""
import contextlib


class CatalogueError(Exception):
    """Something the user gave cannot be used: shown as one line, exit status 2.

    `file` and `line` say where it lies when that is the user's own source (a module of theirs
    that fails to import), so CI formats can annotate that line.
    """

    def __init__(self, message, file=None, line=None):
        super().__init__(message)
        self.file, self.line = file, line


class ReadOnly(CatalogueError):
    """A write into a catalogue held by a baseline file."""


@contextlib.contextmanager
def store_failure(what, outcome="nothing was stored"):
    """Inside the block, an engine's own failure becomes "cannot WHAT: ...; nothing was stored".

    For a write the engine makes in one transaction (a full disk, a lost server, a refused value,
    a read-only file): the transaction undid it, so nothing of it was stored. A command of many
    transactions keeps those that ended: `outcome` says so. A CatalogueError passes as it is: it
    already says what went wrong.
    """
    try:
        yield
    except CatalogueError:
        raise
    except Exception as error:  # the store's own failures
        text = " ".join(f"{type(error).__name__}: {error}".split())
        raise CatalogueError(f"cannot {what}: {text}; {outcome}") from None
