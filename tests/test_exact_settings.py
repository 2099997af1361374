"""Settings come back from every engine exactly as they were stored: a tree whose settings hold
floats a JSON number would change (1e16, -0.0, NaN) or an ordered dictionary is in sync with its
own publish, and its history reads back."""
import collections
import json

import pytest

from conftest import run_orna
from orna_models.catalogue import check, open_catalogue, publish

APP = '''
import collections
from orna_engine import Document
from orna_fields import StringField


class Order(Document):
    _key_fields = ["number"]
    _partition_info = {"scale": 1e16, "offset": -0.0, "tiny": 5e-324, "big": 2**64 + 1,
                       "missing": float("nan"), "ceiling": float("inf"),
                       "by": collections.OrderedDict([("year", 1e308), ("month", [-0.0, 1e16])])}
    _meta = {"collection_name": "orders", "order": collections.OrderedDict([("z", 1), ("a", 2)])}
    number = StringField()
'''


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_tree_with_such_settings_is_in_sync_with_its_own_publish(kind, tmp_path, request):
    (tmp_path / "exact_app.py").write_text(APP)
    catalogue = (request.getfixturevalue("postgres_dsn") + "#exact") if kind == "postgres" else str(tmp_path / "c.db")
    env = {"PYTHONPATH": str(tmp_path)}
    published = run_orna("publish", "exact_app:Order", "--domain", "sales", "--catalogue", catalogue, "--new",
                         cwd=tmp_path, env=env)
    if published.returncode == 2 and "--new" in published.stderr:  # a publish of before --new
        published = run_orna("publish", "exact_app:Order", "--domain", "sales", "--catalogue", catalogue,
                             cwd=tmp_path, env=env)
    assert published.returncode == 0, published.stderr
    for args in (["check", "exact_app:Order", "--domain", "sales"], ["verify", "sales", "Order"],
                 ["history", "sales", "Order"], ["show", "sales", "Order"]):
        proc = run_orna(*args, "--catalogue", catalogue, "--json", cwd=tmp_path, env=env)
        assert proc.returncode == 0, (args, proc.stdout, proc.stderr)
    report = json.loads(run_orna("check", "exact_app:Order", "--domain", "sales", "--catalogue", catalogue,
                                 "--json", cwd=tmp_path, env=env).stdout)
    assert report["in_sync"] and report["drift"] == []
    again = run_orna("publish", "exact_app:Order", "--domain", "sales", "--catalogue", catalogue, "--json",
                     cwd=tmp_path, env=env)
    assert json.loads(again.stdout)["status"] == "unchanged", again.stderr


def test_the_settings_read_back_are_the_settings_given(tmp_path, request, monkeypatch):
    (tmp_path / "exact_app.py").write_text(APP)
    monkeypatch.syspath_prepend(str(tmp_path))
    import exact_app

    catalogue = open_catalogue(request.getfixturevalue("postgres_dsn") + "#readback", create=True)
    publish(exact_app.Order, catalogue, "sales", new=True)
    assert check(exact_app.Order, catalogue, "sales").in_sync
    record = catalogue.record_class.load(domain_name="sales", model_name="Order")
    by = record.partition_info["by"]
    assert type(by) is collections.OrderedDict and list(by) == ["year", "month"]
    assert repr(record.partition_info["offset"]) == "-0.0" and type(record.partition_info["scale"]) is float
