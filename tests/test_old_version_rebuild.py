"""An old version's classes rebuilt from history alone, in an interpreter that has no application code."""
import json

from conftest import run_python
from sample_apps import GROWING
from test_publish import orna, published

REBUILD = """
import json, sys
from orna_models.catalogue import open_catalogue, rebuild_version
from orna_models.model import DataModel

catalogue = open_catalogue({path!r})
library = dict(DataModel._model_library)
found = {{}}
for number in (1, 2):
    order = rebuild_version(catalogue, "sales", "Order", number)
    address = order._fields["address"].document_type_class
    record = order(number="A-1", address=address(street="Main"))
    found[number] = {{"order": list(order._fields), "address": list(address._fields),
                     "collection": order.get_collection_name(None), "record": record.get_display_data()}}
assert "app" not in sys.modules
assert dict(DataModel._model_library) == library, "the process's class library changed"
print(json.dumps(found))
"""


def test_old_versions_rebuild_without_the_code(tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    (app / "app.py").write_text(GROWING)
    published(app, 1, "--new")
    published(app, 2)
    published(app, 3, "--allow-breaking", "new codes")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc = run_python(REBUILD.format(path=str(app / "cat.db")), cwd=elsewhere)
    assert proc.returncode == 0, proc.stderr
    found = json.loads(proc.stdout)
    # Version 1 of Order held version 1 of Address, from before the postal code.
    assert found["1"]["order"] == ["number", "address"] and found["1"]["address"] == ["street"]
    assert found["2"]["order"] == ["number", "address", "code"] and found["2"]["address"] == ["street", "zip"]
    assert found["1"]["collection"] == found["2"]["collection"] == "orders"
    assert found["1"]["record"] == {"number": "A-1", "address": {"street": "Main"}}
    # The stored records are those of the last publish, untouched by the rebuilds.
    assert orna(app, "check", "app:Order", "--catalogue", "cat.db", "--domain", "sales", version=3).returncode == 0
