"""`migrate status` and `migrate revert` given the catalogue (--catalogue or ORNA_CATALOGUE): status names
each run's plan as the catalogue knows it (its target, the versions it migrates, verified, published),
revert is refused while the catalogue holds the plan's target as current; without a catalogue both
work on the data store alone, as before."""
import json

from conftest import run_orna
from test_migrate_run import documents, make_plan, migrate, orna, world  # noqa: F401 (world is a fixture)


def status(world, *args, catalogue=None):
    """migrate status, the catalogue named in ORNA_CATALOGUE (by default the world's)."""
    proc = run_orna("migrate", "status", "--data", world[2], *args, cwd=world[0] / "drop",
                    env={"ORNA_CATALOGUE": str(world[1]) if catalogue is None else catalogue})
    assert proc.returncode == 0, proc.stderr
    return proc


def test_status_names_each_plan_and_revert_waits_for_its_target_to_be_current_no_more(world):
    folder, catalogue, label, engine = world
    original = documents(engine)
    path, plan = make_plan(world, "drop", {"note": ""})
    run = migrate(world, "drop", "run", path, "--keep-before")[1]["run"]
    # Not verified: the catalogue knows nothing of the plan; without a catalogue nothing is said of it.
    (found,) = json.loads(status(world, "--json").stdout)["runs"]
    assert found["catalogue"] is None
    (bare,) = json.loads(status(world, "--json", catalogue="").stdout)["runs"]
    assert "catalogue" not in bare and {**bare, "catalogue": None} == found
    assert f"plan {plan['fingerprint'][:12]}: the catalogue records no verification of it" in status(world).stdout
    assert migrate(world, "drop", "verify", path, "--allow=shop:Order")[1]["recorded"]
    (found,) = json.loads(status(world, "--catalogue", str(catalogue), "--json", catalogue="").stdout)["runs"]
    order = next(model for model in plan["models"] if model["name"] == "Order")
    assert {key: found["catalogue"][key] for key in ("plan", "target", "published", "stands")} == {
        "plan": plan["fingerprint"], "target": "sales/Order", "published": None, "stands": "not published"}
    assert ["Order", order["from"], order["to"]] in found["catalogue"]["models"]
    # Published: status says so, and revert is refused, in one line, with what to do.
    assert orna(world, "drop", "publish", "shop:Order", "--domain", "sales").returncode == 0
    shown = status(world).stdout
    assert (f"plan {plan['fingerprint'][:12]}: sales/Order (Order {order['from'][:12]} -> {order['to'][:12]});"
            " verified ") in shown and "; published, version 2 records it" in shown
    refused = orna(world, "drop", "migrate", "revert", run, "--data", label)
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1
    assert f"the plan of run {run} was published as version 2 of sales/Order in" in refused.stderr
    assert "restore" in refused.stderr and documents(engine) != original
    # The version it migrates from made current again: revert gives the documents back.
    assert orna(world, "drop", "restore", "sales", "Order", "1").returncode == 0
    (found,) = json.loads(status(world, "--json").stdout)["runs"]
    assert (found["catalogue"]["stands"], found["catalogue"]["published"]) == ("not published", 2)
    reverted = orna(world, "drop", "migrate", "revert", run, "--data", label, "--json")
    assert reverted.returncode == 0, reverted.stderr
    assert documents(engine) == original


def test_status_and_revert_with_a_catalogue_no_one_can_open_are_refused_in_one_line(world, tmp_path):
    path, _ = make_plan(world, "drop", {"note": ""})
    run = migrate(world, "drop", "run", path, "--keep-before")[1]["run"]
    for args in (("status",), ("revert", run)):
        proc = orna(world, "drop", "migrate", *args, "--data", world[2], "--catalogue", str(tmp_path / "none.db"))
        assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    helped = orna(world, "drop", "migrate", "revert", "--help").stdout
    assert "migrate revert 3f2a9c41d0e7-1 --catalogue catalogue.db --data orders.db" in helped
