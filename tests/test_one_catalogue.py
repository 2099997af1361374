"""One catalogue per store: what any writer stores there, every reader finds.

Writers: the README's `class Catalogue(DataModel)`, the example, `import` and `publish` on the
command line. Readers: the README's class through `get_class` in an interpreter that cannot import
the application, and `show`, `list` and `check`. A store holding several catalogues is named by
FILE#COLLECTION.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import run_orna, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHOP = ["Address", "Customer", "LineItem", "Order"]

# The README's catalogue class, word for word.
README_CLASS = """\
from orna_engine import SqliteEngine
from orna_models.model import DataModel

class Catalogue(DataModel):
    _engine = SqliteEngine.at("catalogue.db")
"""


@pytest.fixture
def folders(tmp_path):
    """(app, store): the example's application module, and a folder with the README's class."""
    app, store = tmp_path / "app", tmp_path / "store"
    app.mkdir()
    store.mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "shop.py"), app)
    (store / "readme_catalogue.py").write_text(README_CLASS)
    return app, store


def written_by_the_readme_class(app, store):
    return run_python(f"""
        import sys
        sys.path.insert(0, {str(app)!r})
        from readme_catalogue import Catalogue
        from shop import Order
        Catalogue.upsert_models(Order, domain_name="sales")
    """, cwd=store)


def written_by_the_example(app, store):
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", "catalogue.py"),
                           "--catalogue", "catalogue.db"], capture_output=True, text=True, cwd=store, timeout=120)


def written_by_import(app, store):
    exported = run_orna("export", "shop:Order", "--domain", "sales", "-o", str(store / "order.json"), cwd=app)
    assert exported.returncode == 0, exported.stderr
    return run_orna("import", "order.json", "--catalogue", "catalogue.db", "--new", cwd=store)


def written_by_publish(app, store):
    return run_orna("publish", "shop:Order", "--catalogue", "catalogue.db", "--domain", "sales", "--new", cwd=store,
                    env={"PYTHONPATH": str(app)})


def read_by_the_readme_class(app, store):
    # The application is not importable here: the classes come from the records alone.
    proc = run_python("""
        from readme_catalogue import Catalogue
        order = Catalogue.get_class("sales", "Order")
        print(sorted(order._fields), order._fields["customer"].document_type_class.__name__)
    """, cwd=store)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout == "['customer', 'items', 'number', 'status', 'tags'] Customer\n"


def read_by_show(app, store):
    proc = run_orna("show", "sales", "Order", "--catalogue", "catalogue.db", "--json", cwd=store)
    assert proc.returncode == 0, proc.stderr
    return [model["name"] for model in json.loads(proc.stdout)["models"]] == SHOP


def read_by_list(app, store):
    proc = run_orna("list", "--catalogue", "catalogue.db", "--json", cwd=store)
    assert proc.returncode == 0, proc.stderr
    listed = json.loads(proc.stdout)
    return listed["collection"] == "Catalogue" and [model["name"] for model in listed["models"]] == SHOP


def read_by_check(app, store):
    proc = run_orna("check", "shop:Order", "--catalogue", os.path.join(store, "catalogue.db"), "--domain", "sales",
                    cwd=app)
    return (proc.returncode, proc.stderr) == (0, "") and proc.stdout.startswith("in sync: sales/Order")


READERS = [read_by_the_readme_class, read_by_show, read_by_list, read_by_check]


@pytest.mark.parametrize("writer", [written_by_the_readme_class, written_by_the_example, written_by_import,
                                    written_by_publish])
def test_every_reader_finds_what_each_writer_stored_in_a_new_store(folders, writer):
    proc = writer(*folders)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert {reader.__name__: reader(*folders) for reader in READERS} == {reader.__name__: True for reader in READERS}


def test_a_catalogue_class_of_another_name_reads_the_store_when_it_names_the_collection(folders):
    app, store = folders
    assert written_by_import(app, store).returncode == 0
    (store / "shop_catalogue.py").write_text(
        README_CLASS.replace("class Catalogue", "class ShopCatalogue")
        + '    _meta = {"collection_name": "Catalogue"}\n'
    )
    proc = run_python("""
        from shop_catalogue import ShopCatalogue
        print(ShopCatalogue.get_class("sales", "Order").__name__)
    """, cwd=store)
    assert proc.stdout == "Order\n", proc.stderr
    shown = run_orna("show", "sales", "Order", "--catalogue", "shop_catalogue:ShopCatalogue", "--json", cwd=store)
    assert [model["name"] for model in json.loads(shown.stdout)["models"]] == SHOP, shown.stderr


def test_a_store_of_several_catalogues_is_named_file_hash_collection(folders):
    app, store = folders
    assert written_by_the_readme_class(app, store).returncode == 0
    exported = run_orna("export", "shop:Address", "--domain", "billing", "-o", str(store / "address.json"), cwd=app)
    assert exported.returncode == 0, exported.stderr
    imported = run_orna("import", "address.json", "--catalogue", "catalogue.db#Billing", "--new", cwd=store)
    assert imported.stdout == "imported 1 model of billing/Address into catalogue.db#Billing\n", imported.stderr

    plain = run_orna("list", "--catalogue", "catalogue.db", cwd=store)
    assert plain.returncode == 2 and plain.stderr == (
        "error: catalogue.db holds catalogues in several collections (Catalogue, Billing):"
        " name one as catalogue.db#COLLECTION, or a catalogue class as MODULE:CLASS\n")
    for collection, names in [("Catalogue", SHOP), ("Billing", ["Address"])]:
        listed = run_orna("list", "--catalogue", f"catalogue.db#{collection}", cwd=store)
        assert listed.returncode == 0, listed.stderr
        rows = listed.stdout.splitlines()
        assert [row.split()[1] for row in rows[1:-1]] == names
        assert rows[-1].endswith(f"in the collection {collection}")
    other = run_orna("show", "sales", "Order", "--catalogue", "catalogue.db#Nothing", cwd=store)
    assert (other.returncode, other.stderr) == (
        2, "error: catalogue.db#Nothing holds no model catalogue (its catalogues: Catalogue, Billing)\n")
    # The README's class still reads its own collection, untouched by the second catalogue.
    assert read_by_the_readme_class(app, store)


def test_a_server_holds_several_catalogues_named_address_hash_collection(folders, postgres_dsn):
    app, store = folders
    for root, domain, target in [("Order", "sales", postgres_dsn), ("Address", "billing", f"{postgres_dsn}#Billing")]:
        exported = run_orna("export", f"shop:{root}", "--domain", domain, "-o", str(store / f"{root}.json"), cwd=app)
        imported = run_orna("import", str(store / f"{root}.json"), "--catalogue", target, "--new")
        assert imported.returncode == 0, exported.stderr + imported.stderr
    plain = run_orna("list", "--catalogue", postgres_dsn)
    assert plain.returncode == 2 and "several collections (Catalogue, Billing)" in plain.stderr, plain.stderr
    for collection, names in [("Catalogue", SHOP), ("Billing", ["Address"])]:
        listed = json.loads(run_orna("list", "--catalogue", f"{postgres_dsn}#{collection}", "--json").stdout)
        assert (listed["collection"], [model["name"] for model in listed["models"]]) == (collection, names)
