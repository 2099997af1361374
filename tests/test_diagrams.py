"""`export --format dot|mermaid|svg`: one node per model, one edge per held model, drawn by the real `dot`."""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import needs_dot
from orna_models.catalogue.formats.diagrams import to_dot, to_mermaid, to_svg
from orna_models.catalogue.formats.json_schema import to_json_schema
from orna_models.catalogue.model.canonical import NotCanonical
from orna_models.catalogue.model.description import FieldDescription, ModelDescription

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
SHOP_MODELS = ["Address", "Customer", "LineItem", "Order"]
SVG = "{http://www.w3.org/2000/svg}"



def export(fmt, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "orna_models", "export", "shop:Order", "--domain", "sales", "--format", fmt, *args],
        capture_output=True, cwd=EXAMPLES, timeout=60, env=env,
    )


def exported(fmt):
    proc = export(fmt)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8")


def test_dot_has_a_record_node_per_model_and_a_labelled_edge_per_held_model():
    text = exported("dot")
    assert text.startswith('digraph "sales/Order" {\n') and text.endswith("}\n")
    nodes = re.findall(r'^  "(\w+)" \[label="\{(\w+)\\n«(\w+)»\|(.*)\}"\];$', text, re.M)
    assert [(node, name, kind) for node, name, kind, _ in nodes] == [
        ("Address", "Address", "embedded"), ("Customer", "Customer", "embedded"),
        ("LineItem", "LineItem", "embedded"), ("Order", "Order", "stored")]
    order_rows = nodes[-1][3].split("\\l")
    assert order_rows == [
        "number : StringField", "status : StringField", "customer : EmbeddedDocumentField",
        "items : ListField[EmbeddedDocumentField]", "tags : ListField[StringField]", ""]
    edges = re.findall(r"^  .* -> .*$", text, re.M)
    assert edges == [
        '  "Customer" -> "Address" [label="address"];',
        '  "Order" -> "Customer" [label="customer"];',
        '  "Order" -> "LineItem" [label="items", headlabel="*"];',
    ]


def test_mermaid_class_diagram_with_kinds_fields_and_list_marks():
    text = exported("mermaid")
    lines = text.splitlines()
    assert lines[0] == "classDiagram"
    assert re.findall(r"^  class (\w+) \{$", text, re.M) == SHOP_MODELS
    order = lines[lines.index("  class Order {") + 1:]
    assert order[:7] == [
        "    <<stored>>", "    StringField number", "    StringField status",
        "    EmbeddedDocumentField customer", "    ListField~EmbeddedDocumentField~ items",
        "    ListField~StringField~ tags", "  }"]
    assert "    <<embedded>>" in lines[lines.index("  class Address {") + 1]
    assert [line for line in lines if "-->" in line] == [
        "  Customer --> Address : address", "  Order --> Customer : customer", '  Order --> "*" LineItem : items']


def test_the_readme_shows_what_the_command_writes():
    readme = open(os.path.join(os.path.dirname(EXAMPLES), "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"^```mermaid\n(.*?)^```$", readme, re.M | re.S)
    assert blocks == [exported("mermaid")]


@pytest.mark.parametrize("fmt", ["dot", "mermaid", "json-schema"])
def test_the_same_tree_gives_the_same_text_in_every_process(fmt):
    first = export(fmt, env={**os.environ, "PYTHONHASHSEED": "1"})
    second = export(fmt, env={**os.environ, "PYTHONHASHSEED": "2"})
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert first.stdout == second.stdout


@pytest.mark.parametrize("fmt", ["dot", "mermaid", "json-schema"])
def test_a_stored_tree_gives_what_its_live_tree_gives(tmp_path, fmt):
    path = tmp_path / "catalogue.db"
    store = subprocess.run([sys.executable, "-c", STORE_SHOP, str(path)], capture_output=True, text=True,
                           cwd=EXAMPLES, timeout=60)
    assert store.returncode == 0, store.stderr
    proc = subprocess.run(
        [sys.executable, "-m", "orna_models", "export", "--stored", "sales", "Order", "--catalogue", str(path),
         "--format", fmt], capture_output=True, cwd=tmp_path, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode() == exported(fmt)


STORE_SHOP = """\
import sys
from orna_engine import SqliteEngine
from orna_models.model import DataModel
from shop import Order

class Catalogue(DataModel):
    _engine = SqliteEngine.at(sys.argv[1])

Catalogue.upsert_models(Order, None, "sales")
"""


def svg_texts(data):
    root = ElementTree.fromstring(data)
    return [element.text for element in root.iter(f"{SVG}text")]


@needs_dot
def test_svg_drawn_by_dot_names_every_model(tmp_path):
    target = tmp_path / "order.svg"
    proc = export("svg", "-o", str(target))
    assert proc.returncode == 0, proc.stderr
    texts = svg_texts(target.read_bytes())
    assert all(name in texts for name in SHOP_MODELS)
    assert "items : ListField[EmbeddedDocumentField]" in texts and "*" in texts
    # Standard output gives the same drawing.
    assert export("svg").stdout == target.read_bytes()


def test_svg_without_dot_says_how_to_install_graphviz(tmp_path):
    # Only an empty directory on PATH; the interpreter is named by its full path.
    proc = export("svg", env={**os.environ, "PATH": str(tmp_path)})
    assert proc.returncode == 2
    assert proc.stdout == b""
    message = proc.stderr.decode()
    assert message.count("\n") == 1 and "apt-get install graphviz" in message
    assert "Traceback" not in message


def model(name, *fields, kind="embedded"):
    return ModelDescription("d", name, "m", kind, "m.Base", {}, tuple(fields))


def holding(name, held):
    return FieldDescription(name=name, field_class="orna_engine.EmbeddedDocumentField", description="",
                            params={"document_type": {"module": "m", "class": held}})


# Names only stored records can have: every character DOT or Mermaid gives a meaning to.
AWKWARD = ['quote"d', "back\\", "x{y}|<z>", "Café", "a-b", "a_b", "new\nline"]


def awkward_tree():
    models = [model(AWKWARD[0], FieldDescription(name='f"{|}\\', field_class="orna_fields.StringField",
                                                 description="", params={}))]
    for holder, held in zip(AWKWARD[1:], AWKWARD):
        models.append(model(holder, holding("held by " + holder, held)))
    return models


@needs_dot
def test_dot_shows_awkward_names_as_they_are():
    texts = svg_texts(to_svg(awkward_tree()))
    for name in AWKWARD:
        assert name.replace("\n", " ") in texts
    assert 'f"{|}\\ : StringField' in texts
    # Each field is one edge between the two nodes, never a node of its own.
    root = ElementTree.fromstring(to_svg(awkward_tree()))
    classes = [group.get("class") for group in root.iter(f"{SVG}g")]
    assert classes.count("node") == len(AWKWARD) and classes.count("edge") == len(AWKWARD) - 1


def test_mermaid_identifiers_are_distinct_and_plain_and_labels_keep_the_names():
    text = to_mermaid(awkward_tree())
    declared = re.findall(r'^  class (\S+?)(?:\["(.*)"\])? \{$', text, re.M)
    ids = [identifier for identifier, _ in declared]
    assert len(set(ids)) == len(AWKWARD) and all(re.fullmatch(r"\w+", i, re.A) for i in ids)
    # A name that is an identifier already keeps it; the others are shown as labels.
    assert ("a_b", "") in declared and ("Caf_", "Café") in declared and ("quote_d", "quote'd") in declared
    edges = re.findall(r"^  (\S+) --> (\S+) : (\S+)$", text, re.M)
    assert [(a, b) for a, b, _ in edges] == list(zip(ids[1:], ids))


def test_a_held_model_missing_from_a_stored_tree_is_drawn_as_missing():
    models = [model("Root", holding("gone", "Gone"), kind="stored")]
    dot = to_dot(models)
    assert '  "Gone" [label="{Gone\\n«missing»}", style=dashed];' in dot
    assert '  "Root" -> "Gone" [label="gone"];' in dot
    assert "  class Gone {\n    <<missing>>\n  }" in to_mermaid(models)


@pytest.mark.parametrize("write", [to_dot, to_mermaid, to_json_schema])
def test_parameters_that_could_not_be_read_are_refused(write):
    # Unread parameters may hold the class the field holds: an edge would be lost without a word.
    broken = FieldDescription(name="b", field_class="orna_engine.EmbeddedDocumentField", description="",
                              params={"$pickle": "AAAA"}, problems=("parameters do not decode: bad",))
    with pytest.raises(NotCanonical, match="model d/Root: field 'b'"):
        write([model("Root", broken)])
