"""The one decoder of stored parameters gives back exactly what `pickle.dumps` wrote.

For generated values of every admitted type the rebuild's decoder gives a value of the same type
and the same value, down to what `==` does not tell apart (the sign of a zero or a NaN, a time
zone's name, `fold`, the order of an OrderedDict, the identity of an enum member), and the tools'
display of the stored bytes is the display of what the rebuild got.
"""
import collections
import datetime
import decimal
import enum
import math
import pickle
import struct
import uuid

from hypothesis import given, settings, strategies as st

from orna_engine import EmbeddedDocument
from orna_fields import BaseField, StringField
from orna_models._naming import LIMITS
from orna_models.catalogue.model.canonical import NotCanonical, to_json
from orna_models.catalogue.model.params import KnownClasses, decode_params
from orna_models.model import DataField, DataModel

SETTINGS = settings(max_examples=150, deadline=None)


class Colour(enum.Enum):
    RED = "red"
    BLUE = (1, 2)


class Flags(enum.IntFlag):
    A = 1
    B = 2


class Keeper(BaseField):
    """A field class that keeps the parameters it is built with."""


class Part(EmbeddedDocument):
    pass


zones = st.one_of(
    st.none(),
    st.just(datetime.timezone.utc),
    st.builds(datetime.timezone, st.timedeltas(min_value=datetime.timedelta(hours=-23),
                                               max_value=datetime.timedelta(hours=23))),
    st.builds(datetime.timezone, st.just(datetime.timedelta(hours=1)), st.sampled_from(["CET", "UTC+01:00", "x"])),
)

floats = st.one_of(st.floats(), st.sampled_from([-0.0, math.copysign(math.nan, -1.0), math.inf]))

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-(10**300), max_value=10**300), floats,
    st.text(), st.text(st.characters(codec="utf-8", categories=["Cs", "Lu"])),
    st.binary(), st.binary().map(bytearray),
    st.builds(complex, floats, floats),
    st.dates(), st.times(timezones=zones).flatmap(lambda t: st.sampled_from([t, t.replace(fold=1)])),
    st.datetimes(timezones=zones).flatmap(lambda t: st.sampled_from([t, t.replace(fold=1)])),
    st.timedeltas(),
    zones.filter(lambda zone: zone is not None),
    st.decimals(allow_nan=True, allow_infinity=True), st.sampled_from([decimal.Decimal("-0"), decimal.Decimal("-sNaN")]),
    st.builds(uuid.UUID, int=st.integers(0, 2**128 - 1), is_safe=st.sampled_from(list(uuid.SafeUUID))),
    st.sampled_from([*Colour, Flags.A, Flags.A | Flags.B, StringField, Keeper, Part]),
)

def is_hashable(value):
    return not isinstance(value, bytearray) and not (isinstance(value, decimal.Decimal) and value.is_snan())


hashable = st.recursive(scalars.filter(is_hashable),
                        lambda inner: st.one_of(st.tuples(inner, inner), st.frozensets(inner, max_size=3)),
                        max_leaves=6)


def containers(inner):
    return st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner), st.tuples(inner, inner, inner),
        st.dictionaries(st.text(max_size=3), inner, max_size=4),
        st.dictionaries(hashable, inner, max_size=3),
        st.dictionaries(st.text(max_size=3), inner, max_size=4).map(collections.OrderedDict),
        st.sets(hashable, max_size=4), st.frozensets(hashable, max_size=4),
        st.dictionaries(st.sampled_from(["required", "choices", "default"]), inner, max_size=3).map(
            lambda state: StringField(**state)),
    )


values = st.recursive(scalars, containers, max_leaves=12)


def same(a, b):
    """Whether `a` and `b` are the same value of the same type, including what `==` blurs."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (enum.Enum, type)):
        return a is b
    if isinstance(a, float):
        return struct.pack(">d", a) == struct.pack(">d", b)
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    if isinstance(a, decimal.Decimal):
        return str(a) == str(b)
    if isinstance(a, (datetime.datetime, datetime.time)):
        return (a.replace(tzinfo=None) == b.replace(tzinfo=None) and a.fold == b.fold
                and same(a.tzinfo, b.tzinfo))
    if isinstance(a, datetime.timezone):
        return a == b and a.tzname(None) == b.tzname(None)
    if isinstance(a, uuid.UUID):
        return a == b and a.is_safe is b.is_safe
    if isinstance(a, BaseField):
        return same(vars(a), vars(b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(x, y) and same(a[x], b[y]) for x, y in zip(a, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (set, frozenset)):
        # Set order is the hash order of equal members; a NaN matches itself only by identity.
        return len(a) == len(b) and all(any(same(x, y) for y in b) for x in a)
    return a == b


def rebuilt(data):
    record = DataField(field_name="f", module_name=__name__, class_name="Keeper", description="d",
                       field_params=data)
    field = record.load_field(None)
    return {name: value for name, value in vars(field).items() if name != "description"}


# The record the display reads the parameters in: Part's, whose field of class Keeper holds them,
# so the tools know both classes as the rebuild does.
HOLDER = DataModel(model_module=__name__, model_name="Part", field_list=[
    DataField(field_name="f", module_name=__name__, class_name="Keeper", description="d", field_params=b"")])


def display(data):
    try:
        return to_json(decode_params(data, KnownClasses(HOLDER)))
    except NotCanonical as error:
        return f"not canonical: {error}"


@SETTINGS
@given(values, st.sampled_from([4, 5]))
def test_the_decoder_gives_back_what_pickle_wrote_and_the_display_shows_it(value, protocol):
    data = pickle.dumps({"default": value}, protocol)
    back = rebuilt(data)
    assert same(back["default"], pickle.loads(data)["default"])
    assert display(data) == display(pickle.dumps(back, protocol))


@SETTINGS
@given(st.lists(st.integers(), max_size=3), st.integers(1, 40))
def test_sharing_is_counted_each_time_a_value_is_reached(items, depth):
    value = items
    for _ in range(depth):
        value = [value, value]
    data = pickle.dumps({"default": value})
    # Each level doubles what the value stands for; the decoded tree is counted, not the bytes.
    size = 1 + (2**depth) * (1 + len(items)) + (2**depth - 1) + 1
    if size <= LIMITS["values"]:
        assert rebuilt(data)["default"] == value
        return
    for read in (rebuilt, decode_params):
        try:
            read(data)
        except pickle.UnpicklingError as error:
            assert str(error) == f"the parameters hold more than {LIMITS['values']} values"
        else:
            raise AssertionError("the shared value was read")
