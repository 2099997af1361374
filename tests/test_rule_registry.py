"""The registry is the one record of each rule: the gate's tables are built from it, and the tables
of the docs are what `scripts/rule_tables.py` writes from it."""
import os
import shutil
import subprocess
import sys

import pytest

import orna_models.catalogue as catalogue
from orna_models.catalogue.gate.registry import (BY_ID, CATEGORIES, COMPATIBLE, DIRECTIONS, IF_REQUIRED, LEVELS,
                                                  REGISTRY, REMEDIES, REVIEW)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "rule_tables.py")


def rule_tables(*options):
    return subprocess.run([sys.executable, SCRIPT, *options], capture_output=True, text=True, timeout=60)


def test_the_docs_tables_are_the_registrys():
    proc = rule_tables("--check")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_each_rule_is_one_whole_record():
    assert len(BY_ID) == len(REGISTRY)
    assert catalogue.RULES == {rule.id: (rule.level, rule.text) for rule in REGISTRY}
    for rule in REGISTRY:
        assert rule.category in CATEGORIES and rule.level in LEVELS, rule.id
        if rule.backward is None:  # a finding beside the verdict: judged by no direction, failing nothing
            assert (rule.forward, rule.level, rule.id in DIRECTIONS) == (None, REVIEW, False), rule.id
            continue
        assert {rule.backward, rule.forward} <= {*LEVELS, IF_REQUIRED}, rule.id
        # A change that some mode can refuse says what to do about it.
        if set(DIRECTIONS[rule.id]) != {COMPATIBLE}:
            assert rule.id in REMEDIES, rule.id


@pytest.fixture
def docs(tmp_path):
    for name in ("rules.md", "history.md"):
        shutil.copy(os.path.join(ROOT, "docs", name), tmp_path / name)
    return tmp_path


def test_a_table_that_drifted_is_named_then_written_again(docs):
    original = {name: (docs / name).read_text(encoding="utf-8") for name in ("rules.md", "history.md")}
    (docs / "rules.md").write_text(original["rules.md"].replace(
        "| FIELD_REMOVED | fields | breaking |", "| FIELD_REMOVED | fields | compatible |"), encoding="utf-8")
    (docs / "history.md").write_text(original["history.md"].replace(
        "| `FIELD_REMOVED` |", "| `FIELD_REMOVED`, `FIELD_MOVED` |"), encoding="utf-8")

    checked = rule_tables("--check", "--docs", str(docs))
    assert checked.returncode == 1
    assert checked.stdout.splitlines() == [
        f"{docs / 'rules.md'}: the table rules differs from the registry; run python scripts/rule_tables.py",
        f"{docs / 'history.md'}: the table stored-data differs from the registry; run python scripts/rule_tables.py",
    ]
    assert rule_tables("--docs", str(docs)).returncode == 0
    # Only the tables are written: everything around them is as it was.
    assert {name: (docs / name).read_text(encoding="utf-8") for name in original} == original
    assert rule_tables("--check", "--docs", str(docs)).returncode == 0


def test_a_doc_without_its_markers_is_one_line_and_nothing_is_written(docs):
    text = (docs / "history.md").read_text(encoding="utf-8").replace("<!-- directions:end -->\n", "")
    (docs / "history.md").write_text(text, encoding="utf-8")
    before = (docs / "rules.md").read_text(encoding="utf-8")
    (docs / "rules.md").write_text(before.replace("| FIELD_MOVED | fields |", "| FIELD_MOVED | tree |"),
                                   encoding="utf-8")

    proc = rule_tables("--docs", str(docs))
    assert proc.returncode == 2
    assert proc.stderr.splitlines() == [
        f"error: {docs / 'history.md'} has no <!-- directions:begin --> ... <!-- directions:end --> around its table"]
    assert "| FIELD_MOVED | tree |" in (docs / "rules.md").read_text(encoding="utf-8")
