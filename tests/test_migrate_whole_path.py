"""The whole path of a migration, as a property: for generated pairs of versions and documents valid
under the older one, the planned run leaves nothing that the data check of the newer finds, a
second run changes nothing, and revert gives back every document exactly, which the data check of
the older then finds nothing in.

The versions are three classes, an Order holding Parts (in a list and in a field) that hold Subs
(in a list and in a field); each field of the older version is kept, removed, renamed (--rename),
made required (with a default or a --set value), its choices narrowed (--map) or its class
changed where a standard conversion is lossless; fields are added required (with a default or a
--set value); the Order may change its key fields and its collection. The plan goes through its
file, as the command line reads it; the run keeps the previous states and goes in small batches.
"""
import importlib
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from orna_engine import RamEngine, SqliteEngine
from orna_models.catalogue.formats.plan_file import read_plan
from orna_models.catalogue.operations.check import check
from orna_models.catalogue.operations.migrate import plan_migration
from orna_models.catalogue.operations.migrate_run import revert_migration, run_migration
from orna_models.catalogue.operations.migrate_verify import verify_migration
from orna_models.catalogue.store.access import Catalogue, record_class
from orna_models.catalogue.store.open import open_catalogue
from sample_apps import NUMBER_FIELDS

MODULE = "whole_path_app"
APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BaseField, StringField

""" + NUMBER_FIELDS + """

class Sub(EmbeddedDocument):
{sub}


class Part(EmbeddedDocument):
    sub = EmbeddedDocumentField(document_type=Sub)
    subs = ListField(EmbeddedDocumentField(document_type=Sub))
{part}


class Order(Document):
    _key_fields = {key!r}
    _meta = {meta!r}
    number = StringField(required=True)
    tag = StringField()
    parts = ListField(EmbeddedDocumentField(document_type=Part))
    part = EmbeddedDocumentField(document_type=Part)
{order}
"""
CLASSES = ("Sub", "Part", "Order")
CHOICES = ["a", "b", "c"]
OLD = {"text": "StringField()", "number": "NumberField()", "choice": f"StringField(choices={CHOICES!r})",
       "list": "ListField(StringField())", "choice list": f"ListField(StringField(choices={CHOICES!r}))"}
# kind -> edit -> (the new declaration, or None for removed; the values a document of the older holds)
EDITS = {
    "text": {
        "keep": ("StringField()", ["a", "", "12", "é\u2028"]),
        "remove": (None, ["a", "12"]),
        "rename": ("StringField()", ["a", "b"]),
        "required with a default": ('StringField(required=True, default="d")', ["a", ""]),
        "required, set": ("StringField(required=True)", ["a"]),
        "to number": ("NumberField()", ["12", "-3", "0.5", "1e3"]),
        "to list": ("ListField(StringField())", ["a", "b"]),
    },
    "number": {
        "keep": ("NumberField()", [0, 3, 2.5, 1.0, 2 ** 70, -0.0]),
        "remove": (None, [1, -2, 0.5]),
        "rename": ("NumberField()", [1, 4]),
        "required with a default": ("NumberField(required=True, default=0)", [1, 2.5]),
        "required, set": ("NumberField(required=True)", [5]),
        "to float": ("FloatField()", [0, -5, 7, 1.5]),
    },
    "choice": {
        "keep": (f"StringField(choices={CHOICES!r})", CHOICES),
        "remove": (None, CHOICES),
        "narrowed to one": ('StringField(choices=["a"])', CHOICES),
        "narrowed to two": ('StringField(choices=["a", "b"])', CHOICES),
    },
    "list": {
        "keep": ("ListField(StringField())", [[], ["a"], ["a", None]]),
        "remove": (None, [["a", "b"]]),
        "rename": ("ListField(StringField())", [["a"], []]),
        "items to number": ("ListField(NumberField())", [["1", "2.5"], [], ["-7", None]]),
    },
    "choice list": {
        "keep": (f"ListField(StringField(choices={CHOICES!r}))", [["a", "c"]]),
        "items narrowed": ('ListField(StringField(choices=["a"]))', [["a", "b"], ["c"], [], ["b", None]]),
    },
}
MAPS = {"narrowed to one": [("b", "a"), ("c", "a")], "narrowed to two": [("c", "b")],
        "items narrowed": [("b", "a"), ("c", "a")]}
SETS = {"text": "s", "number": 7}
ADDED = {"none": None, "required with a default": 'StringField(required=True, default="x")',
         "required, set": "NumberField(required=True)"}

_FIELDS = st.lists(st.tuples(st.sampled_from(["f", "g", "h"]), st.sampled_from(sorted(OLD))),
                   max_size=3, unique_by=lambda pair: pair[0])


@st.composite
def versions(draw):
    """{class: [(field, kind, edit)]}, {class: added}, the field the Order's key takes besides its
    number (or None), and whether its collection changes."""
    fields, added = {}, {}
    for name in CLASSES:
        fields[name] = [(field, kind, draw(st.sampled_from(sorted(EDITS[kind])))) for field, kind in draw(_FIELDS)]
        added[name] = draw(st.sampled_from(sorted(ADDED)))
    # A key field of a list would give the plan's refusal of a None item its NumberField cannot read.
    kept = [f"{field}_r" if edit == "rename" else field for field, kind, edit in fields["Order"]
            if EDITS[kind][edit][0] is not None and "list" not in kind]
    keyed = draw(st.sampled_from([None, "tag", *kept, *(["e"] if ADDED[added["Order"]] else [])]))
    return fields, added, keyed, draw(st.booleans())


def declarations(fields, added, side):
    """The body of each class of one side ("old" or "new"), and the flags the plan takes."""
    bodies, flags = {}, {"renames": {}, "sets": {}, "maps": {}}
    for name in CLASSES:
        lines = []
        for field, kind, edit in fields[name]:
            new, _ = EDITS[kind][edit]
            if side == "old":
                lines.append(f"{field} = {OLD[kind]}")
                continue
            if new is None:
                continue
            lines.append(f"{field}_r = {new}" if edit == "rename" else f"{field} = {new}")
            if edit == "rename":
                flags["renames"][f"{name}.{field}"] = f"{field}_r"
            elif edit == "required, set":
                flags["sets"][f"{name}.{field}"] = SETS[kind]
            elif edit in MAPS:
                flags["maps"][f"{name}.{field}"] = MAPS[edit]
        if side == "new" and ADDED[added[name]] is not None:
            lines.append(f"e = {ADDED[added[name]]}")
            if added[name] == "required, set":
                flags["sets"][f"{name}.e"] = 9
        bodies[name] = "\n".join(f"    {line}" for line in lines) or "    pass"
    return bodies, flags


@st.composite
def stored(draw, fields):
    """Documents valid under the older version: each field missing, None or one of its values."""

    def instance(name, depth):
        found = {}
        for field, kind, edit in fields[name]:
            choice = draw(st.sampled_from(["missing", "none", "value"]))
            if choice != "missing":
                found[field] = None if choice == "none" else draw(st.sampled_from(EDITS[kind][edit][1]))
        if depth:
            inner = CLASSES[CLASSES.index(name) - 1]
            found.update(instance_fields(inner, depth - 1))
        return found

    def instance_fields(inner, depth):
        field = "sub" if inner == "Sub" else "part"
        held = draw(st.sampled_from(["missing", "none", "one"]))
        values = {} if held == "missing" else {field: None if held == "none" else instance(inner, depth)}
        listed = draw(st.integers(-1, 2))
        if listed >= 0:
            values[field + "s"] = [instance(inner, depth) if draw(st.integers(0, 4)) else None
                                   for _ in range(listed)]
        return values

    documents = []
    for number in range(draw(st.integers(1, 5))):
        document = {"number": str(number), **instance("Order", 2)}
        if draw(st.booleans()):
            document["tag"] = draw(st.sampled_from(["t", "u", None]))
        documents.append(document)
    return documents


def module(folder, name, bodies, key, meta):
    (folder / name).mkdir()
    (folder / name / f"{MODULE}.py").write_text(APP.format(
        sub=bodies["Sub"], part=bodies["Part"], order=bodies["Order"], key=key, meta=meta))
    sys.path.insert(0, str(folder / name))
    try:
        sys.modules.pop(MODULE, None)
        return importlib.import_module(MODULE).Order
    finally:
        sys.path.remove(str(folder / name))


def exact(value):
    """A value with the type of every part of it spelled out: 1 and 1.0 and True differ."""
    if isinstance(value, dict):
        return ("dict", sorted((key, exact(item)) for key, item in value.items()))
    if isinstance(value, list):
        return ("list", [exact(item) for item in value])
    return (type(value).__name__, value)


def documents_of(engine):
    """{(collection, identifier): the exact document} of the application's collections."""
    return {(collection, document["_id"]): exact(document) for collection in engine.collections()
            if collection in ("Order", "Orders") for document in engine.scan_by_id(collection)}


def offending(cls, catalogue, engine):
    found = check(cls, catalogue, "prop", data=engine)
    return {found.changes[index].rule: finding.examples for index, finding in found.data.items()
            if finding.offending}


def whole_path(folder, engine, drawn, documents, batch):
    fields, added, keyed, move = drawn
    old_bodies, _ = declarations(fields, added, "old")
    new_bodies, flags = declarations(fields, added, "new")
    old = module(folder, "old", old_bodies, ["number"], {})
    catalogue = Catalogue("the catalogue", record_class(RamEngine, "catalogue"), "catalogue")
    catalogue.record_class.upsert_models(old, None, "prop")
    with engine.transaction():
        engine.save_many("Order", [(repr((document["number"],)), document) for document in documents])
    before = documents_of(engine)
    assert offending(old, catalogue, engine) == {}
    new = module(folder, "new", new_bodies, ["number", keyed] if keyed else ["number"],
                 {"collection_name": "Orders"} if move else {})
    report = plan_migration(new, catalogue, "prop", data=engine, target=f"{MODULE}:Order", **flags)
    assert report.needed == [], report.needed
    (folder / "plan.json").write_text(report.text)
    plan = read_plan(str(folder / "plan.json"))
    allow = [f"{MODULE}:Order"] if keyed else []

    first = run_migration(plan, catalogue, engine, batch=batch, keep_before=True, allow=allow)
    assert first.complete and first.failures == [], first.failures
    assert offending(new, catalogue, engine) == {}
    verified = verify_migration(plan, new, catalogue, engine, allow=allow)
    assert verified.safe and verified.recorded and verified.left == []
    migrated = documents_of(engine)
    second = run_migration(plan, catalogue, engine, keep_before=True, allow=allow)
    assert second.complete and second.run.changed == 0 and documents_of(engine) == migrated

    reverted = revert_migration(first.run.id, engine)
    assert reverted.conflicts == [] and reverted.run.state == "reverted"
    assert reverted.restored == first.run.changed
    assert documents_of(engine) == before
    # The older version's data check, against a catalogue that holds the newer: nothing to find.
    catalogue.record_class.upsert_models(new, None, "prop")
    assert offending(old, catalogue, engine) == {}


def drawn(data):
    found = data.draw(versions(), label="versions")
    return found, data.draw(stored(found[0]), label="documents"), data.draw(st.integers(1, 3), label="batch")


SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    """One SQLite file for every example, emptied before each: a file each would hold a descriptor each."""
    return SqliteEngine.at(str(tmp_path_factory.mktemp("file") / "data.db"))


@settings(max_examples=300, **SETTINGS)
@given(data=st.data())
def test_the_whole_path_in_memory(tmp_path_factory, data):
    emptied(tmp_path_factory.mktemp("memory"), RamEngine, *drawn(data))


@settings(max_examples=40, **SETTINGS)
@given(data=st.data())
def test_the_whole_path_on_a_file(tmp_path_factory, data_file, data):
    emptied(tmp_path_factory.mktemp("file"), data_file, *drawn(data))


def emptied(folder, engine, *drawn_values):
    """The whole path on the store `engine`, the catalogue in memory, both empty before and after."""
    RamEngine.clear()
    engine.clear()
    try:
        whole_path(folder, engine, *drawn_values)
    finally:
        RamEngine.clear()
        engine.clear()


NONE = {name: "none" for name in CLASSES}
# What the property found, each pinned: (versions, documents).
FOUND = {
    "new key fields, and an embedded field holding None that its class does not read": (
        ({"Sub": [("g", "number", "keep")], "Part": [], "Order": []}, NONE, "tag", False),
        [{"number": "0", "part": {"subs": [{"g": None}]}}]),
}


@pytest.mark.parametrize("case", FOUND)
def test_what_the_property_found(tmp_path, case):
    drawn_versions, documents = FOUND[case]
    emptied(tmp_path, RamEngine, drawn_versions, documents, 1)


def test_a_plan_refuses_documents_the_new_key_fields_give_no_identifier(tmp_path):
    """The run would leave them; the plan names the first, as it names two documents given one identifier."""
    fields = {"Sub": [], "Part": [], "Order": [("f", "list", "items to number")]}
    old = module(tmp_path, "old", declarations(fields, NONE, "old")[0], ["number"], {})
    catalogue = open_catalogue(str(tmp_path / "catalogue.db"), create=True)
    catalogue.record_class.upsert_models(old, None, "prop")
    engine = SqliteEngine.at(str(tmp_path / "data.db"))
    engine.save("Order", "('0',)", {"number": "0", "f": ["-7", None]})
    new = module(tmp_path, "new", declarations(fields, NONE, "new")[0], ["number", "f"], {})
    report = plan_migration(new, catalogue, "prop", data=engine)
    assert report.plan is None and report.needed == [
        "Order: the new key fields give 1 document in Order no identifier (first \"('0',)\": whole_path_app:Order"
        " raised TypeError: 'not a number'): no flag carries this; change the documents or the key"]
