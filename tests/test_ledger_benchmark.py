"""The ledger's benchmark script runs and prints its whole table (no time is checked)."""
import os
import subprocess
import sys


def test_the_ledger_benchmark_prints_its_table():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, os.path.join(root, "benchmarks", "ledger.py"), "--quick"],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    rows = {line[:44].strip(): line[44:].strip() for line in proc.stdout.splitlines()[2:]}
    assert float(rows["ratio on / off (target 1.03 at most)"]) > 0
    assert rows["uses stored (1,000 models, 10 services)"] == "10000"
    assert rows["engine reads of ledger show (one model)"] == rows["engine reads of the uses of the domain"] == "1"
