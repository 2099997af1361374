"""Output for people fits the terminal, loses nothing that `--json` holds, and says plainly what is wrong.

Tables are fitted only on a terminal, so these commands run on one (a pty); a log keeps every
character (tests/test_ci_formats.py).
"""
import io
import json

import pytest

from conftest import run_orna, run_orna_in_terminal, store_tree
from orna_models.catalogue.cli.tables import print_table

LONG = ("a description long enough to push any table past the width of a terminal, and then some more,"
        " and more again, so that even a wide terminal of 132 columns cannot hold it on one line")
APP = f'''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField


class PostalAddressWithAVeryLongClassName(EmbeddedDocument):
    city = StringField(description="{LONG}", required=True, sample="{LONG}")


class Order(Document):
    _key_fields = ["number"]
    _description = "{LONG}"
    number = StringField(description="Number", required=True, choices=["{LONG}", "short"])
    address = EmbeddedDocumentField(document_type=PostalAddressWithAVeryLongClassName, description="{LONG}")
'''


@pytest.fixture
def stored(tmp_path):
    """A folder with the module `app`, its Order stored in a catalogue file, and `changed`, an edited copy."""
    (tmp_path / "app.py").write_text(APP)
    path = tmp_path / "catalogue.db"
    store_tree(tmp_path, "app:Order", path, "sales")
    changed = tmp_path / "changed"
    changed.mkdir()
    (changed / "app.py").write_text(APP.replace('"short"', '"brief"').replace('"Number"', f'"{LONG}!"'))
    return tmp_path, str(path), changed


COMMANDS = [  # name, arguments, exit status, whether the output has cells to cut
    ("describe", ["describe", "app:Order", "--domain", "sales"], 0, True),
    ("show", ["show", "sales", "Order", "--catalogue", "{path}"], 0, True),
    ("list", ["list", "--catalogue", "{path}"], 0, False),
    ("check", ["check", "app:Order", "--catalogue", "{path}", "--domain", "sales"], 1, True),
]


@pytest.mark.parametrize("columns", [80, 132])
@pytest.mark.parametrize("name, args, status, cut", COMMANDS)
def test_tables_fit_the_terminal_and_json_keeps_everything(stored, columns, name, args, status, cut):
    folder, path, changed = stored
    args = [arg.format(path=path) for arg in args]
    cwd = changed if name == "check" else folder
    proc = run_orna_in_terminal(*args, cwd=cwd, env={"COLUMNS": str(columns)})
    assert proc.returncode == status, proc.stderr
    lines = proc.stdout.splitlines()
    assert max(map(len, lines)) <= columns
    assert cut == any(line.endswith("…") or "… " in line for line in lines), proc.stdout
    assert LONG not in proc.stdout
    whole = run_orna(*args, "--json", cwd=cwd, env={"COLUMNS": str(columns)})
    assert whole.returncode == status and (LONG in whole.stdout) == cut
    fingerprints = list(_fingerprints(json.loads(whole.stdout)))
    assert fingerprints and all(len(f) == 64 for f in fingerprints)
    if name != "check":  # check's table names no fingerprint; the other outputs show each cut to 12
        assert all(f[:12] in proc.stdout and f not in proc.stdout for f in fingerprints)


def _fingerprints(value):
    if isinstance(value, dict):
        for key, item in value.items():
            if key.endswith("fingerprint") and isinstance(item, str):
                yield item
            else:
                yield from _fingerprints(item)
    elif isinstance(value, list):
        for item in value:
            yield from _fingerprints(item)


def test_a_wide_terminal_shows_the_whole_row(stored):
    folder, path, changed = stored
    proc = run_orna_in_terminal("check", "app:Order", "--catalogue", path, "--domain", "sales", cwd=changed,
                                env={"COLUMNS": "1000"})
    assert proc.returncode == 1 and f"'{LONG}!'" in proc.stdout and "…" not in proc.stdout


NOTE = "a long note that does not fit"


@pytest.mark.parametrize("columns, keep, expected", [
    # Fits: nothing is cut, the last column is not padded.
    (80, set(), ["name          note", f"alphabetical  {NOTE}"]),
    # The widest cells give up characters first, a kept column none.
    (24, {0}, ["name          note", "alphabetical  a long no…"]),
    (24, set(), ["name         note", "alphabetic…  a long not…"]),
    # Too narrow even so: a cut column keeps a few characters, and the line runs over.
    (8, {0}, ["name          note", "alphabetical  a lon…"]),
])
def test_print_table_cuts_the_widest_cells_that_may_be_cut(monkeypatch, columns, keep, expected):
    monkeypatch.setenv("COLUMNS", str(columns))
    out = Terminal()
    print_table([("name", "note"), ("alphabetical", NOTE)], out, keep=keep)
    assert out.getvalue().splitlines() == expected
    log = io.StringIO()
    print_table([("name", "note"), ("alphabetical", NOTE)], log, keep=keep)
    assert log.getvalue().splitlines() == ["name          note", f"alphabetical  {NOTE}"]


class Terminal(io.StringIO):
    """What print_table writes to a terminal of COLUMNS columns."""

    def isatty(self):
        return True


@pytest.mark.parametrize("args, message", [
    (["check", "app:Nope", "--catalogue", "{path}"], "error: module 'app' has no class 'Nope'\n"),
    (["show", "sales", "Order", "--catalogue", "app:Nope"], "error: module 'app' has no class 'Nope'\n"),
    (["list", "--catalogue", "{path}", "--domian", "sales"],
     "error: unrecognized arguments: --domian sales (see python -m orna_models list --help)\n"),
    (["export", "app:Order", "--domain", "sales", "--json"],
     "error: unrecognized arguments: --json (see python -m orna_models export --help)\n"),
    (["list", "--catalogue", "{path}#"], "error: no collection named after '#' in {path}#\n"),
])
def test_messages_say_what_is_wrong_and_where_to_look(stored, args, message):
    folder, path, changed = stored
    proc = run_orna(*[arg.format(path=path) for arg in args], cwd=folder)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", message.format(path=path))


# Arguments that do not go together are an argument mistake like any other: said as argparse says
# its own, pointing to the command's help, and before the catalogue (here a missing file) is opened.
@pytest.mark.parametrize("args, message, command", [
    (["export", "--stored", "sales", "Order", "app:Order"], "export takes either MODULE:CLASS or --stored DOMAIN MODEL",
     "export"),
    (["export", "--all", "--format", "mermaid"], "export --all takes --catalogue C and -o FILE only", "export"),
    (["export", "app:Order", "--version", "2"], "--version N takes --stored DOMAIN MODEL", "export"),
    (["diff", "sales", "Order", "1", "latest"], "expected a version number, 'current' or MODULE:CLASS, got 'latest'",
     "diff"),
    # Digits that str.isdigit takes and int refuses are no version number.
    (["diff", "sales", "Order", "\u00b2", "1"], "expected a version number, 'current' or MODULE:CLASS, got '\u00b2'",
     "diff"),
    (["mode", "sales", "Order", "lenient"], "unknown mode 'lenient': use one of backward, backward-transitive,"
     " forward, forward-transitive, full, full-transitive, none, backward+review, backward-transitive+review,"
     " forward+review, forward-transitive+review, full+review, full-transitive+review", "mode"),
    (["mode", "sales", "Order", "full", "extra"], "mode takes DOMAIN [MODEL] [MODE]", "mode"),
    (["mode", "sales", "--unset", "--recheck"], "--unset takes no MODE and no --recheck", "mode"),
    (["mode", "sales", "--message", "why"], "--message goes with a change of the mode: a MODE or --unset", "mode"),
])
def test_arguments_that_do_not_go_together_point_to_the_help(tmp_path, args, message, command):
    proc = run_orna(*args, "--catalogue", str(tmp_path / "missing.db"), cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        2, "", f"error: {message} (see python -m orna_models {command} --help)\n")


def test_counts_agree_with_their_nouns(stored, tmp_path):
    folder, path, changed = stored
    listed = run_orna("list", "--catalogue", path, "--domain", "sales")
    assert listed.stdout.splitlines()[-1] == "2 models in the collection Catalogue"
    exported = tmp_path / "one.json"
    assert run_orna("export", "app:PostalAddressWithAVeryLongClassName", "--domain", "sales", "-o", str(exported),
                    cwd=folder).returncode == 0
    imported = run_orna("import", str(exported), "--catalogue", str(tmp_path / "new.db"), "--new")
    assert imported.stdout == (f"imported 1 model of sales/PostalAddressWithAVeryLongClassName"
                               f" into {tmp_path / 'new.db'}\n"), imported.stderr
