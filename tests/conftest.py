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
