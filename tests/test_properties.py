"""Properties over generated input: the value conversion, and a field's dump and rebuild."""

import keyword

from hypothesis import given, settings
from hypothesis import strategies as st

from orna_engine import EmbeddedDocument, ListField, ListRuntime
from orna_fields import BaseField, DictField, StringField
from orna_models.model import BaseModel, DataField

SETTINGS = settings(max_examples=150, deadline=None)


class Point(EmbeddedDocument):
    x = StringField()


class Items(list):
    pass


class Pair(tuple):
    pass


# ---- value conversion ----


def conversion(value):
    """The conversion's rules, first match wins."""
    if isinstance(value, Point):
        return value.get_display_data()
    if isinstance(value, list):
        return [conversion(item) for item in value]
    if isinstance(value, tuple) and len(value) == 2:
        if isinstance(value[1], ListRuntime):
            return (conversion(value[0]), None)
        return (conversion(value[0]), conversion(value[1]))
    return value


def assert_same(result, expected, value):
    """`result` matches the model's `expected`: built anew where the model builds, else `value`."""
    if expected is value:
        assert result is value
    elif type(expected) in (list, tuple):
        assert type(result) is type(expected) and len(result) == len(expected)
        for args in zip(result, expected, value):
            assert_same(*args)
    else:  # a document's display data, or the None that stands for a loaded list
        assert result == expected


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.text(max_size=5),
    st.builds(Point, x=st.text(max_size=5)),
    st.builds(ListRuntime, st.lists(st.integers(), max_size=3)),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children),
        st.tuples(children, st.builds(ListRuntime, st.lists(children, max_size=2))),
        st.lists(children, max_size=3).map(tuple),
        st.lists(children, max_size=3).map(Items),
        st.tuples(children, children).map(Pair),
        st.builds(ListRuntime, st.lists(children, max_size=3)),
        st.dictionaries(st.text(max_size=3), children, max_size=3),
        st.frozensets(st.integers(), max_size=3),
        st.sets(st.text(max_size=3), max_size=3),
    )


values = st.recursive(scalars, containers, max_leaves=20)


@SETTINGS
@given(values)
def test_conversion_follows_its_rules(value):
    assert_same(DataField._get_param_from_value(value), conversion(value), value)


# ---- a field dumped, then rebuilt ----

RESERVED = {name for name in dir(BaseField) if not name.startswith("_")}
RESERVED |= {"description", "field", "field_class", "document_type", "document_type_class"}

names = st.from_regex(r"[a-z][a-z0-9_]{0,7}", fullmatch=True).filter(
    lambda name: name not in RESERVED and not keyword.iskeyword(name)
)
plain = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.text(max_size=5), st.binary(max_size=3)),
    lambda children: st.one_of(
        st.lists(children, max_size=3),
        st.tuples(children, children),
        st.dictionaries(st.text(max_size=3), children, max_size=3),
    ),
    max_leaves=8,
)
texts = st.text(max_size=8)


@st.composite
def parameters(draw):
    """Keyword arguments of a field: the usual ones, some of plain types, and `runtime`."""
    chosen = {}
    optional = {
        "description": st.one_of(st.none(), texts),
        "required": st.booleans(),
        "default": plain,
        "sample": plain,
        "choices": st.lists(texts, max_size=3),
        "runtime": st.booleans(),
    }
    for name, strategy in optional.items():
        if draw(st.booleans()):
            chosen[name] = draw(strategy)
    chosen.update(draw(st.dictionaries(names, plain, max_size=3)))
    keys = draw(st.permutations(list(chosen)))
    return {key: chosen[key] for key in keys}


def kept(params, runtime):
    """What the capture keeps: no None, no class attribute, no sample of a runtime field."""
    return {
        name: value
        for name, value in params.items()
        if value is not None and name != "runtime" and not (runtime and name == "sample")
    }


class Model:
    """The model record a field is rebuilt for: item classes come from their modules."""

    domain_name = "properties"
    load_class_from_runtime = BaseModel.load_class_from_runtime


def round_trip(field):
    record = DataField.dump_field("f", field, "properties", None, None)
    return record, record.load_field(Model())


def runtime_of(params):
    return bool(params.get("runtime"))


@SETTINGS
@given(st.sampled_from([StringField, DictField]), parameters())
def test_plain_field_round_trip(field_class, params):
    record, rebuilt = round_trip(field_class(**params))
    expected = kept(params, runtime_of(params))
    assert record.description == expected.pop("description", "")
    assert type(rebuilt) is field_class
    assert vars(rebuilt) == {"description": record.description, **expected}
    assert list(vars(rebuilt)) == ["description", *expected]


@SETTINGS
@given(parameters(), parameters())
def test_list_field_round_trip(list_params, item_params):
    item = StringField(**item_params)
    record, rebuilt = round_trip(ListField(item, **list_params))
    own = kept(list_params, runtime_of(list_params))
    description = own.pop("description", "")
    assert type(rebuilt) is ListField and record.description == description
    assert vars(rebuilt) == {
        "field": rebuilt.field, "field_class": StringField, "description": description, **own
    }
    assert type(rebuilt.field) is StringField
    assert vars(rebuilt.field) == kept(item_params, runtime_of(item_params))
