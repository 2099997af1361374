"""Text from the store never forms a line of its own: a message, a reason or a mode's message with line
breaks stays on the line of its entry in `history` (of a catalogue and of a baseline file, which a
pull request controls) and in the page, so no stored text becomes a workflow command in a CI log."""
import json
import textwrap

import pytest

from conftest import run_orna

APP = textwrap.dedent("""
    import os
    from orna_engine import Document
    from orna_fields import StringField
    V = int(os.environ.get("V", "1"))

    class Order(Document):
        _key_fields = ["number"]
        number = StringField(description="Order number", required=True)
        if V >= 2:
            code = StringField(description="Code", required=True)
""")
# What each stored text says, each with a line that GitHub would take for a workflow command.
MESSAGE = "release 1\n::error file=app.py::the message"
REASON = "clients upgraded\r\n::warning::the reason"
MODE_MESSAGE = "audit\n::error::the mode's message"


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lines")
    (folder / "app.py").write_text(APP)
    for version, args in ((1, ("publish", "app:Order", "--domain", "sales", "--new", "--message", MESSAGE)),
                          (2, ("publish", "app:Order", "--domain", "sales", "--allow-breaking", REASON)),
                          (2, ("mode", "sales", "full", "--message", MODE_MESSAGE)),
                          (2, ("export", "--all", "-o", "base.json"))):
        proc = run_orna(*args, "--catalogue", "cat.db", cwd=folder, env={"V": str(version)})
        assert proc.returncode == 0, proc.stderr
    return folder


def command_lines(text):
    return [line for line in text.splitlines() if line.lstrip().startswith("::")]


@pytest.mark.xfail(strict=True, reason="issue 32: stored text with line breaks prints lines of its own")
@pytest.mark.parametrize("catalogue", ["cat.db", "base.json"])
@pytest.mark.parametrize("order", [(), ("--newest-first",)])
def test_history_keeps_each_stored_text_on_its_entry_line(history, catalogue, order):
    proc = run_orna("history", "sales", "Order", "--catalogue", catalogue, *order, cwd=history)
    assert proc.returncode == 0, proc.stderr
    assert command_lines(proc.stdout) == []
    lines = proc.stdout.splitlines()
    for text in (MESSAGE, REASON, MODE_MESSAGE):
        first, last = text.split()[0], text.split()[-1]
        assert any(first in line and last in line for line in lines), (text, proc.stdout)


@pytest.mark.xfail(strict=True, reason="issue 32: stored text with line breaks prints lines of its own")
def test_the_page_keeps_each_stored_text_on_one_line(history):
    proc = run_orna("site", "--catalogue", "cat.db", "-o", "site", cwd=history)
    assert proc.returncode == 0, proc.stderr
    assert command_lines((history / "site" / "index.html").read_text()) == []


@pytest.mark.parametrize("catalogue", ["cat.db", "base.json"])
def test_json_gives_the_stored_texts_exactly(history, catalogue):
    proc = run_orna("history", "sales", "Order", "--catalogue", catalogue, "--json", cwd=history)
    found = json.loads(proc.stdout)
    assert [(item["origin"]["message"], item["reason"]) for item in found["versions"]] == [(MESSAGE, None),
                                                                                          (None, REASON)]
    assert [item["message"] for item in found["mode_changes"]] == [MODE_MESSAGE]
