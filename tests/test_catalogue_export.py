"""The canonical JSON form of parameters, export of trees as JSON, and import back into a catalogue."""
import collections
import datetime
import decimal
import enum
import json
import pickle
import re
import sys
import uuid

import pytest

from conftest import run_orna, store_tree
from orna_fields import StringField
from orna_models.catalogue.model.canonical import NotCanonical, canonical_text, to_json
from orna_models.catalogue.model.params import dumps
from orna_models.catalogue.model.params import decode_params
from orna_models.catalogue.model.values import Refused, from_json


class Colour(enum.Enum):
    RED = "red"


HOUR = datetime.timedelta(hours=1)
CET = datetime.timezone(HOUR, "CET")
SCALARS = (float, complex, decimal.Decimal, datetime.date, datetime.time, datetime.timezone, uuid.UUID)


def canonical(value):
    return to_json(decode_params(pickle.dumps(value)))


@pytest.mark.parametrize("value, expected", [
    ({"b": 1, "a": [1.5, None, True, "x"]}, {"a": [1.5, None, True, "x"], "b": 1}),
    ((1, "one"), {"$tuple": [1, "one"]}),
    ({3, 1, 2}, {"$set": [1, 2, 3]}),
    (frozenset({"b", "a"}), {"$frozenset": ["a", "b"]}),
    (b"\x00\xff", {"$bytes": "AP8="}),
    (bytearray(b"ab"), {"$bytearray": "YWI="}),
    (float("nan"), {"$float": "nan"}),
    (float("-inf"), {"$float": "-inf"}),
    (1 - 2j, {"$complex": [1.0, -2.0]}),
    ({2: "x", 1: "y"}, {"$dict": [[1, "y"], [2, "x"]]}),
    ({"$ref": 1}, {"$dict": [["$ref", 1]]}),
    (Colour.RED, {"$enum": {"class": f"{__name__}.Colour", "value": "red"}}),
    (datetime.date(2026, 12, 20), {"$date": "2026-12-20"}),
    (datetime.time(12, 30, 1), {"$time": "12:30:01"}),
    (datetime.datetime(2026, 12, 20, 12, 30, tzinfo=datetime.timezone.utc), {"$datetime": "2026-12-20T12:30:00+00:00"}),
    (datetime.timedelta(days=1, seconds=2, microseconds=3), {"$timedelta": [1, 2, 3]}),
    (decimal.Decimal("1.10"), {"$decimal": "1.10"}),
    (uuid.UUID(int=1), {"$uuid": "00000000-0000-0000-0000-000000000001"}),
    (StringField, {"$class": "orna_fields.StringField"}),
    (StringField(description="d"), {"$object": {"class": "orna_fields.StringField", "state": {"description": "d"}}}),
    (collections.OrderedDict(b=1, a=2), {"$ordereddict": [["b", 1], ["a", 2]]}),
    (complex(float("inf"), float("-inf")), {"$complex": [{"$float": "inf"}, {"$float": "-inf"}]}),
    ({"nested": [{(1,): {2}}]}, {"nested": [{"$dict": [[{"$tuple": [1]}, {"$set": [2]}]]}]}),
    # What a value holds beyond its text: a NaN's sign, a fold, a time zone's own name, is_safe
    (-float("nan"), {"$float": "-nan"}),
    (decimal.Decimal("-NaN"), {"$decimal": "-NaN"}),
    (complex(0, -float("nan")), {"$complex": [0.0, {"$float": "-nan"}]}),
    (datetime.datetime(2026, 10, 25, 2, 30, fold=1),
     {"$datetime_full": {"isoformat": "2026-10-25T02:30:00", "fold": 1, "tzname": None}}),
    (datetime.datetime(2026, 12, 20, 12, 30, tzinfo=CET),
     {"$datetime_full": {"isoformat": "2026-12-20T12:30:00+01:00", "fold": 0, "tzname": "CET"}}),
    (datetime.time(2, 30, tzinfo=CET, fold=1), {"$time_full": {"isoformat": "02:30:00+01:00", "fold": 1, "tzname": "CET"}}),
    (datetime.datetime(2026, 12, 20, 12, 30, tzinfo=datetime.timezone(HOUR)), {"$datetime": "2026-12-20T12:30:00+01:00"}),
    (CET, {"$timezone": {"offset": [0, 3600, 0], "name": "CET"}}),
    (datetime.timezone(-HOUR), {"$timezone": {"offset": [-1, 82800, 0], "name": None}}),
    (uuid.UUID(int=1, is_safe=uuid.SafeUUID.safe),
     {"$uuid_full": {"uuid": "00000000-0000-0000-0000-000000000001", "is_safe": 0}}),
    (uuid.UUID(int=1, is_safe=uuid.SafeUUID.unsafe),
     {"$uuid_full": {"uuid": "00000000-0000-0000-0000-000000000001", "is_safe": -1}}),
])
def test_values_have_one_canonical_form_and_come_back_from_it(value, expected):
    assert canonical(value) == expected
    data = dumps(from_json(expected))
    # The bytes written for it hold a value of the same canonical form, and, where the code is,
    # the value itself (of the same type; an OrderedDict compares its order too), and a scalar
    # with all it holds beyond equality: a pickle of it has the original's bytes.
    assert to_json(decode_params(data)) == expected
    back = pickle.loads(data)
    assert type(back) is type(value)
    if isinstance(value, SCALARS):
        assert pickle.dumps(back) == pickle.dumps(value)
    if not isinstance(value, StringField) and "nan" not in canonical_text(expected).lower():
        assert back == value


# Values equal to each other, or both NaN, that behave differently: each has a canonical text of
# its own, so a change from one to the other changes the fingerprint.
@pytest.mark.parametrize("one, other", [
    (float("nan"), -float("nan")),
    (decimal.Decimal("NaN"), decimal.Decimal("-NaN")),
    (datetime.timezone(HOUR, "UTC+01:00"), CET),
    (datetime.timezone(HOUR), CET),
    (datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone(HOUR, "UTC+01:00")), datetime.datetime(2026, 1, 1, tzinfo=CET)),
    (datetime.time(1, tzinfo=datetime.timezone(HOUR)), datetime.time(1, tzinfo=CET)),
    (datetime.datetime(2026, 10, 25, 2, 30), datetime.datetime(2026, 10, 25, 2, 30, fold=1)),
    (datetime.time(2, 30), datetime.time(2, 30, fold=1)),
    (uuid.UUID(int=7), uuid.UUID(int=7, is_safe=uuid.SafeUUID.safe)),
    (uuid.UUID(int=7, is_safe=uuid.SafeUUID.safe), uuid.UUID(int=7, is_safe=uuid.SafeUUID.unsafe)),
])
def test_values_that_behave_differently_have_different_canonical_texts(one, other):
    assert canonical_text(canonical(one)) != canonical_text(canonical(other))


def test_values_without_a_canonical_form_are_refused():
    import pathlib

    with pytest.raises(pickle.UnpicklingError, match="global 'pathlib.PurePosixPath' is forbidden"):
        canonical(pathlib.PurePosixPath("a", "b"))


@pytest.mark.parametrize("value, message", [
    ({"$class": "os.system"}, "os.system is refused: "),
    ({"$class": "builtins.dict"}, "builtins.dict is not a BaseField or Base class"),
    ({"$object": {"class": "subprocess.Popen", "state": {}}}, "subprocess.Popen is refused: "),
    # what ships with the interpreter beyond sys.stdlib_module_names, refused before any import
    ({"$enum": {"class": "test.autotest.Colour", "value": 1}}, "test.autotest.Colour is refused: 'test.autotest' is a"),
    ({"$class": "idlelib.idle.Field"}, "idlelib.idle.Field is refused: 'idlelib.idle' is a standard-library module"),
    ({"$enum": {"class": "orna_fields.StringField", "value": 1}}, "is not a Enum class"),
    ({"$class": "orna_engine.RamEngine"}, "orna_engine.RamEngine is not a BaseField or Base class"),
    ({"$class": "orna_fields"}, "is not a dotted name"),
    ({"$class": "orna_fields.1x"}, "is not a dotted name"),
    ({"$eval": "1"}, "unknown tagged value"),
    ({"$tuple": "abc"}, "malformed $tuple"),
    ({"$float": "1.5"}, "not nan, -nan, inf or -inf"),
    ({"$datetime_full": {"isoformat": "2026-01-01T00:00:00", "fold": 2, "tzname": None}}, "a fold is 0 or 1"),
    ({"$datetime_full": {"isoformat": "2026-01-01T00:00:00", "fold": 0, "tzname": "CET"}}, "for a time without"),
    ({"$time_full": {"isoformat": 5, "fold": 0, "tzname": None}}, "expected an ISO text"),
    ({"$time_full": {"isoformat": "01:00", "fold": True, "tzname": None}}, "a fold is 0 or 1"),
    ({"$timezone": {"offset": [0, 3600], "name": None}}, "offset is [days, seconds, microseconds]"),
    ({"$timezone": {"offset": [1, 0, 0], "name": None}}, "malformed $timezone"),
    ({"$timezone": {"offset": [0, 0, 0], "name": 5}}, "expected a text"),
    ({"$timezone": {"offset": [0, 0, 0]}}, "malformed $timezone"),
    ({"$uuid_full": {"uuid": "00000000-0000-0000-0000-000000000001", "is_safe": 1}}, "is_safe is 0 (safe) or -1"),
    ({"$uuid_full": {"uuid": "x", "is_safe": 0}}, "malformed $uuid_full"),
    ({"$decimal": "one"}, "malformed $decimal"),
    ({"$enum": {"class": "x"}}, "malformed $enum"),
    ({"$set": [1], "b": 2}, "unknown tagged value"),
])
def test_only_admitted_values_come_back(value, message):
    with pytest.raises(Refused, match=re.escape(message)):
        from_json(value)
    assert not {"test", "idlelib"} & set(sys.modules)


APP = '''
import enum
import datetime
import uuid

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import DictField, StringField


class Tier(enum.Enum):
    GOLD = "gold"


class Address(EmbeddedDocument):
    city = StringField(description="City", required=True, sample="Lyon")


class Order(Document):
    _key_fields = ["number"]
    _meta = {"collection_name": "orders"}
    number = StringField(description="Number", required=True, choices=("A", "B"))
    tier = StringField(description="Tier", default=Tier.GOLD)
    codes = StringField(sample={"x", "y", "z", "w"}, default=frozenset({3, 1, 2}))
    when = StringField(default=datetime.date(2026, 1, 2), sample=b"\\x00raw")
    extra = DictField(description="Extra", default={1: "one", "$x": 2.5, "nan": float("nan")})
    address = EmbeddedDocumentField(document_type=Address, description="Address")
    lines = ListField(EmbeddedDocumentField(document_type=Address), description="Lines", default=[])
    tags = ListField(StringField(), description="Tags", sample=[StringField])
    # values that hold more than equality compares
    held = StringField(default=datetime.datetime(2026, 10, 25, 2, 30, fold=1,
                                                 tzinfo=datetime.timezone(datetime.timedelta(hours=1), "CET")),
                       sample=[uuid.UUID(int=5, is_safe=uuid.SafeUUID.safe), -float("nan"),
                               datetime.timezone(datetime.timedelta(hours=1), "UTC+01:00")])
'''


@pytest.fixture
def app(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    path = tmp_path / "catalogue.db"
    store_tree(tmp_path, "app:Order", path, "sales")
    return tmp_path, str(path)


def test_export_is_byte_identical_in_two_processes(app):
    folder, path = app
    live = [run_orna("export", "app:Order", "--domain", "sales", cwd=folder, env={"PYTHONHASHSEED": seed})
            for seed in ("1", "2", "3")]
    stored = run_orna("export", "--stored", "sales", "Order", "--catalogue", path, env={"PYTHONHASHSEED": "4"})
    assert [proc.returncode for proc in live] == [0, 0, 0] and stored.returncode == 0, stored.stderr
    assert live[0].stdout == live[1].stdout == live[2].stdout == stored.stdout
    document = json.loads(stored.stdout)
    assert (document["format"], document["version"], document["root"]) == ("orna-catalogue", 1, "Order")
    order = document["models"][-1]
    params = {field["name"]: field["params"] for field in order["fields"]}
    assert params["codes"] == {"default": {"$frozenset": [1, 2, 3]}, "sample": {"$set": ["w", "x", "y", "z"]}}
    assert params["tier"]["default"] == {"$enum": {"class": "app.Tier", "value": "gold"}}
    assert params["held"]["default"] == {
        "$datetime_full": {"isoformat": "2026-10-25T02:30:00+01:00", "fold": 1, "tzname": "CET"}}
    assert params["held"]["sample"][1:] == [{"$float": "-nan"}, {"$timezone": {"offset": [0, 3600, 0], "name": "UTC+01:00"}}]


def test_export_round_trips_through_import(app, tmp_path):
    folder, path = app
    first = tmp_path / "first.json"
    assert run_orna("export", "--stored", "sales", "Order", "--catalogue", path, "-o", str(first)).returncode == 0
    copy = str(tmp_path / "copy.db")
    # The enum class a parameter holds comes from the application's code, as the rebuild needs it too.
    imported = run_orna("import", str(first), "--catalogue", copy, "--new", cwd=folder)
    assert (imported.returncode, imported.stdout) == (0, f"imported 2 models of sales/Order into {copy}\n")
    again = run_orna("export", "--stored", "sales", "Order", "--catalogue", copy)
    assert again.stdout == first.read_text()
    check = run_orna("check", "app:Order", "--catalogue", copy, "--domain", "sales", cwd=folder)
    assert check.returncode == 0 and check.stdout.startswith("in sync"), check.stdout
    verify = run_orna("verify", "sales", "Order", "--catalogue", copy, cwd=folder)
    assert verify.returncode == 0, verify.stdout


def test_export_refuses_parameters_it_cannot_express(tmp_path):
    (tmp_path / "app.py").write_text(APP.replace('sample="Lyon"', 'sample=__import__("pathlib").PurePosixPath("a", "b")'))
    proc = run_orna("export", "app:Order", "--domain", "sales", "-o", str(tmp_path / "out.json"), cwd=tmp_path)
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1
    assert "model sales/Address: field 'city': parameters do not decode" in proc.stderr
    assert not (tmp_path / "out.json").exists()


def mutate(document, change):
    document = json.loads(json.dumps(document))
    change(document)
    return document


def field(document, model, name):
    return next(f for f in next(m for m in document["models"] if m["name"] == model)["fields"] if f["name"] == name)


def refingerprint(document):
    """Gives the models and the tree fingerprints that match their (changed) content."""
    from orna_models.catalogue.model.canonical import canonical_text, sha256

    for model in document["models"]:
        model["fingerprint"] = sha256(canonical_text({k: v for k, v in model.items() if k != "fingerprint"}))
    document["fingerprint"] = sha256("".join(m["fingerprint"] + "\n" for m in document["models"]))


def forged(change):
    def apply(document):
        change(document)
        refingerprint(document)
    return apply


BAD_FILES = [
    (lambda d: d.update(format="other"), "is not an orna-catalogue file"),
    (lambda d: d.update(version=2), "has version 2; this reads version 1"),
    (lambda d: d["models"][0].pop("kind"), '.models[0]: "kind" is a required property'),
    (lambda d: d["models"][1]["fields"][0].update(name=3), '.models[1].fields[0].name: 3 is not of type "string"'),
    (lambda d: d["models"][1]["settings"].update(bogus=1), "bogus"),
    (lambda d: d.update(root="Address"), "the last model is sales/Order, not the root sales/Address"),
    (lambda d: field(d, "Order", "number")["params"].update(required=False),
     "model sales/Order: the fingerprint does not match its content"),
    (forged(lambda d: field(d, "Order", "number")["params"].update(required=False)), None),
    (forged(lambda d: field(d, "Order", "codes")["params"]["sample"].update({"$set": ["z", "a"]})),
     "model sales/Order: its content is not in canonical form"),
    (forged(lambda d: field(d, "Order", "tags")["params"].update(sample={"$class": "os.system"})),
     "model sales/Order, field tags: os.system is refused: 'os' is a standard-library module"),
    (forged(lambda d: field(d, "Address", "city")["params"].update(sample={"$pickle": "gARLAS4="})),
     "model sales/Address, field city: unknown tagged value"),
    (lambda d: d["models"][0].update(fingerprint="0" * 64), "model sales/Address: the fingerprint does not match"),
    (lambda d: d.update(fingerprint="0" * 64), "the tree's fingerprint does not match its models"),
]


@pytest.mark.parametrize("change, message", BAD_FILES)
def test_import_checks_the_whole_file_before_storing_anything(app, tmp_path, change, message):
    folder, path = app
    document = json.loads(run_orna("export", "--stored", "sales", "Order", "--catalogue", path).stdout)
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(mutate(document, change)))
    target = str(tmp_path / "target.db")
    proc = run_orna("import", str(bad), "--catalogue", target, "--new", cwd=folder)
    if message is None:  # a consistent change is no damage: it imports
        assert proc.returncode == 0, proc.stderr
        return
    assert proc.returncode == 2 and proc.stdout == "", proc.stdout
    assert proc.stderr.count("\n") == 1 and str(bad) in proc.stderr and message in proc.stderr, proc.stderr
    listed = run_orna("list", "--catalogue", target)
    assert listed.returncode == 2 or listed.stdout.count("\n") <= 1


@pytest.mark.parametrize("content, message", [
    ("{not json", "is not a JSON file"),
    ("[]", "is not an orna-catalogue file"),
])
def test_import_of_a_file_that_is_no_export(tmp_path, content, message):
    bad = tmp_path / "bad.json"
    bad.write_text(content)
    proc = run_orna("import", str(bad), "--catalogue", str(tmp_path / "target.db"))
    assert proc.returncode == 2 and message in proc.stderr and proc.stderr.count("\n") == 1
    assert not (tmp_path / "target.db").exists()


def test_a_models_canonical_text_is_its_content_as_canonical_json(app):
    from orna_models.catalogue import open_catalogue
    from orna_models.catalogue.model.canonical import canonical_text
    from orna_models.catalogue.store.records import StoredRecords

    folder, path = app
    models = StoredRecords(open_catalogue(path)).tree("sales", "Order").models
    assert [model.canonical_text == canonical_text(model.content) for model in models] == [True] * len(models)
