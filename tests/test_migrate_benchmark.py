"""The migration benchmark script runs and prints its ratios (no time is checked)."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_quick_migration_benchmark_prints_its_ratios():
    env = {name: value for name, value in os.environ.items() if name != "ORNA_TEST_POSTGRES_DSN"}
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "benchmarks", "migrate.py"), "--quick"],
                          capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr
    rows = [line for line in proc.stdout.splitlines() if "ratio" in line]
    cases = ("run, 1 % changing", "run, every one changing", "verify")
    assert len(rows) == 3 and all(case in row for case, row in zip(cases, rows))
    assert all(float(row.split("ratio")[1].split()[0]) > 0 for row in rows)
