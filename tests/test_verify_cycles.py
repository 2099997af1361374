"""verify on stored records that hold each other in a cycle: a row naming the cycle for each model
that reaches it, and no rebuild; a class held twice is no cycle."""
import json
import pickle
import subprocess
import sys

import pytest

from orna_engine import SqliteEngine
from orna_models.model import DataModel

APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField


class Leaf(EmbeddedDocument):
    city = StringField(description="City")


class Root(EmbeddedDocument):
    leaf = EmbeddedDocumentField(document_type=Leaf, description="Leaf")
    other = EmbeddedDocumentField(document_type=Leaf, description="The same class again")


class Top(Document):
    root = EmbeddedDocumentField(document_type=Root, description="Root")
'''


def holding(engine, model, field, held):
    """Adds to the stored record of `model` a field that holds the class `held` of the application."""
    record = dict(engine.load("DataModel", {"model_name": model}))
    record["field_list"].append({
        "field_name": field, "description": "d", "module_name": "orna_engine",
        "class_name": "EmbeddedDocumentField", "list_params": None,
        "field_params": pickle.dumps({"document_type": {"module": "app", "class": held}}),
    })
    engine.save("DataModel", record.pop("_id"), record)


# name: (the fields added as (model, field, held class), the root verified, its failures by model)
CASES = {
    "a class that holds itself": (
        [("Leaf", "again", "Leaf")], "Root", {"Leaf": "Leaf -> Leaf", "Root": "Leaf -> Leaf"}),
    "two classes that hold each other": (
        [("Leaf", "back", "Root")], "Root", {"Leaf": "Leaf -> Root -> Leaf", "Root": "Root -> Leaf -> Root"}),
    "a class that reaches a cycle it is not in": (
        [("Leaf", "back", "Root")], "Top",
        {"Leaf": "Leaf -> Root -> Leaf", "Root": "Root -> Leaf -> Root", "Top": "Root -> Leaf -> Root"}),
    "a class held twice": ([], "Top", {}),
}


@pytest.mark.parametrize("case", CASES)
def test_verify_names_the_cycle_of_each_model_that_reaches_one(tmp_path, monkeypatch, case):
    added, root, expected = CASES[case]
    (tmp_path / "app.py").write_text(APP)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "app", raising=False)
    import app

    engine = SqliteEngine.at(str(tmp_path / "catalogue.db"))
    catalogue = type(DataModel)("DataModel", (DataModel,), {"__module__": __name__, "_engine": engine})
    catalogue.upsert_models(app.Top, None, "d")
    for change in added:
        holding(engine, *change)
    # Away from the application's module, as the stored records alone must rebuild.
    proc = subprocess.run([sys.executable, "-m", "orna_models", "verify", "d", root, "--json",
                           "--catalogue", str(tmp_path / "catalogue.db")],
                          capture_output=True, text=True, cwd=tmp_path.parent, timeout=120)
    report = json.loads(proc.stdout)
    failures = {failure["model"]: failure["error"] for failure in report["failures"]}
    assert failures == {model: f"the stored records hold each other in a cycle: {path}"
                        for model, path in expected.items()}, proc.stderr
    assert (proc.returncode, report["ok"]) == ((1, False) if expected else (0, True)), proc.stderr
