"""The benchmark script runs and prints its whole table (no time is checked)."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_quick_benchmark_prints_the_table():
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "benchmarks", "run.py"), "--quick"],
        capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    for case in ("get_class, library hit", "load_class_from_library", "get_class, runtime step"):
        assert any(line.startswith(case) and len(line.split()) >= 6 for line in lines), case
    start = next(i for i, line in enumerate(lines) if line.startswith("class trees of 10 fields"))
    assert [line.split()[0] for line in lines[start + 2 : start + 5]] == ["10", "100", "1000"]
    start = next(i for i, line in enumerate(lines) if line.startswith("growth from 100"))
    growth = [line.split()[0] for line in lines[start + 1 : start + 4]]
    assert growth == ["dump", "upsert", "rebuild"]
    assert any("KiB a class" in line for line in lines)
    for title in ("check against stored records", "export to JSON", "import of the JSON"):
        start = next(i for i, line in enumerate(lines) if line.startswith(title))
        assert [line.split()[0] for line in lines[start + 2 : start + 4]] == ["100", "1000"], title
        assert lines[start + 4].strip().startswith("growth from 100 to 1,000 classes")
