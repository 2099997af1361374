"""`migrate` attacked by whoever can write one file or one record: a plan edited and signed again,
a run record, an archive entry or a stored document made by hand.

Whatever it is, the command ends in one line (exit status 2) or names what it leaves, writes
nothing it was not meant to write, and never reports a run complete that skipped documents.
"""
import json

import pytest

from orna_engine import SqliteEngine
from orna_models.catalogue.formats.plan_file import plan_text
from orna_models.catalogue.operations.publish import publish
from orna_models.catalogue.store.migration_runs import ARCHIVE, RUNS, document_digest
from test_migrate_plan import BASE, app, fill
from test_migrate_run import ORDERS, documents, make_plan, migrate, orna, world  # noqa: F401 (the fixture)

DROP = {"note": ""}


def signed(plan, edit):
    """The plan edited, with the fingerprint of what it now holds: what anyone can write."""
    plan = json.loads(json.dumps(plan))
    edit(plan)
    plan.pop("fingerprint", None)
    return plan_text(plan)


def _operation(plan):
    return plan["collections"][0]["operations"][0]


def _deep_path(plan):
    _operation(plan)["path"] = [["items", True]] * 5000


def _twice(plan):
    plan["collections"].append(dict(plan["collections"][0]))


def _into_runs(plan):
    plan["collections"][0]["collection"] = RUNS


def _moved_into_archive(plan):
    plan["collections"][0]["operations"].append({"kind": "move", "model": "Order", "field": None, "rule": "R",
                                                 "path": [], "to": ARCHIVE})


def _identifier(field, kind="drop", **entries):
    def edit(plan):
        _operation(plan).update(kind=kind, field=field, **entries)
    return edit


# edit of a plan that matches the store -> what the one line says
HOSTILE_PLANS = {
    "a path deeper than any document": (_deep_path, ".collections[0].operations[0]: {"),
    "a collection named twice": (_twice, "names the collection Order a second time"),
    "the runs' own records": (_into_runs, "holds the records of migration runs"),
    "a move into the archive": (_moved_into_archive, "holds the records of migration runs"),
    "the identifier dropped": (_identifier("_id"), "changes _id"),
    "the identifier renamed": (_identifier("_id", kind="rename", to="number"), "changes _id"),
    "a field renamed to the identifier": (_identifier("note", kind="rename", to="_id"), "changes _id"),
}


@pytest.mark.parametrize("case", HOSTILE_PLANS)
def test_a_plan_edited_and_signed_again_is_refused_in_one_line_writing_nothing(world, case):
    edit, message = HOSTILE_PLANS[case]
    path, plan = make_plan(world, "hostile", DROP)
    path.write_text(signed(plan, edit))
    before = documents(world[3])
    proc, _ = migrate(world, "hostile", "run", str(path))
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1 and message in proc.stderr, proc.stderr
    assert documents(world[3]) == before
    assert RUNS not in world[3].collections()


@pytest.fixture
def one_file(tmp_path):
    """(world, as test_migrate_run's) whose documents live in the catalogue's own file."""
    catalogue = tmp_path / "catalogue.db"
    publish(app(tmp_path, "v1", BASE), str(catalogue), "sales", new=True)
    engine = SqliteEngine.at(str(catalogue))
    fill(engine, 50)
    return tmp_path, catalogue, str(catalogue), engine


def _catalogue_collection(plan):
    plan["collections"][0]["collection"] = "Catalogue"


def _moved_into_history(plan):
    _moved_into_archive(plan)
    plan["collections"][0]["operations"][-1]["to"] = "Catalogue.versions"


@pytest.mark.parametrize("edit", [_catalogue_collection, _moved_into_history])
def test_a_plan_never_changes_the_catalogue_that_shares_the_data_store(one_file, edit):
    path, plan = make_plan(one_file, "shared", DROP)
    path.write_text(signed(plan, edit))
    before = {key: text for key, text in documents(one_file[3]).items()}
    proc, _ = migrate(one_file, "shared", "run", str(path))
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert "a collection of the catalogue" in proc.stderr
    assert documents(one_file[3]) == before
