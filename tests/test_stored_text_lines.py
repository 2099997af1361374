"""Text from the store never forms a line of its own: a message, a reason or a mode's message with line
breaks stays on the line of its entry in `history` (of a catalogue and of a baseline file, which a
pull request controls) and in the page, so no stored text becomes a workflow command in a CI log."""
import codecs
import json
import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

from conftest import run_orna, run_orna_in_terminal
from orna_models.catalogue.model.texts import one_line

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


# Characters a terminal or a log acts on: an escape sequence, the C1 escape, a carriage return, the
# next-line control, Unicode's line and paragraph separators, a bidirectional override.
CONTROLS = "\x1b[2J", "\x9b31m", "\r", "\x85", "\u2028", "\u2029", "\u202e", "\x07"


@pytest.mark.parametrize("shown_on", [run_orna, run_orna_in_terminal], ids=["log", "terminal"])
def test_controls_in_stored_text_are_shown_escaped(tmp_path, shown_on):
    (tmp_path / "app.py").write_text(APP)
    message = "before" + "".join(CONTROLS) + "after\\n"
    proc = run_orna("publish", "app:Order", "--domain", "sales", "--new", "--message", message,
                    "--catalogue", "cat.db", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    shown = shown_on("history", "sales", "Order", "--catalogue", "cat.db", cwd=tmp_path, env={"COLUMNS": "400"}).stdout
    assert not any(control[0] in shown for control in CONTROLS), repr(shown)
    # Escaped as Python writes them, a stored backslash doubled: the line says what is stored.
    assert r"before\x1b[2J\x9b31m\r\x85\u2028\u2029\u202e\x07after\\n" in shown


def test_an_error_naming_stored_or_given_text_is_one_line(history):
    proc = run_orna("history", "sales\n::error::given", "Order", "--catalogue", "cat.db", cwd=history)
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and r"sales\n::error::given" in proc.stderr, proc.stderr


@given(st.text())
def test_one_line_shows_every_text_exactly_on_one_line(text):
    shown = one_line(text)
    assert shown.isprintable()
    if text.isprintable():
        assert shown == text
    else:  # the escapes read back as the stored text
        assert codecs.decode(shown.encode("latin-1", "backslashreplace"), "unicode_escape") == text
