"""`check`: every breaking-change rule fires for the code change it names, with its level and exit status."""
import json

import pytest

from conftest import run_orna, run_orna_in_terminal, store_tree
from orna_models.catalogue.gate.registry import BY_ID

APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BooleanField, DictField, StringField


class Address(EmbeddedDocument):
    city = StringField(description="City", required=True)
    street = StringField(description="Street")


class Line(EmbeddedDocument):
    sku = StringField(description="SKU")


class Order(Document):
    _key_fields = ["number"]
    _meta = {"collection_name": "orders"}
    _description = "An order"
    number = StringField(description="Number", required=True)
    status = StringField(description="Status", choices=["open", "paid"], default="open")
    address = EmbeddedDocumentField(document_type=Address, description="Address")
    lines = ListField(EmbeddedDocumentField(document_type=Line), description="Lines")
    tags = ListField(StringField(), description="Tags")
    note = StringField(description="Note")
'''

NOTE = '    note = StringField(description="Note")\n'
EXTRA_MODEL = 'class Extra(EmbeddedDocument):\n    x = StringField()\n\n\nclass Order(Document):'

# (code change as (old text, new text) pairs, expected (rule, level, model, field) rows)
CASES = {
    "MODEL_ADDED": (
        [("class Order(Document):", EXTRA_MODEL),
         (NOTE, NOTE + "    extra = EmbeddedDocumentField(document_type=Extra)\n")],
        [("MODEL_ADDED", "compatible", "Extra", None), ("FIELD_ADDED", "compatible", "Order", "extra")],
    ),
    "MODEL_UNREACHED": (
        [('    address = EmbeddedDocumentField(document_type=Address, description="Address")\n', "")],
        [("FIELD_REMOVED", "breaking", "Order", "address"), ("MODEL_UNREACHED", "compatible", "Address", None)],
    ),
    "MODEL_KIND_CHANGED": (
        [("class Line(EmbeddedDocument):", "class Line(Document):")],
        [("MODEL_KIND_CHANGED", "breaking", "Line", None)],
    ),
    "MODEL_PARENT_CHANGED": (
        [("class Line(EmbeddedDocument):", "class Part(EmbeddedDocument):\n    pass\n\n\nclass Line(Part):")],
        [("MODEL_PARENT_CHANGED", "breaking", "Line", None)],
    ),
    "MODEL_COLLECTION_CHANGED": (
        [('"collection_name": "orders"', '"collection_name": "orders_v2"')],
        [("MODEL_COLLECTION_CHANGED", "breaking", "Order", None)],
    ),
    "MODEL_KEY_CHANGED": (
        [('_key_fields = ["number"]', '_key_fields = ["number", "status"]')],
        [("MODEL_KEY_CHANGED", "breaking", "Order", None)],
    ),
    "MODEL_SETTING_CHANGED": (
        [('_description = "An order"', '_description = "A customer order"')],
        [("MODEL_SETTING_CHANGED", "compatible", "Order", None)],
    ),
    "FIELD_ADDED": (
        [(NOTE, NOTE + '    extra = StringField(required=True, default="x")\n')],
        [("FIELD_ADDED", "compatible", "Order", "extra")],
    ),
    "FIELD_ADDED_REQUIRED": (
        [(NOTE, NOTE + "    extra = StringField(required=True)\n")],
        [("FIELD_ADDED_REQUIRED", "breaking", "Order", "extra")],
    ),
    "FIELD_REMOVED": (
        [(NOTE, "")],
        [("FIELD_REMOVED", "breaking", "Order", "note")],
    ),
    "FIELD_CLASS_CHANGED": (
        [(NOTE, '    note = DictField(description="Note")\n')],
        [("FIELD_CLASS_CHANGED", "breaking", "Order", "note")],
    ),
    "FIELD_ITEM_CHANGED": (
        [("tags = ListField(StringField()", "tags = ListField(BooleanField()")],
        [("FIELD_ITEM_CHANGED", "breaking", "Order", "tags")],
    ),
    # An embedded class held in place of another is stored as its fields: they are compared.
    "FIELD_DOCUMENT_MOVED": (
        [("document_type=Address, description", "document_type=Line, description")],
        [("FIELD_DOCUMENT_MOVED", "compatible", "Order", "address"),
         ("FIELD_REMOVED", "breaking", "Line", "city"), ("FIELD_REMOVED", "breaking", "Line", "street"),
         ("FIELD_ADDED", "compatible", "Line", "sku"), ("MODEL_UNREACHED", "compatible", "Address", None)],
    ),
    "FIELD_DOCUMENT_CHANGED": (
        [("class Order(Document):", 'class Party(Document):\n    name = StringField()\n\n\nclass Order(Document):'),
         ("document_type=Address, description", "document_type=Party, description")],
        [("MODEL_ADDED", "compatible", "Party", None), ("FIELD_DOCUMENT_CHANGED", "breaking", "Order", "address"),
         ("MODEL_UNREACHED", "compatible", "Address", None)],
    ),
    "FIELD_NOW_REQUIRED": (
        [(NOTE, '    note = StringField(description="Note", required=True)\n')],
        [("FIELD_NOW_REQUIRED", "breaking", "Order", "note")],
    ),
    "FIELD_NO_LONGER_REQUIRED": (
        [('number = StringField(description="Number", required=True)', 'number = StringField(description="Number")')],
        [("FIELD_NO_LONGER_REQUIRED", "compatible", "Order", "number")],
    ),
    "FIELD_CHOICES_NARROWED": (
        [('choices=["open", "paid"]', 'choices=["open"]')],
        [("FIELD_CHOICES_NARROWED", "breaking", "Order", "status")],
    ),
    "FIELD_CHOICES_WIDENED": (
        [('choices=["open", "paid"]', 'choices=["open", "paid", "sent"]')],
        [("FIELD_CHOICES_WIDENED", "compatible", "Order", "status")],
    ),
    # A parameter no rule judges: a person decides, and `--fail-on breaking` lets it pass.
    "FIELD_PARAMETER_CHANGED": (
        [(NOTE, '    note = StringField(description="Note", max_length=5)\n')],
        [("FIELD_PARAMETER_CHANGED", "review", "Order", "note")],
    ),
    "FIELD_CHANGED": (
        [('choices=["open", "paid"], default="open"', 'choices=("open", "paid"), default="paid"')],
        [("FIELD_CHANGED", "compatible", "Order", "status")],
    ),
    "FIELD_MOVED": (
        [(NOTE, ""), ('    tags = ListField', NOTE + '    tags = ListField')],
        [("FIELD_MOVED", "compatible", "Order", None)],
    ),
}


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A catalogue file holding the tree of APP's Order, and a folder for changed code."""
    folder = tmp_path_factory.mktemp("check")
    (folder / "app.py").write_text(APP)
    path = folder / "catalogue.db"
    store_tree(folder, "app:Order", path, "sales")
    return folder, path


def changed_app(folder, name, edits):
    """A folder of its own holding APP, as module `app`, with the edits made."""
    source = APP
    for old, new in edits:
        assert old in source, old
        source = source.replace(old, new, 1)
    changed = folder / name
    changed.mkdir()
    (changed / "app.py").write_text(source)
    return changed


# The rules that a change of code checked against its stored records cannot show, each proven to fire by
# a test of its own.
FOUND_ELSEWHERE = {
    "MODEL_NAME_COLLISION":
        "test_gate_edges.py::test_two_classes_of_one_name_from_two_modules_are_a_collision_and_a_move_is_not",
    "FIELD_UNREADABLE": "test_check_verdicts.py::test_unreadable_parameters_in_check_show_export_and_list",
    # Findings of a run over a project: its pull requests "self-approving baseline" and "stale waiver".
    "BASELINE_EDITED": "test_repository_gate.py::test_the_recipe_judges_each_pull_request",
    "WAIVER_UNUSED": "test_repository_gate.py::test_the_recipe_judges_each_pull_request",
    "BASELINE_IN_CHECKOUT":
        "test_repository_gate.py::test_a_configuration_that_judges_against_the_checkout_is_reported",
}


def test_every_rule_of_the_registry_has_its_case():
    assert set(CASES) | set(FOUND_ELSEWHERE) == set(BY_ID)


@pytest.mark.parametrize("rule", CASES)
def test_each_rule_fires_for_its_change_with_its_level_and_exit_status(stored, rule):
    folder, path = stored
    edits, expected = CASES[rule]
    proc = run_orna("check", "app:Order", "--catalogue", str(path), "--domain", "sales",
                    "--fail-on", "breaking", "--json", cwd=changed_app(folder, rule, edits))
    assert proc.stderr == ""
    report = json.loads(proc.stdout)
    rows = [(c["rule"], c["level"], c["model"], c["field"]) for c in report["changes"]]
    assert rows == expected
    breaking = any(level == "breaking" for _, level, _, _ in expected)
    assert (report["in_sync"], report["breaking"]) == (False, breaking)
    assert proc.returncode == (1 if breaking else 0)
    assert report["live_fingerprint"] != report["stored_fingerprint"]


def test_in_sync_exits_0_and_any_change_exits_1_by_default(stored):
    folder, path = stored
    proc = run_orna("check", "app:Order", "--catalogue", str(path), "--domain", "sales", cwd=folder)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith("in sync: sales/Order")
    changed = changed_app(folder, "compatible", CASES["MODEL_SETTING_CHANGED"][0])
    # A terminal wide enough for the whole row: a narrower one shortens its cells.
    proc = run_orna_in_terminal("check", "app:Order", "--catalogue", str(path), "--domain", "sales", cwd=changed,
                                env={"COLUMNS": "200"})
    assert proc.returncode == 1
    header, row, note = proc.stdout.splitlines()
    # What a check compares with, and which command answers whether it may be deployed.
    assert note == "compared with stored records only; publish --dry-run applies modes and history"
    assert header.split() == ["level", "rule", "model", "field", "old", "new", "message"]
    assert row.split()[:3] == ["compatible", "MODEL_SETTING_CHANGED", "Order"]
    assert "'An order'" in row and "description is 'A customer order'" in row
    # The message column starts where its header does.
    assert header.index("message") == row.index("Order: description")


def test_changes_keep_their_old_and_new_values_and_name_the_keys(stored):
    folder, path = stored
    edits = [('choices=["open", "paid"], default="open"', 'choices=["open", "sent"], default="paid"'),
             ('description="Street")', 'description="Street", sample="1 Main St")')]
    proc = run_orna("check", "app:Order", "--catalogue", str(path), "--domain", "sales", "--json",
                    cwd=changed_app(folder, "several", edits))
    changes = json.loads(proc.stdout)["changes"]
    assert [(c["rule"], c["model"], c["field"], c["old"], c["new"]) for c in changes] == [
        ("FIELD_CHANGED", "Address", "street", {}, {"sample": "1 Main St"}),
        ("FIELD_CHOICES_NARROWED", "Order", "status", ["open", "paid"], ["open", "sent"]),
        ("FIELD_CHANGED", "Order", "status", {"default": "open"}, {"default": "paid"}),
    ]
    assert changes[0]["message"] == "Address.street: sample changed"
