import os
import subprocess
import sys
import textwrap

import pytest

from orna_engine import RamEngine
from orna_models.model import BaseModel


@pytest.fixture
def library():
    """The shared class library, restored in place after the test."""
    lib = BaseModel._model_library
    saved = dict(lib)
    yield lib
    lib.clear()
    lib.update(saved)


@pytest.fixture
def store():
    """An empty in-memory store, emptied again after the test."""
    RamEngine.clear()
    yield RamEngine
    RamEngine.clear()


def run_python(code, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=timeout,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )


def run_orna(*args, cwd=None, env=None, timeout=120):
    """Runs `python -m orna_models ARGS` as a user would; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-m", "orna_models", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=timeout,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **(env or {})},
    )


STORE_SCRIPT = """
import sys
from orna_engine import SqliteEngine
from orna_models.model import DataModel
from {module} import {name}

class Catalogue(DataModel):
    _engine = SqliteEngine.at({path!r})

Catalogue.upsert_models({name}, None, {domain!r})
"""


def store_tree(folder, target, path, domain):
    """Stores the tree of MODULE:CLASS (a module in `folder`) in the catalogue file `path`."""
    module, name = target.split(":")
    proc = run_python(STORE_SCRIPT.format(module=module, name=name, path=str(path), domain=domain), cwd=folder)
    assert proc.returncode == 0, proc.stderr
