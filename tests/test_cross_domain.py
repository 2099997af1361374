"""Trees that span domains: a held class that declares its own domain is stored there, and the
rebuild and every command that walks a stored tree find it there, in a process without the code."""
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import run_orna, run_python, store_tree
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, MetaDocument, RamEngine
from orna_fields import StringField
from orna_models.catalogue import open_catalogue
from orna_models.catalogue.store.access import Catalogue
from orna_models.catalogue.store.records import StoredRecords
from orna_models.model import DataModel

# Three domains: Book in the one given, Author in "library", Shelf in "storage"; Shelf holds
# Author too, so one class is reached from two domains.
APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Author(EmbeddedDocument):
    _domain_name = "library"
    name = StringField(description="Name")


class Shelf(EmbeddedDocument):
    _domain_name = "storage"
    label = StringField(description="Label")
    author = EmbeddedDocumentField(document_type=Author, description="Author of the shelf")


class Book(Document):
    title = StringField(description="Title")
    author = EmbeddedDocumentField(document_type=Author, description="Author")
    shelves = ListField(EmbeddedDocumentField(document_type=Shelf), description="Shelves")
'''

KEYS = [["library", "Author"], ["storage", "Shelf"], ["shop", "Book"]]


@pytest.fixture
def stored(tmp_path):
    """A folder with the module `shelfapp`, a catalogue file holding Book's tree, and a folder
    from which `shelfapp` cannot be imported."""
    app = tmp_path / "app"
    app.mkdir()
    (app / "shelfapp.py").write_text(APP)
    path = tmp_path / "catalogue.db"
    store_tree(app, "shelfapp:Book", path, "shop")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    return app, str(path), elsewhere


REBUILD = """
import importlib.util, json, sys
from orna_engine import SqliteEngine
from orna_models.model import DataModel

assert importlib.util.find_spec("shelfapp") is None

class Catalogue(DataModel):
    _engine = SqliteEngine.at({path!r})

Book = Catalogue.get_class("shop", "Book")
author = Book.author.document_type_class
shelf = Book.shelves.field.document_type_class
print(json.dumps({{
    "library": sorted([d, m] for d, m in DataModel._model_library),
    "domains": [author._domain_name, shelf._domain_name, Book._domain_name],
    "one_author": shelf.author.document_type_class is author,
    "fields": [sorted(author._fields), sorted(shelf._fields), sorted(Book._fields)],
    "app_loaded": "shelfapp" in sys.modules,
}}))
"""


def test_a_tree_of_three_domains_rebuilds_where_its_code_is_not(stored):
    _, path, elsewhere = stored
    proc = run_python(REBUILD.format(path=path), cwd=elsewhere)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result["library"] == sorted(KEYS)
    assert result["domains"] == ["library", "storage", "shop"]
    assert result["one_author"] is True
    assert result["fields"] == [["name"], ["author", "label"], ["author", "shelves", "title"]]
    assert result["app_loaded"] is False


def copy_record(path, domain, name, to_domain):
    record_class = open_catalogue(path).record_class
    record = record_class.load(domain_name=domain, model_name=name)
    record.domain_name = to_domain
    record._id = None
    record.save()


def test_a_class_stored_under_two_other_domains_is_not_guessed(stored):
    _, path, elsewhere = stored
    copy_record(path, "library", "Author", "archive")
    proc = run_python(REBUILD.format(path=path), cwd=elsewhere)
    assert "ValueError: Document class shop-shelfapp-Author not found" in proc.stderr
    show = json.loads(run_orna("show", "shop", "Book", "--catalogue", path, "--json", cwd=elsewhere).stdout)
    assert show["missing"] == [{"holder": "Book", "field": "author", "domain": "shop", "model": "Author"}]


def test_every_command_walks_the_stored_tree_across_domains(stored):
    app, path, elsewhere = stored
    shown = run_orna("show", "shop", "Book", "--catalogue", path, "--json", cwd=elsewhere)
    assert shown.returncode == 0, shown.stderr
    shown = json.loads(shown.stdout)
    assert [[m["domain"], m["name"]] for m in shown["models"]] == KEYS
    assert shown["missing"] == []
    described = json.loads(run_orna("describe", "shelfapp:Book", "--domain", "shop", "--json", cwd=app).stdout)
    assert shown["fingerprint"] == described["fingerprint"]

    verified = run_orna("verify", "shop", "Book", "--catalogue", path, "--json", cwd=elsewhere)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert json.loads(verified.stdout)["ok"] is True

    exported = run_orna("export", "--stored", "shop", "Book", "--catalogue", path, cwd=elsewhere)
    assert exported.returncode == 0, exported.stderr
    assert [[m["domain"], m["name"]] for m in json.loads(exported.stdout)["models"]] == KEYS

    listed = json.loads(run_orna("list", "--catalogue", path, "--json", cwd=elsewhere).stdout)
    assert sorted([m["domain"], m["name"]] for m in listed["models"]) == sorted(KEYS)

    checked = run_orna("check", "shelfapp:Book", "--domain", "shop", "--catalogue", path, "--json", cwd=app)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    report = json.loads(checked.stdout)
    assert report["in_sync"] is True and report["stored_fingerprint"] == report["live_fingerprint"]


def test_check_sees_a_change_to_a_class_stored_under_another_domain(stored):
    app, path, _ = stored
    (app / "shelfapp.py").write_text(APP.replace('description="Name"', 'description="Full name"'))
    checked = run_orna("check", "shelfapp:Book", "--domain", "shop", "--catalogue", path, "--json", cwd=app)
    assert checked.returncode == 1, checked.stdout + checked.stderr
    changes = json.loads(checked.stdout)["changes"]
    assert changes and all(change["model"] == "Author" for change in changes)


# ---- the same resolution for generated trees ----


class Holders(DataModel):
    """A catalogue of its own in the in-memory store."""


@st.composite
def trees(draw):
    """Class specs: (domain or None, indexes of earlier classes held); the last one is the root."""
    size = draw(st.integers(1, 6))
    specs = []
    for index in range(size):
        domain = draw(st.sampled_from([None, "alpha", "beta", "gamma"]))
        held = draw(st.lists(st.integers(0, index - 1), max_size=3, unique=True)) if index else []
        specs.append((domain, held))
    return specs


def build(specs, module):
    """Live classes for `specs`, claiming a module that does not exist, so nothing finds them there."""
    classes = []
    for index, (domain, held) in enumerate(specs):
        namespace = {"__module__": module, "note": StringField(description=f"class {index}")}
        if domain:
            namespace["_domain_name"] = domain
        for position, target in enumerate(held):
            field = EmbeddedDocumentField(document_type=classes[target])
            namespace[f"held_{position}"] = ListField(field) if position % 2 else field
        base = Document if index == len(specs) - 1 else EmbeddedDocument
        classes.append(MetaDocument(f"C{index}", (base,), namespace))
    return classes


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(specs=trees(), root_domain=st.sampled_from(["alpha", "root"]))
def test_a_stored_tree_is_walked_and_rebuilt_as_it_was_dumped(library, specs, root_domain):
    RamEngine.clear()
    root = build(specs, "no_such_module_xyz")[-1]
    dumped = Holders.dump_models(root, None, root_domain)
    Holders.upsert_models(root, None, root_domain)
    dumped_keys = [(record.domain_name, name) for name, record in dumped.items()]

    walked = StoredRecords(Catalogue("memory", Holders)).tree(*dumped_keys[-1])
    assert walked.missing == []
    assert [model.key for model in walked.models] == dumped_keys

    library.clear()
    rebuilt = Holders.get_class(*dumped_keys[-1])
    assert sorted(library) == sorted(dumped_keys)
    again = Holders.dump_models(rebuilt, None, root_domain)
    assert [(record.domain_name, name) for name, record in again.items()] == dumped_keys
    RamEngine.clear()
