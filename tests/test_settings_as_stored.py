"""A class's settings are described as the engine stores them: a class whose key or cluster fields
are a tuple is in sync with its records right after they are stored, in every engine, and its
export survives an import unchanged. Settings already in their stored form keep their fingerprints.
"""
import types

import pytest

from conftest import run_orna
from orna_models.catalogue import Catalogue, check, live_tree, open_catalogue, tree_fingerprint
from orna_models.model import DataModel

# Settings of every kind the engine keeps: list settings given as tuples, dictionaries whose keys
# are not all texts and whose values hold tuples.
APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField


class Part(EmbeddedDocument):
    _key_fields = ("sku",)
    _table_name = {"default": "parts", 1: ("p",)}
    _fields_map = {1: ("a",), "$b": ["c"], (2, 3): "d"}
    sku = StringField()


class Order(Document):
    _key_fields = ("number", "year")
    _cluster_fields = ("year",)
    _partition_info = {2024: ("q1", "q2"), "by": "year"}
    _privilege_keys = {"visibility": ("public",)}
    _meta = {"collection_name": "orders"}
    number = StringField()
    year = StringField()
    part = EmbeddedDocumentField(document_type=Part)
'''


def load_app(text=APP):
    module = types.ModuleType("settings_app")
    exec(text, module.__dict__)
    return module


def ram_catalogue(tmp_path, request):
    request.getfixturevalue("store")
    return Catalogue("memory", type(DataModel)("Catalogue", (DataModel,), {"__module__": __name__}))


def file_catalogue(tmp_path, request):
    return open_catalogue(str(tmp_path / "catalogue.db"), create=True)


def server_catalogue(tmp_path, request):
    return open_catalogue(request.getfixturevalue("postgres_dsn") + "#tuples", create=True)


@pytest.mark.parametrize("make", [ram_catalogue, file_catalogue, server_catalogue], ids=["ram", "sqlite", "postgres"])
def test_tuple_settings_are_in_sync_right_after_they_are_stored(tmp_path, request, make):
    catalogue = make(tmp_path, request)
    order = load_app().Order
    catalogue.record_class.upsert_models(order, None, "sales")
    report = check(order, catalogue, "sales")
    assert report.in_sync, [change.message for change in report.changes]
    assert report.live_fingerprint == report.stored_fingerprint
    settings = live_tree(order, "sales")[-1].settings
    assert settings["key_fields"] == ["number", "year"] and settings["cluster_fields"] == ["year"]


# The fingerprint the tree below had before settings were described in their stored form: a stored
# catalogue of classes that give lists keeps its fingerprint.
PINNED = "7b99d7c08a59cb2005aac6f044e0436fea36581937c0e4a92ee497fc354720c7"


def test_settings_in_stored_form_keep_their_fingerprint():
    text = APP.replace('("sku",)', '["sku"]').replace('("number", "year")', '["number", "year"]')
    order = load_app(text.replace('("year",)', '["year"]')).Order
    assert tree_fingerprint(live_tree(order, "sales")) == PINNED



def test_publish_check_and_an_export_import_round_trip_agree_from_the_command_line(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    first, second = str(tmp_path / "first.db"), str(tmp_path / "second.db")
    where = {"cwd": tmp_path}
    published = run_orna("publish", "app:Order", "--catalogue", first, "--domain", "sales", "--new", **where)
    assert published.returncode == 0, published.stderr
    checked = run_orna("check", "app:Order", "--catalogue", first, "--domain", "sales", **where)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    live = run_orna("export", "app:Order", "--domain", "sales", **where)
    assert live.returncode == 0, live.stderr
    (tmp_path / "live.json").write_text(live.stdout)
    imported = run_orna("import", "live.json", "--catalogue", second, "--new", **where)
    assert imported.returncode == 0, imported.stderr
    for catalogue in (first, second):
        again = run_orna("export", "--stored", "sales", "Order", "--catalogue", catalogue, **where)
        assert again.returncode == 0, again.stderr
        assert again.stdout == live.stdout
