"""Over generated class trees and edits of them: `check` is in sync exactly when the live and the
stored tree fingerprints are equal (and reports a model exactly when its fingerprints differ), and
`verify` passes exactly when the tree rebuilt from the stored records fingerprints as stored.

The trees are real document classes made at run time, stored in a real SQLite catalogue file. Their
parameters favour the values that Python's `==` confuses and the canonical form keeps apart.
"""
import copy
import itertools
import math
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField, MetaDocument, SqliteEngine
from orna_fields import BooleanField, DictField, StringField
from orna_models.catalogue import StoredRecords, check, describe_record, live_tree, open_catalogue, verify
from orna_models.catalogue import tree_fingerprint
from orna_models.model import DataModel

SETTINGS = settings(max_examples=40, deadline=None)
DOMAIN = "generated"
FIELD_NAMES = ("a", "b", "c", "d", "e")
PLAIN = {"string": StringField, "boolean": BooleanField, "dict": DictField}

# ---- generated trees, as data: a list of class specs, each class holding only earlier ones ----

scalars = st.one_of(
    st.booleans(),
    st.integers(-1, 2),
    st.sampled_from([0.0, -0.0, 1.0, 1.5, math.inf, math.nan]),
    st.sampled_from(["", "x", "y"]),
)
hashable = st.one_of(st.booleans(), st.integers(0, 2), st.sampled_from([0.0, -0.0, "x", "y"]))
values = st.recursive(
    st.one_of(scalars, st.none()),
    lambda children: st.one_of(
        st.lists(children, max_size=3),
        st.lists(children, max_size=3).map(tuple),
        st.sets(hashable, max_size=3),
        st.frozensets(hashable, max_size=3),
        st.dictionaries(st.sampled_from(["k", "m", "$t"]), children, max_size=2),
        st.dictionaries(st.integers(0, 2), children, max_size=2),
    ),
    max_leaves=6,
)
choices = st.one_of(
    st.lists(hashable, max_size=3),
    st.lists(hashable, max_size=3).map(tuple),
    st.sets(hashable, max_size=3),
    st.frozensets(hashable, max_size=3),
)
# List settings given as lists or tuples (the engine stores both as lists), and a dictionary
# setting whose keys are not all texts.
names = st.lists(st.sampled_from(FIELD_NAMES), max_size=2)
list_settings = st.one_of(st.none(), names, names.map(tuple))
mappings = st.one_of(st.none(), st.dictionaries(st.sampled_from([0, 1, "k", "$t"]), st.one_of(names, names.map(tuple)),
                                                max_size=2))
PARAMS = {"required": st.one_of(st.booleans(), st.integers(0, 1)), "default": values, "choices": choices,
          "size": values}


@st.composite
def parameters(draw):
    keys = draw(st.lists(st.sampled_from(sorted(PARAMS)), unique=True, max_size=3))
    return {key: draw(PARAMS[key]) for key in keys}


@st.composite
def field_specs(draw, name, earlier):
    kinds = ["string", "boolean", "dict", "list"] + (["embedded", "list_embedded"] if earlier else [])
    kind = draw(st.sampled_from(kinds))
    held = draw(st.integers(0, earlier - 1)) if kind.endswith("embedded") else None
    item = draw(parameters()) if kind.startswith("list") else None
    return {"name": name, "kind": kind, "params": draw(parameters()), "item": item, "held": held}


@st.composite
def class_specs(draw, index):
    names = draw(st.lists(st.sampled_from(FIELD_NAMES), unique=True, max_size=3))
    return {
        "stored": draw(st.booleans()),
        "domain": draw(st.sampled_from([None, None, "other"])),
        "description": draw(st.one_of(st.none(), st.sampled_from(["", "An order"]))),
        "collection": draw(st.one_of(st.none(), st.sampled_from(["orders", "lines"]))),
        "keys": draw(list_settings),
        "cluster": draw(list_settings),
        "partition": draw(mappings),
        "fields": [draw(field_specs(name, index)) for name in names],
    }


@st.composite
def trees(draw):
    return [draw(class_specs(index)) for index in range(draw(st.integers(1, 4)))]


def build(tree):
    """The document classes of a tree spec; the root is the last."""
    classes = []
    for index, spec in enumerate(tree):
        name = f"C{index}"
        namespace = {"__module__": "generated_app", "__qualname__": name}
        if spec["domain"] is not None:
            namespace["_domain_name"] = spec["domain"]
        if spec["description"] is not None:
            namespace["_description"] = spec["description"]
        if spec["stored"] and spec["collection"] is not None:
            namespace["_meta"] = {"collection_name": spec["collection"]}
        for setting, attribute in CLASS_SETTINGS.items():
            if spec[setting] is not None:
                namespace[attribute] = spec[setting]
        for field in spec["fields"]:
            namespace[field["name"]] = _field(field, classes)
        classes.append(MetaDocument(name, (Document if spec["stored"] else EmbeddedDocument,), namespace))
    return classes[-1]


CLASS_SETTINGS = {"keys": "_key_fields", "cluster": "_cluster_fields", "partition": "_partition_info"}


def _field(spec, classes):
    kind, params = spec["kind"], spec["params"]
    if kind in PLAIN:
        return PLAIN[kind](**params)
    if kind == "embedded":
        return EmbeddedDocumentField(document_type=classes[spec["held"]], **params)
    item = (EmbeddedDocumentField(document_type=classes[spec["held"]], **spec["item"])
            if kind == "list_embedded" else StringField(**spec["item"]))
    return ListField(item, **params)


def root_key(tree):
    """The key the root of a tree spec is stored under: its own domain, else the one given."""
    return tree[-1]["domain"] or DOMAIN, f"C{len(tree) - 1}"


# ---- edits ----


def twin(value):
    """A value Python's `==` holds equal to `value` whose canonical form may differ."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, float) and value == 0:
        return -value
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return int(value)
    if isinstance(value, (list, tuple)):
        return type(value)(twin(item) for item in value)
    if isinstance(value, (set, frozenset)):
        return type(value)(twin(item) for item in value)
    if isinstance(value, dict):
        return {key: twin(item) for key, item in value.items()}
    return value


def container_twin(value):
    """The same items in the other container of their kind."""
    swaps = {list: tuple, tuple: list, set: frozenset, frozenset: set}
    return swaps[type(value)](value) if type(value) in swaps else value


@st.composite
def edited(draw, tree):
    """A copy of `tree` with one edit, and the edit's name."""
    tree = copy.deepcopy(tree)
    kinds = ["none", "add", "setting", "kind", "domain"]
    with_fields = [spec for spec in tree if spec["fields"]]
    if with_fields:
        kinds += ["twin", "container", "value", "drop", "remove", "move"]
    holders = [f for spec in tree for f in spec["fields"] if f["held"] is not None]
    if holders:
        kinds.append("held")
    kind = draw(st.sampled_from(kinds))
    if kind in ("twin", "container", "value", "drop", "remove", "move"):
        spec = draw(st.sampled_from(with_fields))
        field = draw(st.sampled_from(spec["fields"]))
        params = field["item"] if field["item"] is not None and draw(st.booleans()) else field["params"]
        key = draw(st.sampled_from(sorted(params) or ["size"]))
        if kind == "twin":
            params[key] = twin(params.get(key, 1))
        elif kind == "container":
            params[key] = container_twin(params.get(key, [1]))
        elif kind == "value":
            params[key] = draw(PARAMS[key])
        elif kind == "drop":
            params.pop(key, None)
        elif kind == "remove":
            spec["fields"].remove(field)
        else:
            spec["fields"] = draw(st.permutations(spec["fields"]))
    elif kind == "add":
        spec = draw(st.sampled_from(tree))
        free = [name for name in FIELD_NAMES if name not in {f["name"] for f in spec["fields"]}]
        if free:
            spec["fields"].append(draw(field_specs(free[0], tree.index(spec))))
    elif kind == "setting":
        spec = draw(st.sampled_from(tree))
        setting = draw(st.sampled_from(["description", "collection", "keys", "cluster", "partition"]))
        if setting in ("keys", "cluster"):
            spec[setting] = draw(st.one_of(st.just(container_twin(spec[setting])), list_settings))
        elif setting == "partition":
            spec[setting] = draw(mappings)
        else:
            spec[setting] = draw(st.sampled_from([None, "", "An order", "orders", "lines"]))
    elif kind == "domain":
        spec = draw(st.sampled_from(tree))
        spec["domain"] = None if spec["domain"] else "other"
    elif kind == "kind":
        spec = draw(st.sampled_from(tree))
        spec["stored"] = not spec["stored"]
    elif kind == "held":
        field = draw(st.sampled_from(holders))
        holder = next(index for index, spec in enumerate(tree) if any(f is field for f in spec["fields"]))
        field["held"] = draw(st.integers(0, holder - 1))
    return tree, kind


# ---- the catalogue ----

_files = itertools.count()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("verdicts")


def stored_catalogue(folder, root):
    """A new catalogue file holding the tree of `root`."""
    path = str(folder / f"catalogue-{next(_files)}.db")
    writer = type(DataModel)("DataModel", (DataModel,), {"__module__": __name__, "_engine": SqliteEngine.at(path)})
    writer.upsert_models(root, None, DOMAIN)
    return open_catalogue(path)


@SETTINGS
@given(st.data())
def test_check_is_in_sync_exactly_when_the_fingerprints_are_equal(folder, data):
    tree = data.draw(trees())
    changed, edit = data.draw(edited(tree))
    catalogue = stored_catalogue(folder, build(tree))
    tampered = data.draw(st.booleans()) and tamper_some_field(catalogue, root_key(tree), data)
    live_root = build(changed)
    # A root moved to another domain has no stored record: a first check of a new tree.
    report = check(live_root, catalogue, DOMAIN, new=True)
    assert report.in_sync == (report.live_fingerprint == report.stored_fingerprint), report.changes
    if edit == "none" and not tampered:
        assert report.in_sync
    records = StoredRecords(catalogue)
    for model in live_tree(live_root, DOMAIN):
        stored = records.get(*model.key)
        if stored is not None:
            rows = [change for change in report.changes if change.model == model.name]
            assert (not rows) == (model.fingerprint == stored.fingerprint), (model.name, rows)


# ---- tampered stored records, and verify ----

# Each tampering replaces the stored parameters of one field. Parameters the rebuild drops
# (None values are not captured) come back different; the others rebuild as stored, or not at all.
TAMPERINGS = {
    "twin": lambda params: {key: twin(value) for key, value in params.items()},
    "container": lambda params: {key: container_twin(value) for key, value in params.items()},
    "dropped": lambda params: {**params, "size": None},
    "undecodable": lambda params: b"\x80\x04not a pickle",
    "forbidden": lambda params: pickle.dumps({**params, "hook": math.floor}),
}


def tamper(catalogue, key, field_name, how):
    domain, name = key
    record = catalogue.record_class.load(domain_name=domain, model_name=name)
    item = next(f for f in record.field_list if f.field_name == field_name)
    params = pickle.loads(item.field_params)  # written by this test's own dump just before
    replaced = TAMPERINGS[how](params)
    item.field_params = replaced if isinstance(replaced, bytes) else pickle.dumps(replaced)
    record.save()


def tamper_some_field(catalogue, root, data):
    """Tampers with one field of the stored tree of `root` (a key), if it has one; True when it did."""
    reached = StoredRecords(catalogue).tree(*root).models
    candidates = [(model.key, field.name) for model in reached for field in model.fields]
    if not candidates:
        return False
    model, field = data.draw(st.sampled_from(candidates))
    tamper(catalogue, model, field, data.draw(st.sampled_from(sorted(TAMPERINGS))))
    return True


def rebuilt_fingerprint(catalogue, models):
    """The fingerprint of the tree rebuilt from its stored records alone, or None when it does not rebuild.

    Through a subclass of the catalogue class with a class library of its own: the classes'
    module does not exist, so each comes from its stored record.
    """
    record_class = catalogue.record_class
    rebuilder = type(record_class)(record_class.__name__, (record_class,),
                                   {"__module__": __name__, "_model_library": {}})
    dumped = {}
    try:
        for model in models:
            cls = rebuilder.get_class(model.domain, model.name)
            cls.__module__ = model.module
            rebuilder.dump_models(cls, dumped, model.domain)
    except Exception:
        return None
    return tree_fingerprint([describe_record(dumped[model.name]) for model in models])


@SETTINGS
@given(st.data())
def test_verify_passes_exactly_when_the_rebuilt_tree_fingerprints_as_stored(folder, data):
    tree = data.draw(trees())
    catalogue = stored_catalogue(folder, build(tree))
    root = root_key(tree)
    if data.draw(st.booleans()):
        tamper_some_field(catalogue, root, data)
    report = verify(catalogue, *root)
    stored = StoredRecords(catalogue).tree(*root).models
    assert report.ok == (rebuilt_fingerprint(catalogue, stored) == tree_fingerprint(stored)), report.as_json()
