"""The README's main job: describe, store, and rebuild in a fresh interpreter."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_catalogue_example_round_trip():
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "catalogue.py")],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "stored 4 models of domain 'sales'" in out
    assert "Order      items      ListField" in out
    rebuilt = out.split("rebuilt from storage", 1)[1]
    names = [line.split()[0] for line in rebuilt.splitlines()[1:5]]
    assert names == ["sales/Address", "sales/Customer", "sales/LineItem", "sales/Order"]
    assert "'customer': {'name': 'Ada', 'address': {'street': None, 'city': 'Lyon'}}" in out
    assert "the collection 'orders'" in out
    assert "next lookups (class library)" in out
