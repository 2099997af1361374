"""The gate at its edges: typos, collisions, waivers, damaged heads, imports and modes, as a user meets them."""
import json
import os
import pathlib
import re
import shutil
import tempfile
import textwrap

import pytest

from conftest import run_orna
from sample_apps import COMPATIBLE_THEN_BREAKING
from orna_models.catalogue import PublishReport, import_catalogue, open_catalogue, publish
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.model.texts import plural, with_article
from orna_models.catalogue.store.history import Store

# Another module's Address, held by another tree of the same domain.
BILLING = textwrap.dedent("""
    from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
    from orna_fields import StringField

    class Address(EmbeddedDocument):
        iban = StringField(description="Account")

    class Invoice(Document):
        number = StringField(description="Invoice number", required=True)
        address = EmbeddedDocumentField(document_type=Address, description="Billed to")
""")

BROKEN = "value = 1\nraise RuntimeError('the settings file is missing')\n"


@pytest.fixture
def app(tmp_path):
    (tmp_path / "shop.py").write_text(COMPATIBLE_THEN_BREAKING)
    (tmp_path / "billing.py").write_text(BILLING)
    # The move: the same classes, now defined in another module, and no longer in shop.
    (tmp_path / "orders.py").write_text(COMPATIBLE_THEN_BREAKING)
    (tmp_path / "broken.py").write_text(BROKEN)
    return tmp_path


def orna(app, *args, version=1):
    return run_orna(*args, cwd=app, env={"V": str(version), "COLUMNS": "250"})


def published(app, *extra, version=1, target="shop:Order"):
    return orna(app, "publish", target, "--catalogue", "cat.db", "--domain", "sales", *extra, version=version)


def first(app):
    proc = published(app, "--new", "--message", "first")
    assert proc.returncode == 0, proc.stderr


def exported(app, name, version=1, domain="sales"):
    proc = orna(app, "export", "shop:Order", "--domain", domain, "-o", name, version=version)
    assert proc.returncode == 0, proc.stderr
    return name


def history(app, model="Order"):
    proc = orna(app, "history", "sales", model, "--catalogue", "cat.db", "--json")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def one_line(proc, fragment):
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stdout
    assert proc.stderr.count("\n") == 1 and fragment in proc.stderr, proc.stderr


MISSING = "error: no catalogue file missing.db (give --new to make one)"
NO_DOMAIN = "cat.db holds no model of the domain sale (it holds the domains sales)"

TYPOS = {
    "publish into a missing file": (("publish", "shop:Order", "--domain", "sales", "--catalogue", "missing.db"),
                                    MISSING),
    "publish into a missing domain": (("publish", "shop:Order", "--domain", "sale", "--catalogue", "cat.db"),
                                      NO_DOMAIN),
    "import into a missing file": (("import", "order.json", "--catalogue", "missing.db"), MISSING),
    "import of a missing domain": (("import", "sale.json", "--catalogue", "cat.db"), NO_DOMAIN),
    "restore from a missing domain": (("restore", "sale", "Order", "1", "--catalogue", "cat.db"), NO_DOMAIN),
    "mode of a missing domain": (("mode", "sale", "full", "--catalogue", "cat.db"), NO_DOMAIN),
    "mode of a missing model": (("mode", "sales", "Ordr", "full-transitive", "--catalogue", "cat.db"),
                                "cat.db has no model sales/Ordr (its models with history: Address, Order)"),
}


@pytest.mark.parametrize("case", TYPOS)
def test_a_typo_in_the_catalogue_or_the_domain_is_refused_and_stores_nothing(app, case):
    args, fragment = TYPOS[case]
    first(app)
    exported(app, "order.json")
    exported(app, "sale.json", domain="sale")
    before = (app / "cat.db").read_bytes()
    one_line(orna(app, *args), fragment)
    assert (app / "cat.db").read_bytes() == before and not (app / "missing.db").exists()
    if "--new" in orna(app, args[0], "--help").stdout:  # and the same, said to be new, is done
        assert orna(app, *args, "--new").returncode == 0


def test_a_first_publish_in_python_takes_new_as_the_command_line_does(app, monkeypatch):
    monkeypatch.chdir(app)
    monkeypatch.syspath_prepend(str(app))
    (app / "gate_edges_shop.py").write_text(COMPATIBLE_THEN_BREAKING)  # a name no other test imports into this process
    from gate_edges_shop import Order
    with pytest.raises(CatalogueError, match="no catalogue file new.db"):
        publish(Order, "new.db", "sales")
    assert publish(Order, "new.db", "sales", new=True).status == "published"
    assert publish(Order, open_catalogue("new.db"), "sales").status == "unchanged"


def test_two_classes_of_one_name_from_two_modules_are_a_collision_and_a_move_is_not(app):
    first(app)
    clash = published(app, "--json", target="billing:Invoice")
    assert clash.returncode == 1, clash.stderr
    offence, = [o for m in json.loads(clash.stdout)["models"] for o in m["offences"]
                if o["rule"] == "MODEL_NAME_COLLISION"]
    assert (offence["rule"], offence["model"], offence["old"], offence["new"]) == (
        "MODEL_NAME_COLLISION", "Address", "shop", "billing")
    assert "held by Invoice" in offence["message"] and "held by Order" in offence["message"]
    text = published(app, target="billing:Invoice")
    assert text.returncode == 1 and "MODEL_NAME_COLLISION" in text.stdout
    # The classes moved from shop to orders: the stored Address is held by this tree only, and an
    # embedded class that moved is judged by its fields, which are the same.
    moved = published(app, "--json", target="orders:Order")
    assert moved.returncode == 0, moved.stdout + moved.stderr
    assert [o["rule"] for m in json.loads(moved.stdout)["models"] for o in m["offences"]] == []


@pytest.mark.parametrize("reason", ["", "   "])
@pytest.mark.parametrize("command", [
    ("publish", "shop:Order", "--domain", "sales"),
    ("restore", "sales", "Order", "1"),
    ("import", "order.json"),
])
def test_a_blank_reason_is_refused(app, command, reason):
    first(app)
    exported(app, "order.json", version=3)
    one_line(orna(app, *command, "--catalogue", "cat.db", "--allow-breaking", reason, version=3),
             "--allow-breaking takes a reason")
    assert [v["number"] for v in history(app)["versions"]] == [1]


def test_only_a_stored_waiver_is_reported_as_waived_and_an_unused_reason_is_said(app):
    first(app)
    refused = json.loads(published(app, "--json", version=3).stdout)
    order, = [m for m in refused["models"] if m["model"] == "Order"]
    assert (refused["status"], order["waived"], order["lineage"]) == ("refused", [], 1)
    unused = published(app, "--allow-breaking", "just in case", version=2)
    assert unused.returncode == 0 and "--allow-breaking was not used" in unused.stdout
    assert json.loads(published(app, "--allow-breaking", "again", "--json", version=2).stdout)["status"] == "unchanged"
    address = history(app, "Address")["versions"]
    assert [(v["number"], v["reason"], v["waived"], v["lineage"]) for v in address] == [
        (1, None, [], 1), (2, None, [], 1)]
    waived = json.loads(published(app, "--allow-breaking", "codes for all", "--json", version=3).stdout)
    order, = [m for m in waived["models"] if m["model"] == "Order"]
    assert (waived["status"], waived["unused_reason"], order["waived"], order["lineage"]) == (
        "published", None, ["FIELD_ADDED_REQUIRED"], 2)


def _head_claims_the_candidates_content(head, candidate):
    return {**head, "fingerprint": candidate, "contents": [*head["contents"][:-1], [head["number"], candidate]]}


def _head_set_back(head, candidate):
    return {**head, "number": 1, "fingerprint": head["contents"][0][1], "lineage": 1,
            "contents": head["contents"][:1]}


def _head_of_the_latest_pair(head, candidate):
    """A head that sums up its latest version alone: the gate would compare with nothing older."""
    return {**head, "contents": head["contents"][-1:]}


def _pairs_that_disagree_with_the_head(head, candidate):
    return {**head, "fingerprint": candidate}


@pytest.mark.parametrize("model, tamper, version, fragment", [
    ("Order", _head_claims_the_candidates_content, 1,
     "the history head of sales/Order in cat.db disagrees with its version 2"),
    ("Address", _head_set_back, 3, "the history of sales/Address in cat.db is damaged: version 2 is stored, but its"
                                   " head names version 1"),
    ("Address", _head_of_the_latest_pair, 1,
     "the history head of sales/Address in cat.db disagrees with its version 2 (the versions it sums up)"),
    ("Order", _pairs_that_disagree_with_the_head, 1, "a damaged history head record in cat.db"),
], ids=["head with the candidate's fingerprint", "head number set back", "older versions left out",
        "pairs that disagree with the head"])
def test_a_head_that_disagrees_with_its_versions_stops_the_publish(app, model, tamper, version, fragment):
    first(app)
    # Version 2 of both: Address gains zip, Order a required code (waived).
    assert published(app, "--allow-breaking", "codes", version=3).returncode == 0
    store = Store(open_catalogue(str(app / "cat.db")))
    key = json.dumps(["sales", model])
    document = store.engine.load(store.heads, {"_id": key})
    described = json.loads(orna(app, "describe", "shop:Order", "--domain", "sales", "--json").stdout)
    candidate = described["models"][-1]["fingerprint"]  # Order at version 1: without the required code
    store.engine.save(store.heads, key, {"domain": "sales", "head": tamper(document["head"], candidate)})
    # Every reader of the history refuses it now: the versions are read as they are stored.
    before = [entry.version.fingerprint for entry in store.series("sales", model)]
    one_line(published(app, "--message", "again", version=version), fragment)
    assert [entry.version.fingerprint for entry in store.series("sales", model)] == before


def test_an_import_into_history_goes_through_the_gate(app):
    first(app)
    breaking = exported(app, "breaking.json", version=3)
    refused = orna(app, "import", breaking, "--catalogue", "cat.db")
    assert refused.returncode == 1 and "FIELD_ADDED_REQUIRED" in refused.stdout, refused.stderr
    assert orna(app, "check", "shop:Order", "--catalogue", "cat.db", "--domain", "sales").returncode == 0
    forced = orna(app, "import", breaking, "--catalogue", "cat.db", "--allow-breaking", "from the backup",
                  "--message", "restored from backup", "--json")
    assert forced.returncode == 0 and json.loads(forced.stdout)["imported"] == breaking
    latest = history(app)["versions"][-1]
    assert (latest["number"], latest["waived"], latest["reason"], latest["origin"]["message"]) == (
        2, ["FIELD_ADDED_REQUIRED"], "from the backup", "restored from backup")
    assert history(app)["drift"] == []


def test_the_python_import_goes_through_the_gate_too(app):
    first(app)
    breaking = exported(app, "breaking.json", version=3)
    catalogue = open_catalogue(str(app / "cat.db"))
    refused = import_catalogue(str(app / breaking), catalogue)
    assert isinstance(refused, PublishReport) and refused.refused
    assert [item.change.rule for item in refused.offences] == ["FIELD_ADDED_REQUIRED"]
    assert orna(app, "check", "shop:Order", "--catalogue", "cat.db", "--domain", "sales").returncode == 0
    with pytest.raises(CatalogueError, match="give --new"):
        import_catalogue(str(app / breaking), str(app / "other.db"))


def test_a_mode_is_checked_unset_and_recorded_with_who_when_and_why(app):
    first(app)
    assert orna(app, "mode", "sales", "Order", "full", "--catalogue", "cat.db", "--message",
                "old clients read new orders").returncode == 0
    assert orna(app, "mode", "sales", "backward", "--catalogue", "cat.db").returncode == 0
    unset = orna(app, "mode", "sales", "Order", "--unset", "--catalogue", "cat.db", "--json")
    assert json.loads(unset.stdout)["modes"] == [
        {"domain": "sales", "model": "Order", "mode": "backward", "set_on": "domain"}]
    one_line(orna(app, "mode", "sales", "Order", "full", "--unset", "--catalogue", "cat.db"), "--unset takes no MODE")
    one_line(orna(app, "mode", "sales", "Order", "--message", "why", "--catalogue", "cat.db"), "--message goes with")
    found = history(app)
    assert found["mode"] == "backward"
    assert [(c["model"], c["mode"], c["previous"], c["message"]) for c in found["mode_changes"]] == [
        ("Order", "full", None, "old clients read new orders"), ("", "backward", None, None),
        ("Order", None, "full", None)]
    assert all(c["user"] and c["host"] and c["time"].endswith("Z") for c in found["mode_changes"])
    shown = orna(app, "history", "sales", "Order", "--catalogue", "cat.db").stdout
    assert "changes of the mode:" in shown and "old clients read new orders" in shown


def test_history_newest_first_names_the_current_version(app):
    first(app)
    assert published(app, "--message", "zip", version=2).returncode == 0
    shown = orna(app, "history", "sales", "Address", "--catalogue", "cat.db", "--newest-first").stdout.splitlines()
    assert shown[0] == "sales/Address: current version 2, mode backward-transitive"
    assert [line.split()[0] for line in shown[2:4]] == ["2", "1"]


def test_a_diff_of_a_root_covers_every_class_its_tree_holds(app):
    first(app)
    assert published(app, "--allow-breaking", "codes", version=3).returncode == 0
    diff = orna(app, "diff", "sales", "Order", "1", "2", "--catalogue", "cat.db", "--json")
    assert diff.returncode == 1
    assert [(c["model"], c["rule"], c["field"]) for c in json.loads(diff.stdout)["changes"]] == [
        ("Address", "FIELD_ADDED", "zip"), ("Order", "FIELD_ADDED_REQUIRED", "code")]
    live = orna(app, "diff", "sales", "Order", "1", "shop:Order", "--catalogue", "cat.db", "--json", version=2)
    assert [c["model"] for c in json.loads(live.stdout)["changes"]] == ["Address"]
    same = orna(app, "diff", "sales", "Order", "2", "current", "--catalogue", "cat.db")
    assert same.returncode == 0, same.stdout


def test_a_restore_says_what_it_restored_and_how_to_force_a_refused_one(app):
    first(app)
    assert published(app, version=2).returncode == 0
    refused = orna(app, "restore", "sales", "Address", "1", "--catalogue", "cat.db")
    assert refused.returncode == 1
    assert "to restore version 1 anyway: give --allow-breaking REASON" in refused.stdout
    done = orna(app, "restore", "sales", "Address", "1", "--catalogue", "cat.db", "--allow-breaking", "no zip")
    assert done.returncode == 0 and "published:" not in done.stdout
    assert done.stdout.startswith("restored sales/Address version 1 as version 3 in cat.db")


@pytest.mark.parametrize("command, own, other", [
    ("publish", "publish app.models:Order", "orna_models site"),
    ("mode", "mode sales full-transitive", "orna_models publish"),
    ("import", "import order.json", "orna_models history"),
    ("site", "site --catalogue", "orna_models import"),
])
def test_each_commands_help_shows_its_own_examples(app, command, own, other):
    shown = orna(app, command, "--help").stdout
    assert own in shown and other not in shown


def test_an_error_importing_the_users_module_names_its_file_and_line(app):
    one_line(published(app, "--new", target="broken:Order"),
             f"RuntimeError: the settings file is missing ({app / 'broken.py'}, line 2)")


@pytest.mark.parametrize("call, expected", [
    (lambda: with_article("orna_fields.DictField"), "an orna_fields.DictField"),
    (lambda: with_article("StringField"), "a StringField"),
    (lambda: plural(1, "domain"), "1 domain"),
    (lambda: plural(2, "domain"), "2 domains"),
])
def test_words_agree_with_their_numbers_and_letters(call, expected):
    assert call() == expected


@pytest.fixture
def shared():
    """A folder outside pytest's own (which nobody may not enter), removed after the test."""
    path = tempfile.mkdtemp(prefix="orna-gate-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path)


def test_every_writing_command_on_a_read_only_file_is_one_line(shared):
    from test_file_read_only import as_nobody, unprivileged_python

    python = unprivileged_python()
    folder = shared
    (folder / "shop.py").write_text(COMPATIBLE_THEN_BREAKING)
    first(folder)
    assert published(folder, version=2).returncode == 0
    exported(folder, "order.json", version=3)
    for path in folder.iterdir():
        path.chmod(0o755 if path.is_dir() else 0o644)  # readable by nobody, writable by its owner only
    before = (folder / "cat.db").read_bytes()
    for args in (("publish", "shop:Order", "--domain", "sales", "--allow-breaking", "codes"),
                 ("restore", "sales", "Address", "1", "--allow-breaking", "no zip"),
                 ("import", "order.json", "--allow-breaking", "from the backup"),
                 ("mode", "sales", "full"), ("mode", "sales", "Order", "--unset")):
        proc = as_nobody(python, """
            import os, runpy, sys
            os.chdir(FOLDER)
            os.environ["V"] = "3"
            sys.path.insert(0, FOLDER)
            sys.argv = ["orna_models", *ARGS]
            runpy.run_module("orna_models", run_name="__main__", alter_sys=True)
        """, FOLDER=str(folder), ARGS=[*args, "--catalogue", "cat.db"])
        assert (proc.returncode, proc.stdout) == (2, ""), (args, proc.stdout, proc.stderr)
        assert proc.stderr.count("\n") == 1 and "read-only" in proc.stderr, (args, proc.stderr)
    assert (folder / "cat.db").read_bytes() == before


def test_a_trees_page_starts_with_its_root_and_the_check_banner_links_to_it(app):
    from orna_models.catalogue.formats.html_page import anchor

    first(app)
    proc = orna(app, "export", "--stored", "sales", "Order", "--catalogue", "cat.db", "--format", "html",
                "--check", "shop:Order", "--domain", "sales", "-o", "page.html", version=2)
    assert proc.returncode == 0, proc.stderr
    page = (app / "page.html").read_text()
    sections = re.findall(r'<section class="model" id="([^"]+)"', page)
    assert sections == [anchor("sales", "Order"), anchor("sales", "Address")]
    banner, = re.findall(r'<p class="banner [^"]*" role="status">(.*?)</p>', page)
    assert f'<a href="#{anchor("sales", "Order")}">sales/Order</a>' in banner and "1 change," in banner
    shown = orna(app, "show", "sales", "Order", "--catalogue", "cat.db").stdout
    assert shown.startswith("Order  domain=sales")
