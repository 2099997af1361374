"""The publishing example: two publishes and one refusal, on a file and on the server."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(params=["default", "server"])
def catalogue_option(request):
    return [] if request.param == "default" else ["--catalogue", request.getfixturevalue("postgres_dsn")]


def test_publish_example_shows_two_publishes_and_a_refusal(catalogue_option):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "publish.py"), *catalogue_option],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "COLUMNS": "200"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert out.count("(exit status 0)") == 3 and out.count("(exit status 1)") == 1
    assert "sales/Order  2        1        backward-transitive  1" in out
    refusal = out.split("refused: sales/Order", 1)[1]
    # The example's output is a log: each finding whole on its line.
    assert "breaking FIELD_CHOICES_NARROWED Order.status: choices narrowed to ['open', 'paid'] (version" in refusal
    history = out.rsplit("history sales Order", 1)[1].splitlines()
    assert history[1].startswith("sales/Order: current version 2, mode backward-transitive")
    assert [line.split()[0] for line in history[3:5]] == ["1", "2"] and "first release" in history[3]
