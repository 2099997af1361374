"""The history benchmark runs and prints its rows (no time is checked)."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_quick_history_benchmark_prints_its_rows():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "benchmarks", "history.py"), "--quick"],
                          capture_output=True, text=True, timeout=600, cwd=os.path.join(ROOT, "benchmarks"))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    rows = lines[2:5]
    assert [row.split(",")[0].split()[0] for row in rows] == ["publish", "publish", "dry-run"]
    assert all(float(row.split()[-3]) > 0 for row in rows)
    assert lines[5].startswith("bytes a version stores beyond its canonical text: ")
    # An identical publish stores nothing at all.
    assert lines[6] == "bytes an identical publish stores: 0 (target 0)"
