"""`verify` and `check` while another process publishes: each command reads one state of the store,
so a tree whose models change together is never seen half old, half new."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import run_orna


# Three models that change together: the second shape adds a field to each.
SHOP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Part(EmbeddedDocument):
    sku = StringField(){part}


class Line(EmbeddedDocument):
    part = EmbeddedDocumentField(document_type=Part){line}


class Order(Document):
    _meta = {{"collection_name": "orders"}}
    number = StringField()
    lines = ListField(EmbeddedDocumentField(document_type=Line)){order}
'''
SHAPES = [
    SHOP.format(part="", line="", order=""),
    SHOP.format(part="\n    colour = StringField()", line="\n    note = StringField()",
                order="\n    f14 = StringField()"),
]

PUBLISHER = """
import itertools, sys, types
from orna_models.catalogue import open_catalogue, publish

catalogue = open_catalogue(sys.argv[1], create=True)
shapes = [SHAPE_A, SHAPE_B]
for n in itertools.count():
    shop = types.ModuleType("shop")
    sys.modules["shop"] = shop
    exec(shapes[n % 2], shop.__dict__)
    publish(shop.Order, catalogue, "sales", allow_breaking="the test flips the shape", new=True)
    if n == 1:
        print("publishing", flush=True)
"""

READER = """
import io, json, sys, time
from orna_models.catalogue.cli.main import main

catalogue = sys.argv[1]
outcomes = {}
deadline = time.monotonic() + 3
while time.monotonic() < deadline:
    for args in (["verify", "sales", "Order"], ["check", "shop:Order", "--domain", "sales"]):
        out = io.StringIO()
        status = main([*args, "--catalogue", catalogue, "--json"], out=out)
        report = json.loads(out.getvalue())
        changes = sorted((c["model"], c["field"] or "", c["rule"]) for c in report["changes"])
        failures = [f["error"] for f in report.get("failures", [])]
        outcomes.setdefault(args[0], set()).add((status, json.dumps(changes), json.dumps(failures)))
print(json.dumps({name: sorted(found) for name, found in outcomes.items()}))
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_verify_and_check_never_see_half_a_publish(kind, tmp_path, request):
    catalogue = (request.getfixturevalue("postgres_dsn") + "#shop") if kind == "postgres" else str(tmp_path / "c.db")
    (tmp_path / "shop.py").write_text(SHAPES[0])  # the code `check` compares with: the first shape
    script = PUBLISHER.replace("SHAPE_A", repr(SHAPES[0])).replace("SHAPE_B", repr(SHAPES[1]))
    publisher = subprocess.Popen([sys.executable, "-c", script, catalogue], cwd=tmp_path, stdout=subprocess.PIPE,
                                 text=True)
    try:
        assert publisher.stdout.readline() == "publishing\n"
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(READER), catalogue], cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
    finally:
        publisher.kill()
        publisher.wait()
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout)
    # Verify: each state of the store rebuilds itself, whichever shape it holds.
    assert outcomes["verify"] == [[0, "[]", "[]"]]
    # Check: in sync with the first shape, or every model differs from the second; nothing between.
    removed = sorted([["Line", "note", "FIELD_REMOVED"], ["Order", "f14", "FIELD_REMOVED"],
                      ["Part", "colour", "FIELD_REMOVED"]])
    statuses = {tuple(item[:2]) for item in outcomes["check"]}
    # Both shapes were met: the publisher did store while the commands read.
    assert statuses == {(0, "[]"), (1, json.dumps(removed))}, outcomes["check"]


# A catalogue class of the user's whose engine has the required calls only: no snapshot.
PLAIN = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField
from orna_models.model import DataModel


class Plain:
    documents = {}

    @classmethod
    def save(cls, collection, doc_id, data):
        cls.documents.setdefault(collection, {})[doc_id] = {"_id": doc_id, **data}

    @classmethod
    def find(cls, collection, criteria):
        return [doc for doc in cls.documents.get(collection, {}).values()
                if all(name in doc and doc[name] == value for name, value in criteria.items())]

    @classmethod
    def load(cls, collection, criteria):
        return next(iter(cls.find(collection, criteria)), None)

    @classmethod
    def collections(cls):
        return list(cls.documents)


class Catalogue(DataModel):
    _engine = Plain


class Part(EmbeddedDocument):
    sku = StringField()


class Order(Document):
    part = EmbeddedDocumentField(document_type=Part)


Catalogue.upsert_models(Order, None, "sales")
'''


@pytest.mark.parametrize("args", [
    ["show", "sales", "Order"], ["list"], ["verify", "sales", "Order"],
    ["check", "plain_store:Order", "--domain", "sales"],
])
def test_an_engine_without_snapshots_is_read_call_by_call(tmp_path, args):
    (tmp_path / "plain_store.py").write_text(PLAIN)
    proc = run_orna(*args, "--catalogue", "plain_store:Catalogue", cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
