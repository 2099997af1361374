"""A caller deep in its own recursion gets its own RecursionError from every engine, not a damaged record."""
import subprocess
import sys
import textwrap

import pytest

# Loads at every level of a recursion until the stack runs out; what ran out is the caller's.
DESCEND = textwrap.dedent('''
    import sys
    from orna_engine import PostgresEngine, RamEngine, SqliteEngine

    kind, target = sys.argv[1:]
    engine = {"ram": lambda: RamEngine, "sqlite": lambda: SqliteEngine.at(target),
              "postgres": lambda: PostgresEngine.at(target)}[kind]()
    value = "leaf"
    for _ in range(60):
        value = {"a": [value]}
    engine.save("c", "deep", {"name": "deep", "value": value})

    def descend():
        assert engine.load("c", {"name": "deep"})["value"] == value
        descend()

    try:
        descend()
    except BaseException as error:
        print(type(error).__name__)
    # The engine is still usable once the stack has room again.
    print(engine.load("c", {"name": "deep"})["value"] == value)
''')


@pytest.mark.parametrize("kind", ["ram", "sqlite", "postgres"])
def test_loads_deep_in_the_caller_recursion_raise_its_recursion_error(kind, tmp_path, request):
    target = str(tmp_path / "store.db")
    if kind == "postgres":
        target = request.getfixturevalue("postgres_dsn")
    proc = subprocess.run([sys.executable, "-c", DESCEND, kind, target], capture_output=True, text=True, timeout=120)
    assert proc.stdout == "RecursionError\nTrue\n", proc.stdout + proc.stderr
