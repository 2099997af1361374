"""What the catalogue page is made of, without a browser: its text, its diagrams, its anchors, its errors."""
import os
import re
import xml.etree.ElementTree as ElementTree

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from conftest import needs_dot, run_orna, store_tree
from orna_models.catalogue.formats.html_page import anchor, to_html
from orna_models.catalogue.model.canonical import canonical_text
from orna_models.catalogue.model.description import FieldDescription, ModelDescription

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def export_page(*args, env=None):
    return run_orna("export", "shop:Order", "--domain", "sales", "--format", "html", *args, cwd=EXAMPLES, env=env)


def hostile_tree(name):
    """Two models, the second holding the first; names and texts chosen to break out of any markup."""
    def item(field_name, params):
        described = FieldDescription(name=field_name, field_class="orna_fields.StringField",
                                     description="</text><script>alert(1)</script>", params=params)
        described.text = canonical_text(described.as_json())
        return described

    held = ModelDescription("d\\N\"", name, "m", "embedded", "orna_engine.EmbeddedDocument", {},
                            (item("x", {}),))
    holder = ModelDescription("d\\N\"", "Holder", "m", "stored", "orna_engine.Document",
                              {"collection_name": "h"},
                              (item('f"-->', {"document_type": {"module": "m", "class": name}}),))
    return [held, holder]


@needs_dot
def test_the_same_tree_gives_the_same_page_in_every_process():
    first = export_page(env={"PYTHONHASHSEED": "1"})
    second = export_page(env={"PYTHONHASHSEED": "2"})
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout and first.stdout.startswith("<!DOCTYPE html>")


@needs_dot
def test_names_that_look_like_markup_stay_text_in_the_diagrams():
    name = "<svg onload=alert(1)>--></text>\\l"
    held, holder = hostile_tree(name)
    text = to_html([held, holder])
    assert text.count("<script") == 1 and "onload=" not in text.replace("onload=alert(1)&gt;", "")
    pictures = re.findall(r"<svg .*?</svg>", text, re.S)
    assert len(pictures) == 2
    for picture in pictures:
        shown = [node.text for node in ElementTree.fromstring(picture).iter("{http://www.w3.org/2000/svg}text")]
        assert name in shown and "Holder" in shown
    assert text.count(f'href="#{anchor(held.domain, name)}"') == 4  # the index, the holder's field, both diagrams


def test_without_graphviz_the_page_says_so_and_lists_every_model(tmp_path):
    proc = export_page(env={"PATH": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    assert "Diagrams are left out: Graphviz&#x27;s dot is not installed" in proc.stdout
    assert "<svg" not in proc.stdout
    assert re.findall(r'<li data-text="[^"]*"><a href="#model-sales-(\w+)">', proc.stdout) == [
        "Address", "Customer", "LineItem", "Order"]


@given(st.lists(st.tuples(st.text(), st.text()), unique=True, max_size=20))
@example([("a\n", "b"), ("a", "b"), ("a-b", "c"), ("a", "b-c")])
def test_every_model_gets_its_own_anchor_that_a_url_fragment_can_hold(keys):
    anchors = [anchor(domain, name) for domain, name in keys]
    assert len(set(anchors)) == len(keys)
    assert all(re.fullmatch(r"model-[A-Za-z0-9_-]+", text) for text in anchors)


def test_site_writes_index_html_into_a_folder_or_one_named_file(tmp_path):
    catalogue = tmp_path / "c.db"
    store_tree(EXAMPLES, "shop:Order", catalogue, "sales")
    for output, written in [(tmp_path / "out" / "site", tmp_path / "out" / "site" / "index.html"),
                            (tmp_path / "page.html", tmp_path / "page.html")]:
        proc = run_orna("site", "--catalogue", str(catalogue), "-o", str(output))
        assert (proc.returncode, proc.stdout) == (0, f"wrote {written}\n"), proc.stderr
        assert "Catalogue " in written.read_text() and 'id="model-sales-Order"' in written.read_text()


@pytest.mark.parametrize("args, message", [
    (["site", "-o", "x"], "error: no catalogue given"),
    (["site", "--catalogue", "missing.db", "-o", "x"], "error: no catalogue file missing.db"),
    (["site", "--catalogue", "CATALOGUE", "-o", "/proc/page"], "error: cannot write /proc/page/index.html"),
    (["site", "--catalogue", "CATALOGUE", "-o", "x", "--check", "shop:Nothing"], "error: module 'shop' has no class 'Nothing'"),
    (["export", "shop:Order", "--domain", "sales", "--check", "shop:Order"], "error: --check goes with --format html"),
    (["export", "shop:Order", "--domain", "sales", "--format", "html", "--check", "shop:Order",
      "--catalogue", "missing.db"], "error: no catalogue file missing.db"),
])
def test_bad_input_is_one_line_and_exit_2(tmp_path, args, message):
    catalogue = tmp_path / "c.db"
    store_tree(EXAMPLES, "shop:Order", catalogue, "sales")
    args = [str(catalogue) if arg == "CATALOGUE" else arg for arg in args]
    proc = run_orna(*args, cwd=EXAMPLES, env={"ORNA_CATALOGUE": ""})
    assert proc.returncode == 2 and proc.stderr.startswith(message) and proc.stderr.count("\n") == 1, proc.stderr


def test_a_held_class_with_a_domain_of_its_own_is_linked_where_its_section_is(tmp_path):
    (tmp_path / "geo.py").write_text(
        "from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField\n"
        "from orna_fields import StringField\n\n\n"
        "class Place(EmbeddedDocument):\n"
        "    _domain_name = 'geo'\n"
        "    name = StringField(description='Name')\n\n\n"
        "class Trip(Document):\n"
        "    _meta = {'collection_name': 'trips'}\n"
        "    start = EmbeddedDocumentField(document_type=Place, description='Start')\n")
    proc = run_orna("export", "geo:Trip", "--domain", "travel", "--format", "html", cwd=tmp_path,
                    env={"PATH": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    assert '<td><a href="#model-geo-Place">Place</a></td>' in proc.stdout
    assert '<p>Held by <a href="#model-travel-Trip">Trip</a> (<code>start</code>).</p>' in proc.stdout
