"""History edited in the store is damage, refused by every command that reads it, on a file and a server.

Each edit is one an attacker with write access to the store makes so that a breaking change passes
the gate: the index entry of a head changed (the head is no longer found by its domain), the head
deleted, or a lineage started without a waiver (the latest version moved into a new lineage, the
head trimmed to it and the digest the version keeps of its head made again). Every command that
reads history must then refuse in one line naming the model, and store nothing.
"""
import base64
import hashlib
import json

import pytest
from orna_models.catalogue.model.versions import Version, lineage_damage

from conftest import run_orna
from sample_apps import REQUIRED_CODE
from stored_rows import empty_rows, on_file_and_server


HEAD = json.dumps(["sales", "Order"])


@pytest.fixture
def rows(request, tmp_path):
    return empty_rows(request, tmp_path)


def hide_head(rows):
    """The head's index entry names another domain: a search by its domain no longer finds it."""
    assert rows.sql("UPDATE {entries} SET value = 'salez' WHERE collection = 'Catalogue.heads'"
                    " AND name = 'domain' AND doc_id = ?", (HEAD,)) == 1


def delete_head(rows):
    for table in ("{entries}", "{documents}"):
        assert rows.sql(f"DELETE FROM {table} WHERE collection = 'Catalogue.heads' AND doc_id = ?", (HEAD,)) >= 1


def unwaived_lineage(rows):
    """Version 2 moved into lineage 2 with no waiver, its head trimmed to it, every digest made again."""
    engine = rows.engine
    key = json.dumps(["sales", "Order", 2])
    version, head = engine.load("Catalogue.versions", {"key": key}), engine.load("Catalogue.heads", {"_id": HEAD})
    pairs = [[2, version["version"]["fingerprint"]]]
    text = json.dumps(pairs, separators=(",", ":")).encode()
    version["version"].update(lineage=2, head=base64.urlsafe_b64encode(hashlib.sha256(text).digest())
                              .decode().rstrip("="))
    head["head"].update(lineage=2, contents=pairs)
    for collection, document in (("Catalogue.versions", version), ("Catalogue.heads", head)):
        engine.save(collection, document.pop("_id"), document)


# Every command that reads the history of sales/Order, with the version of the app it runs under.
COMMANDS = [
    (3, "publish", "app:Order", "--domain", "sales", "--dry-run"),
    (3, "publish", "app:Order", "--domain", "sales"),
    (2, "check", "app:Order", "--domain", "sales"),
    (2, "verify", "sales", "Order"),
    (2, "history", "sales", "Order"),
    (2, "diff", "sales", "Order", "1", "2"),
    (2, "mode", "sales", "Order", "backward-transitive", "--recheck"),
    (2, "restore", "sales", "Order", "1", "--dry-run"),
    (2, "export", "--stored", "sales", "Order", "--version", "2"),
    (2, "export", "--all", "-o", "all.json"),
    (2, "site", "-o", "site"),
]


@pytest.fixture
def published(rows, tmp_path):
    """The store with versions 1 and 2 of sales/Order published; a function running a command on it."""
    (tmp_path / "app.py").write_text(REQUIRED_CODE)

    def orna(version, *args):
        return run_orna(*args, "--catalogue", rows.target, cwd=tmp_path, env={"V": str(version)})

    for version, *extra in ((1, "--new"), (2,)):
        proc = orna(version, "publish", "app:Order", "--domain", "sales", *extra)
        assert proc.returncode == 0, proc.stderr
    return orna


def statuses(orna):
    """(exit status, stderr) of each command, by its words."""
    return {" ".join(args): (proc.returncode, proc.stderr)
            for version, *args in COMMANDS for proc in [orna(version, *args)]}


@on_file_and_server
def test_the_commands_read_an_intact_history(rows, published):
    found = statuses(published)
    assert {command: status for command, (status, _) in found.items() if status == 2} == {}
    # The breaking change is refused against version 1.
    assert found["publish app:Order --domain sales --dry-run"][0] == 1


@pytest.mark.parametrize("edit", [hide_head, delete_head, unwaived_lineage])
@on_file_and_server
def test_every_reader_of_history_refuses_damage_in_one_line(rows, published, edit):
    edit(rows)
    before = rows.snapshot()
    found = statuses(published)
    wrong = {command: (status, stderr) for command, (status, stderr) in found.items()
             if not (status == 2 and stderr.startswith("error: ") and stderr.count("\n") == 1
                     and "sales/Order" in stderr)}
    assert wrong == {}
    assert rows.snapshot() == before


def lineage_start(rows):
    """Where the head says its lineage started; and the head made as heads were written before they
    kept it."""
    head = rows.engine.load("Catalogue.heads", {"_id": HEAD})
    since = head["head"].pop("since")
    rows.engine.save("Catalogue.heads", head.pop("_id"), head)
    return since


@on_file_and_server
def test_a_head_written_before_it_kept_its_lineage_start_is_read_and_written_again(rows, published):
    assert lineage_start(rows) == 1
    found = statuses(published)
    assert {command: status for command, (status, _) in found.items() if status == 2} == {}
    assert found["publish app:Order --domain sales --dry-run"][0] == 1
    # Version 3 starts lineage 2; its head, made old again, has its versions read whole.
    assert published(3, "publish", "app:Order", "--domain", "sales", "--allow-breaking", "codes").returncode == 0
    assert lineage_start(rows) == 3
    found = statuses(published)
    assert {command: status for command, (status, _) in found.items() if status == 2} == {}
    # Version 4 continues lineage 2: the publish writes where it started.
    assert published(2, "publish", "app:Order", "--domain", "sales").returncode == 0
    assert lineage_start(rows) == 3


def versions_of(*lineages):
    """Versions 1, 2, ... each given as its lineage, or as (lineage, waived rules, reason)."""
    return [Version(number, "f", {}, "t", "now", {}, *((item, [], None) if isinstance(item, int) else item), None)
            for number, item in enumerate(lineages, 1)]


W = ["R"]


@pytest.mark.parametrize("lineages, fragment", [
    ((1, 1, (2, W, "why"), 2), None),
    (((1, W, "why"), 1), None),  # a first version waived against the records stored before any publish
    ((2,), "version 1 is in lineage 2"),
    ((1, 2), "version 2 starts lineage 2 without a waiver"),
    ((1, (3, W, "why")), "version 2 goes from lineage 1 to lineage 3"),
    ((1, (2, W, "why"), 1), "version 3 goes from lineage 2 to lineage 1"),
    ((1, (1, W, "why")), "version 2 waives R but continues lineage 1"),
    ((1, (2, W, " ")), "version 2 waives R without a reason"),
    ((1, (1, [], "why")), "version 2 records a reason but waives nothing"),
])
def test_a_lineage_starts_only_where_a_version_records_why(lineages, fragment):
    found = lineage_damage(versions_of(*lineages))
    assert found == fragment if fragment is None else fragment in found
