import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
import urllib.parse
import uuid

import pytest

from orna_engine import RamEngine
from orna_models.model import BaseModel



def pytest_collection_modifyitems(items):
    """Marks the smoke runs of the benchmark scripts (files named after them) `benchmarks`: they
    run the code the rest of the suite already runs, many times over, and the sanitizer suite
    leaves them out (`-m "not benchmarks"`), where instrumentation makes them many times slower."""
    for item in items:
        if "benchmark" in item.path.name:
            item.add_marker(pytest.mark.benchmarks)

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


def in_ci():
    """True where CI=true, as CI services set it: there, what a test needs must be there."""
    return os.environ.get("CI", "").lower() in ("true", "1")


def unavailable(reason):
    """Ends a test that lacks an outside program or server: a skip saying `reason`, and in CI a
    failure."""
    if in_ci():
        pytest.fail(f"CI needs it: {reason}", pytrace=False)
    pytest.skip(reason)


def require_program(name, what, install):
    """Ends the test as `unavailable` when the program `name` is not on PATH."""
    if shutil.which(name) is None:
        unavailable(f"{what} is not on PATH ({install})")


@pytest.fixture
def graphviz_dot():
    require_program("dot", "Graphviz's dot", "apt-get install graphviz")


# The mark of a test that draws with Graphviz.
needs_dot = pytest.mark.usefixtures("graphviz_dot")


@pytest.fixture(scope="session")
def postgres_server():
    """The DSN of the PostgreSQL server that the run was given (`.ci/run` starts one)."""
    if importlib.util.find_spec("psycopg") is None:
        unavailable('PostgreSQL tests need psycopg: pip install "./hosts[postgres]"')
    dsn = os.environ.get("ORNA_TEST_POSTGRES_DSN")
    if not dsn:
        unavailable("no PostgreSQL server given: set ORNA_TEST_POSTGRES_DSN (docs/commands.md, Developing)")
    return dsn


@pytest.fixture(scope="module")
def postgres_dsn(postgres_server):
    """The DSN of a fresh database on the test server, for one test module, dropped after it."""
    import psycopg
    from psycopg import sql

    name = f"orna_test_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(postgres_server, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    yield with_database(postgres_server, name)
    with psycopg.connect(postgres_server, autocommit=True) as admin:
        # FORCE ends the connections that the engines of this process still keep open.
        admin.execute(sql.SQL("DROP DATABASE {} WITH (FORCE)").format(sql.Identifier(name)))


def with_database(dsn, name):
    """`dsn` naming the database `name` instead, in the same form (URI or key=value)."""
    if "://" in dsn:
        return urllib.parse.urlsplit(dsn)._replace(path="/" + name).geturl()
    from psycopg.conninfo import make_conninfo

    return make_conninfo(dsn, dbname=name)


def run_orna_in_terminal(*args, cwd=None, env=None, timeout=120):
    """Runs `python -m orna_models ARGS` with its standard output on a terminal (a pty).

    Returns the completed process; its stdout is what the terminal showed, with plain newlines.
    """
    import pty
    import select

    leader, follower = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "orna_models", *args], stdout=follower, stderr=subprocess.PIPE,
                            cwd=cwd, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **(env or {})})
    os.close(follower)
    shown = b""
    while select.select([leader], [], [], timeout)[0]:
        try:
            data = os.read(leader, 65536)
        except OSError:  # the terminal closes when the last writer has gone
            break
        if not data:
            break
        shown += data
    os.close(leader)
    errors = proc.stderr.read().decode()
    proc.stderr.close()
    proc.wait(timeout)
    return subprocess.CompletedProcess(args, proc.returncode, shown.decode().replace("\r\n", "\n"), errors)
