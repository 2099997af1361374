"""The page rows of the benchmark script: the page and Graphviz beside the JSON export, and the sizes."""
import os
import subprocess
import sys

from conftest import needs_dot

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")


@needs_dot
def test_the_page_rows_print_a_ratio_for_each_measure():
    proc = subprocess.run([sys.executable, "-c", "import page; page.run(1)"], cwd=BENCHMARKS,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "the page of the 1,000-class tree, to its JSON export (Graphviz aside)"
    rows = {line[:34].strip(): line[34:].split() for line in lines[2:]}
    assert list(rows) == ["page, to the JSON export", "JSON export", "Graphviz dot, a graph a model",
                          "Graphviz dot, one graph", "size of the page, to the JSON"]
    assert rows["page, to the JSON export"][2:] == ["<=", "3"]
    assert rows["size of the page, to the JSON"][0].endswith("KB") and rows["size of the page, to the JSON"][2:] == ["<=", "4"]
    assert all(float(row[1]) > 0 for name, row in rows.items() if name != "JSON export")
