"""The README's main job: describe, store, and rebuild in a fresh interpreter."""
import os
import subprocess
import sys
import urllib.parse

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "s3cret-pw"


@pytest.fixture(params=["default", "file", "server"])
def catalogue_option(request, tmp_path):
    """The example's command-line option naming its catalogue."""
    if request.param == "default":
        return []
    if request.param == "file":
        return ["--catalogue", str(tmp_path / "shop.db")]
    # The test server trusts local connections, so a password is accepted and ignored.
    parts = urllib.parse.urlsplit(request.getfixturevalue("postgres_dsn"))
    user, _, host = parts.netloc.rpartition("@")
    return ["--catalogue", parts._replace(netloc=f"{user.partition(':')[0]}:{PASSWORD}@{host}").geturl()]


def test_catalogue_example_round_trip(catalogue_option):
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "catalogue.py"), *catalogue_option],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert PASSWORD not in out + proc.stderr
    assert "stored 4 models of domain 'sales'" in out
    assert "Order      items      ListField" in out
    rebuilt = out.split("rebuilt from storage", 1)[1]
    names = [line.split()[0] for line in rebuilt.splitlines()[1:5]]
    assert names == ["sales/Address", "sales/Customer", "sales/LineItem", "sales/Order"]
    assert "'customer': {'name': 'Ada', 'address': {'street': None, 'city': 'Lyon'}}" in out
    assert "the collection 'orders'" in out
    assert "next lookups (class library)" in out
