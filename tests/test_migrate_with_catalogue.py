"""The migrate subcommands beside what the catalogue holds besides the versions.

`migrate status` and `migrate revert` given the catalogue (--catalogue or ORNA_CATALOGUE): status names
each run's plan as the catalogue knows it (its target, the versions it migrates, verified, published),
revert is refused while the catalogue holds the plan's target as current; without a catalogue both
work on the data store alone, as before. And the ledger: a plan that contracts is not run, nor its
verification recorded, while a writer of a version before its target is live; one that only expands is.
"""
import json
import time

import pytest

from conftest import run_orna
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.gate.contracting import contracting
from orna_models.catalogue.model.ledger import Use
from orna_models.catalogue.operations.migrate import plan_migration
from orna_models.catalogue.operations.migrate_run import run_migration
from orna_models.catalogue.operations.migrate_writers import old_writers
from orna_models.catalogue.operations.publish import publish
from orna_models.catalogue.store.ledger import record
from orna_models.catalogue.store.open import open_catalogue
from test_migrate_plan import BASE, CASES, app
from test_migrate_run import ORDERS, documents, make_plan, migrate, orna, world  # noqa: F401 (world is a fixture)

DAY = 86400
T0 = 1_700_000_000.0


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


# Contracting while old writers are live.

# Each kind of change of test_migrate_plan's CASES: what its plan takes away from old code, or None
# for a plan that only expands.
CONTRACTS = {
    "nested field now required, with a default": ["Address.zip made required"],
    "new required field, set": None,
    "new required field, by a hook": None,
    "rename confirmed": ["Order.note renamed to remark"],
    "choices narrowed, mapped": ["the choices of Order.status narrowed"],
    "choices of an embedded class in a list, mapped": ["the choices of Item.size narrowed"],
    "field removed": ["Order.note removed"],
    "a text of a number to a number, in a list": ["Item.qty converted"],
    "an integer to a float": ["Order.total converted"],
    "one value to a list of it": ["Order.note converted"],
    "class changed, by a hook": ["Item.qty converted"],
    "key fields changed": ["the key fields of Order changed"],
    "collection changed": ["Order moved to Orders"],
    "new field, required with a default": None,
}
DEFAULTED = ({"extra": 'channel = StringField(required=True, default="web")'}, {}, None)


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    folder = tmp_path_factory.mktemp("contracting")
    publish(app(folder, "v1", BASE), str(folder / "catalogue.db"), "sales", new=True)
    return folder, open_catalogue(str(folder / "catalogue.db"))


@pytest.mark.parametrize("case", CONTRACTS)
def test_which_plans_contract(published, case):
    folder, catalogue = published
    values, flags, _ = CASES.get(case, DEFAULTED)
    plan = plan_migration(app(folder, f"k{list(CONTRACTS).index(case)}", {**BASE, **values}), catalogue, "sales",
                          **flags).plan
    assert contracting(plan) == (CONTRACTS[case] or [])


def writer(catalogue, version, last_seen, service="shop", role="writer", model="Order"):
    record(open_catalogue(str(catalogue)),
           [Use(service, role, "prod", "sales", model, version, last_seen - DAY, last_seen, ("h1",))])


def test_a_contracting_run_and_its_verification_wait_for_the_writers_of_earlier_versions(world):
    folder, catalogue, label, engine = world
    path, plan = make_plan(world, "drop", {"note": ""})
    writer(catalogue, 1, time.time() - 7200)
    writer(catalogue, 1, time.time(), service="billing", role="reader")  # a reader holds nothing back
    writer(catalogue, 1, T0, service="nightly")  # stale
    refused, _ = migrate(world, "drop", "run", path)
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1, refused.stderr
    assert refused.stderr.startswith("error: cannot run the plan: it contracts (Order.note removed) while the ledger"
                                     f" of {catalogue} holds a live writer of a version before its target within 7d:"
                                     " shop (prod) writes sales/Order version 1, last seen 20")
    assert "billing" not in refused.stderr and "nightly" not in refused.stderr
    assert "deploy the plan's target to those writers first" in refused.stderr
    before = documents(engine)
    dry, report = migrate(world, "drop", "run", path, "--dry-run")
    assert dry.returncode == 0 and report["changed"] == ORDERS and documents(engine) == before
    # Within an hour nothing wrote version 1: a run with that window goes ahead; its verification
    # waits for the writers as the run did.
    assert migrate(world, "drop", "run", path, "--window", "1h")[0].returncode == 0
    waiting, _ = migrate(world, "drop", "verify", path, "--allow=shop:Order")
    assert waiting.returncode == 2 and waiting.stderr.startswith("error: cannot verify the plan: it contracts")
    verified, found = migrate(world, "drop", "verify", path, "--allow=shop:Order", "--window", "1h")
    assert verified.returncode == 0 and found["recorded"]


def test_a_plan_that_only_expands_runs_beside_old_writers_and_a_writer_of_the_current_record_holds_back(world):
    folder, catalogue, label, engine = world
    writer(catalogue, "current", time.time(), model="Address")
    expanding, _ = make_plan(world, "expand", {"extra": "channel = StringField(required=True)"},
                             {"sets": {"Order.channel": "web"}})
    assert migrate(world, "expand", "run", expanding)[0].returncode == 0
    contracting_plan, _ = make_plan(world, "zip", {"zip": 'StringField(required=True, default="00000")'})
    refused, _ = migrate(world, "zip", "run", contracting_plan)
    assert refused.returncode == 2
    assert "(Address.zip made required)" in refused.stderr and "shop (prod) writes sales/Address version current" in \
        refused.stderr


def test_the_window_is_judged_at_the_time_given(world):
    folder, catalogue, label, engine = world
    _, plan = make_plan(world, "key", {"key": ["number", "status"]})
    writer(catalogue, 1, T0)
    found = open_catalogue(str(catalogue))
    assert [(use.service, use.version) for use in old_writers(plan, found, "7d", now=T0 + DAY)] == [("shop", 1)]
    with pytest.raises(CatalogueError, match=r"it contracts \(the key fields of Order changed\)"):
        run_migration(plan, found, (label, engine), allow=["shop:Order"], now=T0 + DAY)
    assert old_writers(plan, found, "7d", now=T0 + 8 * DAY) == []
    assert run_migration(plan, found, (label, engine), allow=["shop:Order"], now=T0 + 8 * DAY).run.changed == ORDERS
