"""The benchmark script runs and prints its whole table (no time is checked)."""
import os
import subprocess
import sys

from conftest import require_program

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_quick(*options):
    # Without a DSN of its own, the run measures no server even where the tests have one.
    env = {name: value for name, value in os.environ.items() if name != "ORNA_TEST_POSTGRES_DSN"}
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "benchmarks", "run.py"), "--quick", *options],
        capture_output=True, text=True, timeout=600, env=env,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_quick_benchmark_prints_the_table():
    # The table ends with the page's rows, whose diagrams Graphviz draws.
    require_program("dot", "Graphviz's dot", "apt-get install graphviz")
    lines = run_quick()
    for case in ("get_class, library hit", "load_class_from_library", "get_class, runtime step"):
        assert any(line.startswith(case) and len(line.split()) >= 6 for line in lines), case
    stores = next(i for i, line in enumerate(lines) if line.startswith("the file catalogue beside"))
    trees, lines = lines[:stores], lines[stores:]
    sizes = [line.split()[0] for line in trees if line.strip() and line.split()[0].isdigit()]
    assert sizes == ["10", "100", "1000"]
    start = next(i for i, line in enumerate(trees) if line.startswith("growth from 100"))
    growth = [line.split()[0] for line in trees[start + 1 : start + 4]]
    assert growth == ["dump", "upsert", "rebuild"]
    assert "KiB a class" in trees[-2]
    check_stores_table(lines)
    for title in ("check against stored records", "export to JSON", "import of the JSON", "check against the baseline"):
        rows = rows_after(lines, title, 4)
        assert [row[0] for row in rows[1:3]] == ["100", "1000"], title
        assert rows[3][:2] == ["growth", "from"], title


def rows_after(lines, heading, count):
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    return [line.split() for line in lines[start + 1 : start + 1 + count]]


def check_stores_table(lines):
    """Upsert and rebuild per class for both stores and three sizes, the two ratios, three writer counts."""
    rows = rows_after(lines, "store ", 6)
    assert [row[:2] for row in rows] == [[store, size] for store in ("memory", "file") for size in ("10", "100", "1000")]
    assert all(len(row) == 4 and float(row[2]) > 0 and float(row[3]) > 0 for row in rows)
    for heading in ("file catalogue, growth", "file catalogue to the in-memory store"):
        ratios = rows_after(lines, heading, 2)
        assert [row[0] for row in ratios] == ["upsert", "rebuild"] and all(float(row[1]) > 0 for row in ratios)
    writers = rows_after(lines, " writers", 3)
    assert [row[0] for row in writers] == ["1", "2", "4"] and all(float(row[1]) > 0 for row in writers)
    assert float(writers[0][2]) == 1.0


def test_quick_benchmark_with_a_server_adds_its_rows(postgres_dsn):
    lines = run_quick("--dsn", postgres_dsn)
    server = lines[lines.index("catalogue on a PostgreSQL server: median time per class"):]
    table = server[:server.index("server to memory: ratio of time")]
    rows = [line.split()[:2] for line in table if line.strip() and line.split()[0].isdigit()]
    assert rows == [[size, store] for size in ("10", "100", "1000") for store in ("memory", "server")]
    start = server.index("growth from 100 to 1,000 classes: ratio of total time (linear: <= 11)")
    growth = [line.split()[:2] for line in server[start + 1 : start + 5]]
    assert growth == [["memory", "upsert"], ["memory", "rebuild"], ["server", "upsert"], ["server", "rebuild"]]


def test_round_trip_benchmark_prints_its_rows(postgres_server):
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "benchmarks", "round_trips.py"), "--quick", "--dsn", postgres_server],
        capture_output=True, text=True, timeout=600, cwd=os.path.join(ROOT, "benchmarks"),
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    rows = [[line[:28].strip(), *line[28:].split()] for line in lines[2:6]]
    assert [row[0] for row in rows] == ["file", "server", "server, 1 ms a round trip", "1 ms, one load a record"]
    assert all(float(row[1]) > 0 and float(row[2]) > 0 for row in rows)
    # A level a call: the same count from the file and the server, far below one a class.
    assert rows[0][3] == rows[1][3] == rows[2][3] and int(rows[0][3]) < 20 and int(rows[3][3]) >= 999
    assert lines[6].startswith("statements the server committed for one rebuild")
    dry_runs = [[line[:28].strip(), *line[28:].split()] for line in lines[10:13]]
    assert [row[0] for row in dry_runs] == ["file", "server", "server, 1 ms a round trip"]
    # The same few reads whatever the size of the tree and of its history.
    assert dry_runs[0][3] == dry_runs[1][3] == dry_runs[2][3] and int(dry_runs[0][3]) < 10

