"""A catalogue host needs none of the application's code: an import there stores the parameter
bytes a dump made with the code stores, and every value comes back through export and import."""
import collections
import datetime
import decimal
import enum
import json
import math
import pickle
import uuid

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from conftest import run_orna, store_tree
from orna_engine import SqliteEngine
from orna_fields import StringField
from orna_models.catalogue.model.canonical import NotCanonical, canonical_text, to_json
from orna_models.catalogue.model.params import dumps
from orna_models.catalogue.model.params import decode_params
from orna_models.catalogue.model.values import from_json

# Every field's parameters are given in sorted order, the order the file writes them in.
APP = '''
import collections
import datetime
import enum

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import DictField, StringField


class Tier(enum.Enum):
    GOLD = "gold"
    SILVER = "silver"


class Address(EmbeddedDocument):
    city = StringField(default="Lyon", required=True, sample="Lyon")


class Order(Document):
    class Status(enum.Enum):
        OPEN = 1

    _key_fields = ["number"]
    number = StringField(choices=("A", "B"), required=True)
    tier = StringField(choices=[Tier.GOLD, Tier.SILVER], default=Tier.GOLD)
    status = StringField(default=Status.OPEN, sample={Status.OPEN: b"\\x00raw"})
    ordered = DictField(default=collections.OrderedDict(b=1, a=2), sample=complex(float("inf"), -1.5))
    kinds = StringField(default=StringField, sample=StringField(description="inner"))
    when = StringField(default=datetime.date(2026, 1, 2))
    address = EmbeddedDocumentField(description="Address", document_type=Address)
    # A list field puts its item class first: parameters after it keep the order sorted.
    lines = ListField(EmbeddedDocumentField(document_type=Address), description="Lines", sample=[])
'''


def stored_params(path):
    """{(model, field): (field_params, list_params)} of every stored record."""
    engine = SqliteEngine.at(path)
    (collection,) = engine.collections()
    return {(doc["model_name"], item["field_name"]): (item["field_params"], item["list_params"])
            for doc in engine.find(collection, {}) for item in doc["field_list"]}


@pytest.fixture
def dumped(tmp_path):
    """(folder with the code, catalogue the code stored, its export) and a folder without the code."""
    code = tmp_path / "code"
    code.mkdir()
    (code / "app.py").write_text(APP)
    catalogue = str(code / "catalogue.db")
    store_tree(code, "app:Order", catalogue, "sales")
    exported = code / "order.json"
    proc = run_orna("export", "--stored", "sales", "Order", "--catalogue", catalogue, "-o", str(exported))
    assert proc.returncode == 0, proc.stderr
    host = tmp_path / "host"
    host.mkdir()
    return code, catalogue, exported, host


def test_an_import_without_the_code_stores_the_bytes_of_the_dump(dumped):
    code, catalogue, exported, host = dumped
    copy = str(host / "catalogue.db")
    proc = run_orna("import", str(exported), "--catalogue", copy, "--new", cwd=host)
    assert proc.returncode == 0, proc.stderr
    assert stored_params(copy) == stored_params(catalogue)
    # Where the code is, the bytes decode to the dump's own values.
    decoded = run_orna("verify", "sales", "Order", "--catalogue", copy, cwd=code)
    assert decoded.returncode == 0, decoded.stdout


def test_every_command_works_on_a_host_without_the_code(dumped):
    code, catalogue, exported, host = dumped
    copy = str(host / "catalogue.db")
    assert run_orna("import", str(exported), "--catalogue", copy, "--new", cwd=host).returncode == 0
    again = run_orna("export", "--stored", "sales", "Order", "--catalogue", copy, cwd=host)
    assert (again.returncode, again.stdout) == (0, exported.read_text())
    for args in (["show", "sales", "Order"], ["list"], ["export", "--stored", "sales", "Order", "--format", "json-schema"]):
        proc = run_orna(*args, "--catalogue", copy, cwd=host)
        assert (proc.returncode, proc.stderr) == (0, ""), (args, proc.stderr)
    check = run_orna("check", "app:Order", "--domain", "sales", "--catalogue", copy, cwd=code)
    assert check.returncode == 0 and check.stdout.startswith("in sync"), check.stdout
    # verify rebuilds the classes: here it lacks the application's module, and says so in rows.
    verify = run_orna("verify", "sales", "Order", "--catalogue", copy, cwd=host)
    assert verify.returncode == 1 and "app" in verify.stdout and verify.stderr == "", verify.stdout


class Colour(enum.Enum):
    RED = "red"
    BLUE = 2


# Fixed-offset time zones, with a name of their own or without, and times and datetimes in them
# or in none, of either fold: what a value holds beyond its ISO text.
_offsets = st.timedeltas(min_value=-datetime.timedelta(hours=23, minutes=59),
                         max_value=datetime.timedelta(hours=23, minutes=59))
zones = st.one_of(st.builds(datetime.timezone, _offsets), st.builds(datetime.timezone, _offsets, st.text(max_size=5)))


def folded(clocks):
    return st.builds(lambda value, fold: value.replace(fold=fold), clocks, st.integers(0, 1))


# Values a field parameter may hold: what export writes, every tag among them.
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.sampled_from([float("nan"), -float("nan")]), st.text(),
    st.binary(max_size=8), st.builds(bytearray, st.binary(max_size=8)),
    st.complex_numbers(), st.dates(), folded(st.times(timezones=st.none() | zones)),
    folded(st.datetimes(timezones=st.none() | zones)), st.timedeltas(), zones,
    st.decimals(allow_nan=False), st.sampled_from([decimal.Decimal(text) for text in ("NaN", "-NaN", "sNaN", "-sNaN")]),
    st.builds(uuid.UUID, int=st.integers(0, 2**128 - 1), is_safe=st.sampled_from(list(uuid.SafeUUID))),
    st.sampled_from(list(Colour)), st.just(StringField),
)
keys = st.one_of(st.text(max_size=5), st.integers(), st.tuples(st.integers()))
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner),
    st.dictionaries(keys, inner, max_size=4),
    st.dictionaries(st.text(max_size=5), inner, max_size=4).map(collections.OrderedDict),
    st.frozensets(st.integers(), max_size=4), st.sets(st.text(max_size=3), max_size=4),
), max_leaves=12)


# An offset below one second, which `fromisoformat` of Python 3.11 reads as none, in a time, a
# datetime and each with a time zone's own name.
_MICROSECOND = datetime.timezone(datetime.timedelta(microseconds=1))
_NAMED = datetime.timezone(-datetime.timedelta(microseconds=500_000), "x")


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.text(min_size=1, max_size=8), values, max_size=4))
@example({"t": datetime.time(1, 2, 3, tzinfo=_MICROSECOND), "d": datetime.datetime(2026, 1, 2, tzinfo=_MICROSECOND),
          "n": datetime.time(1, tzinfo=_NAMED, fold=1), "m": datetime.datetime(2026, 1, 2, tzinfo=_NAMED)})
def test_a_value_comes_back_unchanged_through_export_and_import(params):
    data = pickle.dumps(params)
    try:
        canonical = to_json(decode_params(data))
    except NotCanonical:
        return  # beyond a limit: export refuses it, so nothing is to come back
    text = canonical_text(canonical)
    written = dumps(from_json(json.loads(text)))
    # The bytes an import writes hold the same canonical value, and, where the code is, a value
    # equal to the dumped one (NaN aside, which equals nothing, and a decimal's raises).
    assert canonical_text(to_json(decode_params(written))) == text
    if "nan" not in text.lower():
        assert pickle.loads(written) == params
    assert held(pickle.loads(written)) == held(params)


def held(value):
    """What `value` holds, beyond what equality compares: the sign of a NaN, a fold, the name of a
    time zone, whether a UUID is safe (a NaN's payload aside: no value of Python reads it)."""
    if isinstance(value, float):
        return ("nan", math.copysign(1.0, value)) if math.isnan(value) else value
    if isinstance(value, complex):
        return "complex", held(value.real), held(value.imag)
    if isinstance(value, (datetime.time, datetime.datetime, datetime.timezone, uuid.UUID, decimal.Decimal)):
        return type(value), pickle.dumps(value)
    if isinstance(value, (list, tuple)):
        return type(value), [held(item) for item in value]
    if isinstance(value, dict):
        return type(value), [(held(key), held(item)) for key, item in sorted(value.items(), key=repr)]
    return value
