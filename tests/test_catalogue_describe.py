"""`python -m orna_models describe`: tables, JSON, fingerprints and the errors a user can make."""
import json
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def describe(*args):
    return subprocess.run(
        [sys.executable, "-m", "orna_models", "describe", *args],
        # A terminal wide enough for whole cells: a narrower one shortens them.
        capture_output=True, text=True, cwd=EXAMPLES, timeout=60, env={**os.environ, "COLUMNS": "200"},
    )


def test_table_lists_models_in_dump_order_with_decoded_parameters():
    proc = describe("shop:Order", "--domain", "sales")
    assert proc.returncode == 0, proc.stderr
    headers = [line.split()[0] for line in proc.stdout.splitlines() if "domain=" in line]
    assert headers == ["Address", "Customer", "LineItem", "Order"]
    assert "Order  domain=sales  kind=stored\n  fingerprint: " in proc.stdout
    assert "  module: shop\n  parent: orna_engine.Document\n" in proc.stdout
    assert "collection_name: 'orders'" in proc.stdout
    line = next(l for l in proc.stdout.splitlines() if l.split()[:1] == ["status"])
    assert line.split(None, 3) == [
        "status", "orna_fields.StringField", "'Status'", "{choices=['open', 'paid', 'sent'], default='open'}"
    ]
    assert proc.stdout.splitlines()[-1].startswith("tree fingerprint: ")
    # Columns of one model's field table start at the same place.
    rows = [l for l in proc.stdout.splitlines() if l.startswith("    ")][-5:]
    assert len({row.index("orna_") for row in rows}) == 1


def test_json_for_tools():
    proc = describe("shop:Order", "--domain", "sales", "--json")
    assert proc.returncode == 0, proc.stderr
    tree = json.loads(proc.stdout)
    assert (tree["domain"], tree["root"]) == ("sales", "Order")
    models = tree["models"]
    assert [m["name"] for m in models] == ["Address", "Customer", "LineItem", "Order"]
    order = models[-1]
    assert order["settings"]["key_fields"] == ["number"]
    assert order["kind"] == "stored" and models[0]["kind"] == "embedded"
    items = next(f for f in order["fields"] if f["name"] == "items")
    assert items["class"] == "orna_engine.ListField"
    assert items["params"] == {"document_type": {"module": "shop", "class": "LineItem"}}
    assert items["list_params"] == {
        "field_class": {"module": "orna_engine", "class": "EmbeddedDocumentField"}
    }
    assert all(len(m["fingerprint"]) == 64 for m in models) and len(tree["fingerprint"]) == 64


@pytest.mark.parametrize("args, message", [
    (["no_such_module_xyz:Order", "--domain", "d"], "cannot import module 'no_such_module_xyz'"),
    (["shop:Missing", "--domain", "d"], "module 'shop' has no class 'Missing'"),
    (["shop:StringField", "--domain", "d"], "shop:StringField is not a document class"),
    (["shop", "--domain", "d"], "expected MODULE:CLASS"),
    (["shop:Order"], "Domain Name is mandatory for dumping model Order"),
    (["shop:Order", "--bogus"], "unrecognized arguments: --bogus"),
])
def test_bad_input_is_one_line_and_status_2(args, message):
    proc = describe(*args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and message in proc.stderr
    assert "Traceback" not in proc.stderr


def test_help_shows_an_example():
    proc = describe("--help")
    assert proc.returncode == 0
    assert "python -m orna_models describe app.models:Order --domain sales" in proc.stdout
