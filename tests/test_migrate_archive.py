"""The archive a run keeps, one record a batch, read back as hostile input: a damaged record refuses the
revert in one line, before anything is given back."""
import pytest

from orna_models.catalogue.store.migration_runs import ARCHIVE
from test_migrate_run import documents, make_plan, migrate, orna, world  # noqa: F401 (world: a fixture)


def _set(key, value):
    def damage(archive):
        archive[key] = value
    return damage


def _position_past_the_batch(archive):
    archive["values"][0] = len(archive["ids"])


def _one_state_short(archive):
    archive["before"] = archive["before"][1:]


DAMAGES = {
    "identifiers not a list": _set("ids", "o1"),
    "no identifiers at all": _set("ids", []),
    "a value's position past the batch": _position_past_the_batch,
    "a previous state short": _one_state_short,
    "no digests, though kept before": _set("after", None),
    "a reverted position not a number": _set("reverted", ["0"]),
    "not an object": lambda archive: archive.clear(),
}


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_a_damaged_archive_record_refuses_the_revert_in_one_line(world, damage):
    engine = world[3]
    path, _ = make_plan(world, "drop", {"note": ""})
    run = migrate(world, "drop", "run", path, "--keep-before")[1]
    migrated = documents(engine)
    record = next(iter(engine.scan_by_id(ARCHIVE, 1)))
    key = record.pop("_id")
    damage(record["archive"])
    engine.save(ARCHIVE, key, record)
    proc = orna(world, "drop", "migrate", "revert", run["run"], "--data", world[2])
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert "a damaged migration archive record" in proc.stderr
    assert documents(engine) == migrated
