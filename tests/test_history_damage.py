"""Damaged history records are refused in one line, whatever the damage; nothing is derived from them."""
import hashlib
import json

import pytest

from orna_models.catalogue import open_catalogue
from orna_models.catalogue.store.history import Store
from sample_apps import GROWING
from test_publish import orna, published


def sha(data):
    return hashlib.sha256(data).hexdigest()


MODEL = {"name": "Address", "domain": "sales", "module": "app", "kind": "embedded",
         "parent": "orna_engine.EmbeddedDocument", "settings": {}, "fields": []}
CANONICAL = json.dumps(MODEL, sort_keys=True, separators=(",", ":")).encode()
LOOSE = json.dumps(MODEL, indent=1).encode()
WRONG_LAYOUT = json.dumps({**MODEL, "fields": "none"}, sort_keys=True, separators=(",", ":")).encode()


@pytest.mark.parametrize("change", [
    pytest.param({"text": CANONICAL, "fingerprint": "0" * 64}, id="fingerprint of other content"),
    pytest.param({"text": LOOSE, "fingerprint": sha(LOOSE)}, id="not in canonical form"),
    pytest.param({"text": b"{not json", "fingerprint": sha(b"{not json")}, id="not JSON"),
    pytest.param({"text": b"\xff\xfe", "fingerprint": sha(b"\xff\xfe")}, id="not UTF-8"),
    pytest.param({"text": WRONG_LAYOUT, "fingerprint": sha(WRONG_LAYOUT)}, id="wrong layout"),
    pytest.param({"text": "a text, not bytes"}, id="wrong type"),
    pytest.param({"held": [["Street", "sales"]]}, id="damaged held versions"),
    pytest.param({"waived": [1]}, id="damaged waived rules"),
    pytest.param(None, id="no entries"),
])
def test_a_damaged_version_is_one_line_and_status_2(tmp_path, change):
    (tmp_path / "app.py").write_text(GROWING)
    published(tmp_path, 1, "--new")
    store = Store(open_catalogue(str(tmp_path / "cat.db")))
    key = json.dumps(["sales", "Address", 1])
    document = store.engine.load(store.versions, {"key": key})
    document.pop("_id")
    if change is None:
        document.pop("version")
    else:
        document["version"].update(change)
    store.engine.save(store.versions, key, document)
    for args in (("history", "sales", "Address"), ("diff", "sales", "Address", "1", "current"),
                 ("export", "--stored", "sales", "Order", "--version", "1")):
        proc = orna(tmp_path, *args, "--catalogue", "cat.db")
        assert proc.returncode == 2, (args, proc.stdout)
        assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1, proc.stderr


def test_a_damaged_head_stops_a_publish_before_it_stores_anything(tmp_path):
    (tmp_path / "app.py").write_text(GROWING)
    published(tmp_path, 1, "--new")
    store = Store(open_catalogue(str(tmp_path / "cat.db")))
    key = json.dumps(["sales", "Address"])
    store.engine.save(store.heads, key, {"domain": "sales", "head": {"number": "one"}})
    proc = published(tmp_path, 2)
    assert proc.returncode == 2 and "damaged history head" in proc.stderr
    # A version read from a damaged history is refused too, as every reader of it refuses.
    proc = orna(tmp_path, "diff", "sales", "Address", "1", "current", "--catalogue", "cat.db")
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1 and "damaged history head" in proc.stderr
