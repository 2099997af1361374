"""`migrate plan`: each kind of change planned at every path where its model is stored, and counted on
stores the test fills, on the file and on the server; each change that needs a flag refused naming
it; the plan stable byte for byte and read back as hostile input; and, for generated versions and
documents, the planned operations leave nothing that the data check of the newer version finds."""
import importlib
import json
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from conftest import run_orna
from orna_engine import PostgresEngine, RamEngine, SqliteEngine
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.formats.plan_file import allowed_code, plan_text, read_plan
from orna_models.catalogue.gate.migration_ops import apply_operations
from orna_models.catalogue.operations.check import check
from orna_models.catalogue.operations.migrate import plan_migration
from orna_models.catalogue.store.migration_engine import migration_refusal
from orna_models.catalogue.store.open import open_catalogue
from sample_apps import NUMBER_FIELDS

APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BaseField, DictField, StringField


class NumberField(BaseField):
    def from_storage(self, value):
        if type(value) not in (int, float):
            raise TypeError(f"not a number: {{value!r}}")
        return value


class FloatField(BaseField):
    def from_storage(self, value):
        if type(value) is not float:
            raise TypeError(f"not a float: {{value!r}}")
        return value


class Address(EmbeddedDocument):
    city = StringField()
    zip = {zip}


class Item(EmbeddedDocument):
    sku = StringField()
    size = StringField(choices={sizes!r})
    qty = {qty}
    origin = EmbeddedDocumentField(document_type=Address)


class Customer(EmbeddedDocument):
    name = StringField()
    address = EmbeddedDocumentField(document_type=Address)


class Order(Document):
    _key_fields = {key!r}
    _meta = {meta!r}
    number = StringField(required=True)
    status = StringField(choices={statuses!r})
    customer = EmbeddedDocumentField(document_type=Customer)
    items = ListField(EmbeddedDocumentField(document_type=Item))
    total = {total}
    {note}
    {extra}
"""
BASE = {"zip": "StringField()", "sizes": ["S", "M", "L"], "qty": "StringField()", "key": ["number"], "meta": {},
        "statuses": ["new", "paid", "sent"], "total": "NumberField()", "note": "note = StringField()", "extra": ""}
ORDERS = 2000
HOOKS = '''
def channel(value, document):
    return "shop" if int(document["number"]) % 2 else "web"


def qty(value, document):
    return value if isinstance(value, int) else len(value)
'''


def order(i):
    """Order i, valid under the first version; a few of them hold what each change below takes."""
    return {
        "number": str(i),
        "status": "sent" if i % 100 == 7 else "new",
        "customer": {"name": "n", "address": {"city": "c", **({} if i % 50 == 12 else {"zip": "z"})}},
        "items": [{"sku": "a", "size": "S", "qty": str(i % 9), "origin": {"city": "o", "zip": None if i == 5 else "z"}},
                  {"sku": "b", "size": "L" if i % 400 == 42 else "M", "qty": "1", "origin": None}],
        "total": i,
        "note": "hello" if i < 3 else None,
    }


def app(folder, name, values):
    """The module `shop` of the version `values` make, in the folder `folder/name`; its Order."""
    (folder / name).mkdir(exist_ok=True)
    (folder / name / "shop.py").write_text(textwrap.dedent(APP.format(**{**BASE, **values})))
    (folder / name / "shop_hooks.py").write_text(HOOKS)
    sys.path.insert(0, str(folder / name))
    try:
        for module in ("shop", "shop_hooks"):
            sys.modules.pop(module, None)
        importlib.import_module("shop_hooks")
        return importlib.import_module("shop").Order
    finally:
        sys.path.remove(str(folder / name))


def fill(engine, count=ORDERS):
    with engine.transaction():
        engine.save_many("Order", [(repr((str(i),)), order(i)) for i in range(count)])


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = tmp_path_factory.mktemp("migrate")
    catalogue = folder / "catalogue.db"
    open_catalogue(str(catalogue), create=True).record_class.upsert_models(app(folder, "v1", BASE), None, "sales")
    data = SqliteEngine.at(str(folder / "orders.db"))
    fill(data)
    return folder, catalogue, {"file": (str(folder / "orders.db"), data)}


@pytest.fixture(scope="module", params=["file", "server"])
def store(request, stores):
    folder, catalogue, engines = stores
    if request.param == "server":
        engine = PostgresEngine.at(request.getfixturevalue("postgres_dsn"))
        engine.clear()
        fill(engine)
        return folder, catalogue, ("server", engine)
    return folder, catalogue, engines["file"]


def ids(numbers):
    return [repr((str(i),)) for i in numbers]


ALL = ids(sorted(range(ORDERS), key=lambda i: repr((str(i),))))
FIRST_SENT = ids(sorted((i for i in range(ORDERS) if i % 100 == 7), key=lambda i: repr((str(i),))))

# edit of the class, flags: the operations planned (kind, model, field, path), each one's count and first ids.
CASES = {
    "nested field now required, with a default": (
        {"zip": 'StringField(required=True, default="00000")'}, {},
        [("fill", "Address", "zip", "customer.address", 40, None),
         ("fill", "Address", "zip", "items[].origin", 1, ids([5]))]),
    "new required field, set": (
        {"extra": "channel = StringField(required=True)"}, {"sets": {"Order.channel": "web"}},
        [("fill", "Order", "channel", "", ORDERS, ALL[:5])]),
    "new required field, by a hook": (
        {"extra": "channel = StringField(required=True)"}, {"hooks": {"Order.channel": "shop_hooks:channel"}},
        [("fill", "Order", "channel", "", ORDERS, ALL[:5])]),
    "rename confirmed": (
        {"note": "remark = StringField()"}, {"renames": {"Order.note": "remark"}},
        [("rename", "Order", "note", "", ORDERS, None)]),
    "choices narrowed, mapped": (
        {"statuses": ["new", "paid"]}, {"maps": {"Order.status": [("sent", "paid")]}},
        [("map", "Order", "status", "", 20, FIRST_SENT[:5])]),
    "choices of an embedded class in a list, mapped": (
        {"sizes": ["S", "M"]}, {"maps": {"Item.size": [("L", "M")]}},
        [("map", "Item", "size", "items[]", 5, None)]),
    "field removed": ({"note": ""}, {}, [("drop", "Order", "note", "", ORDERS, None)]),
    "a text of a number to a number, in a list": (
        {"qty": "NumberField()"}, {}, [("convert", "Item", "qty", "items[]", ORDERS, None)]),
    "an integer to a float": ({"total": "FloatField()"}, {}, [("convert", "Order", "total", "", ORDERS, None)]),
    "one value to a list of it": (
        {"note": "note = ListField(StringField())"}, {}, [("convert", "Order", "note", "", 3, ids([0, 1, 2]))]),
    "class changed, by a hook": (
        {"qty": "NumberField()"}, {"hooks": {"Item.qty": "shop_hooks:qty"}},
        [("convert", "Item", "qty", "items[]", ORDERS, None)]),
    "key fields changed": (
        {"key": ["number", "status"]}, {}, [("rekey", "Order", None, "", ORDERS, None)]),
    "collection changed": (
        {"meta": {"collection_name": "Orders"}}, {}, [("move", "Order", None, "", ORDERS, ALL[:5])]),
}


def where(operation):
    return ".".join(name + ("[]" if is_list else "") for name, is_list in operation["path"])


def planned(folder, catalogue, name, values, flags, data=None):
    cls = app(folder, name, values)
    return cls, plan_migration(cls, open_catalogue(str(catalogue)), "sales", data=data, **flags)


@pytest.mark.parametrize("case", CASES)
def test_each_kind_of_change_is_planned_and_counted_at_every_path(store, case):
    folder, catalogue, data = store
    values, flags, expected = CASES[case]
    cls, report = planned(folder, catalogue, f"v-{case}", values, flags, data)
    assert report.needed == []
    (entry,) = report.plan["collections"]
    assert entry["collection"] == "Order" and entry["scanned"] == ORDERS
    found = [(op["kind"], op["model"], op["field"], where(op), op["data"]["documents"]) for op in entry["operations"]]
    assert found == [row[:5] for row in expected]
    for operation, row in zip(entry["operations"], expected):
        assert operation["data"]["failing"] == 0
        if row[5] is not None:
            assert operation["data"]["first"] == row[5]
    # The same plan again, byte for byte; and without the documents, the same operations.
    assert planned(folder, catalogue, f"v-{case}", values, flags, data)[1].text == report.text
    bare = planned(folder, catalogue, f"v-{case}", values, flags)[1].plan
    assert [{k: v for k, v in op.items() if k != "data"} for op in entry["operations"]] == \
           bare["collections"][0]["operations"]


# edit, flags: the flag (or the refusal) the message names
NEEDS_A_FLAG = {
    "new required field": ({"extra": "channel = StringField(required=True)"}, {},
                           "give --set Order.channel=JSON or --hook Order.channel=MODULE:FUNCTION"),
    "nested field now required": ({"zip": "StringField(required=True)"}, {}, "give --set Address.zip=JSON"),
    "choices narrowed": ({"statuses": ["new", "paid"]}, {}, 'give --map Order.status:"sent"=JSON'),
    "mapped outside the choices": ({"statuses": ["new", "paid"]}, {"maps": {"Order.status": [("sent", "gone")]}},
                                   '"gone" is not among the new choices'),
    "class changed to one no conversion reaches": ({"qty": "DictField()"}, {},
                                                   "give --hook Item.qty=MODULE:FUNCTION"),
    "rename of fields that differ otherwise": ({"note": "remark = StringField(required=True)"},
                                               {"renames": {"Order.note": "remark"}},
                                               "no removed field note and added field remark that differ only"),
    "a flag no change takes": ({}, {"sets": {"Order.number": "1"}}, "--set Order.number: no change of the plan"),
}


@pytest.mark.parametrize("case", NEEDS_A_FLAG)
def test_a_change_that_needs_a_flag_is_refused_naming_it(stores, case):
    folder, catalogue, _ = stores
    values, flags, message = NEEDS_A_FLAG[case]
    _, report = planned(folder, catalogue, f"n-{case}", values, flags)
    assert report.plan is None and any(message in line for line in report.needed), report.needed


def test_the_stored_documents_refuse_what_the_operations_cannot_take(tmp_path, stores):
    """Values no conversion takes, and documents that would share an identifier, are named."""
    folder, catalogue, _ = stores
    data = SqliteEngine.at(str(tmp_path / "odd.db"))
    fill(data, 30)
    data.save("Order", "odd", {**order(3), "items": [{"sku": "x", "qty": "many"}]})
    _, report = planned(folder, catalogue, "odd-qty", {"qty": "NumberField()"}, {}, data)
    assert report.plan is None
    assert report.needed == ["Item.qty: 1 document in Order hold values the convert cannot take (first 'odd':"
                             " items[0].qty holds the text 'many', which is no number): give --hook"
                             " Item.qty=MODULE:FUNCTION"]
    _, report = planned(folder, catalogue, "odd-key", {"key": ["status"]}, {}, data)
    (line,) = report.needed
    assert line.startswith("Order: the new key fields give 29 documents in Order the identifier of an earlier one"
                           " (\"('0',)\" and \"('1',)\" as \"('new',)\"")


def test_the_command_writes_the_plan_names_suggestions_and_refuses_in_one_line_each(stores, tmp_path):
    folder, catalogue, (label, _) = stores[0], stores[1], stores[2]["file"]
    app(folder, "cli", {"note": "remark = StringField()", "extra": "channel = StringField(required=True)"})
    common = ["migrate", "plan", "shop:Order", "--catalogue", str(catalogue), "--domain", "sales", "--data", label]
    refused = run_orna(*common, "-o", str(tmp_path / "plan.json"), cwd=folder / "cli")
    assert refused.returncode == 2 and not (tmp_path / "plan.json").exists()
    assert refused.stderr.splitlines() == [
        "error: Order.channel is new and required without a default: give --set Order.channel=JSON or --hook"
        " Order.channel=MODULE:FUNCTION"]
    made = run_orna(*common, "--set", 'Order.channel="web"', "-o", str(tmp_path / "plan.json"), cwd=folder / "cli")
    assert made.returncode == 0, made.stderr
    assert "give --rename Order.note=remark to confirm it" in made.stdout
    text = (tmp_path / "plan.json").read_text()
    assert text == plan_text(json.loads(text)) and text.count("\n") == 1
    plan = read_plan(str(tmp_path / "plan.json"))
    assert [(model["name"], model["from"] is not None) for model in plan["models"]] == [
        ("Address", True), ("Customer", True), ("Item", True), ("Order", True)]
    assert plan["suggestions"] == [{"model": "Order", "old": "note", "new": "remark",
                                    "flag": "--rename Order.note=remark"}]
    as_json = run_orna(*common, "--set", 'Order.channel="web"', "--json", cwd=folder / "cli")
    assert json.loads(as_json.stdout)["plan"] == plan
    bad = run_orna(*common, "--set", "Order.channel=NaN", cwd=folder / "cli")
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1 and "not a JSON value" in bad.stderr
    helped = run_orna("migrate", "plan", "--help")
    assert "python -m orna_models migrate plan app.models:Order" in helped.stdout


def nested(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


def first_operation(**entries):
    def edit(plan):
        operation = plan["collections"][0]["operations"][0]
        operation.update(entries)
        operation.pop("value") if "hook" in entries else None

    return edit


# the file's text, or an edit of the plan and whether it is signed again (its content judged, not
# only its fingerprint): the message
HOSTILE_PLANS = {
    "not JSON": ("{", False, "is not a JSON file"),
    "another format": ('{"format": "orna-catalogue"}', False, "is not a migration plan"),
    "an operation of no kind": (first_operation(kind="exec"), True, r"\.collections\[0\]\.operations\[0\]"),
    "changed after it was made": (first_operation(value="shop"), False, "the plan was changed after it was made"),
    "a hook the naming policy refuses": (first_operation(hook="os:system"), True,
                                         "names os:system, which is refused"),
    "a value that is no stored value": (first_operation(value={"$object": ["os.system"]}), True, "is not valid"),
    "nesting beyond the limit": (first_operation(value=nested(200)), True, "nests deeper"),
}


@pytest.mark.parametrize("case", HOSTILE_PLANS)
def test_a_plan_is_read_back_as_hostile_input(stores, tmp_path, case):
    folder, catalogue, _ = stores
    edit, sign, message = HOSTILE_PLANS[case]
    _, report = planned(folder, catalogue, "hostile", {"extra": "channel = StringField(required=True)"},
                        {"sets": {"Order.channel": "web"}})
    path = tmp_path / "plan.json"
    if isinstance(edit, str):
        path.write_text(edit)
    else:
        plan = json.loads(report.text)
        edit(plan)
        path.write_text(plan_text(plan) if sign else json.dumps(plan))
    with pytest.raises(CatalogueError, match=message):
        read_plan(str(path))


def test_a_run_imports_only_the_code_its_own_command_line_names_again(stores):
    folder, catalogue, _ = stores
    _, report = planned(folder, catalogue, "code", {"qty": "NumberField()", "key": ["number", "status"]},
                        {"hooks": {"Item.qty": "shop_hooks:qty"}})
    with pytest.raises(CatalogueError, match="the plan runs shop_hooks:qty: give it again"):
        allowed_code(report.plan, {"shop:Order"})
    assert allowed_code(report.plan, {"shop_hooks:qty", "shop:Order"}) == ["shop_hooks:qty", "shop:Order"]


def test_engines_without_what_a_migration_needs_are_refused_in_one_line():
    class Plain:
        save = load = find = staticmethod(lambda *args: None)

    assert migration_refusal(Plain, "plain.db") == (
        "plain.db cannot be migrated: its engine Plain has no transaction, scan_by_id, load_ids, save_many, remove")
    assert migration_refusal(SqliteEngine, "x") is None and migration_refusal(RamEngine, "x") is None


# The property: generated versions and documents valid under the older one; the planned operations
# leave nothing that the data check of the newer finds.

FIELD_KINDS = {"text": "StringField()", "number": "NumberField()", "list": "ListField(StringField())",
               "float": "FloatField()"}
# The edits a field may undergo: kind -> [(edit, new declaration or None for removed)]
EDITS = {
    "text": [("keep", "StringField()"), ("remove", None), ("required", 'StringField(required=True, default="d")'),
             ("to number", "NumberField()"), ("to list", "ListField(StringField())"),
             ("choices", 'StringField(choices=["a"])')],
    "number": [("keep", "NumberField()"), ("remove", None), ("to float", "FloatField()"),
               ("required", "NumberField(required=True, default=0)")],
}
PROPERTY_APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import BaseField, DictField, StringField

""" + NUMBER_FIELDS + """

class Part(EmbeddedDocument):
{part}


class Order(Document):
    _key_fields = ["number"]
    number = StringField(required=True)
    parts = ListField(EmbeddedDocumentField(document_type=Part))
    part = EmbeddedDocumentField(document_type=Part)
{order}
"""

_FIELDS = st.lists(st.tuples(st.sampled_from(["a", "b", "c", "d"]), st.sampled_from(["text", "number"])),
                   min_size=1, max_size=4, unique_by=lambda pair: pair[0])


@st.composite
def versions(draw):
    """(old fields, new fields) of Part and Order: {name: declaration}, and the kinds of the old ones."""
    sides = []
    for _ in ("part", "order"):
        old = draw(_FIELDS)
        new = {}
        for name, kind in old:
            _, declaration = draw(st.sampled_from(EDITS[kind]))
            if declaration is not None:
                new[name] = declaration
        if draw(st.booleans()):
            new["e"] = 'StringField(required=True, default="x")'
        sides.append(({name: FIELD_KINDS[kind] for name, kind in old}, dict(old), new))
    return sides


def value_of(kind, draw):
    if kind == "text":
        return draw(st.one_of(st.none(), st.sampled_from(["a", "12", "-3", "0.5"])))
    return draw(st.one_of(st.none(), st.integers(-5, 5)))


@st.composite
def stored(draw, kinds):
    part_kinds, order_kinds = kinds

    def instance(field_kinds):
        return {name: value_of(kind, draw) for name, kind in field_kinds.items() if draw(st.booleans())}

    documents = []
    for number in range(draw(st.integers(1, 6))):
        documents.append({"number": str(number), **instance(order_kinds),
                          "part": instance(part_kinds) if draw(st.booleans()) else None,
                          "parts": [instance(part_kinds) for _ in range(draw(st.integers(0, 2)))]})
    return documents


def module(folder, name, part, order):
    def body(fields):
        return "\n".join(f"    {field} = {declaration}" for field, declaration in fields.items()) or "    pass"

    (folder / name).mkdir()
    (folder / name / "prop.py").write_text(PROPERTY_APP.format(part=body(part), order=body(order)))
    sys.path.insert(0, str(folder / name))
    try:
        sys.modules.pop("prop", None)
        return importlib.import_module("prop").Order
    finally:
        sys.path.remove(str(folder / name))


def run_plan(plan, engine, code):
    """The run at its simplest: every document of each collection through the operations, saved back."""
    for entry in plan["collections"]:
        target = next((op["to"] for op in entry["operations"] if op["kind"] == "move"), entry["collection"])
        for document in list(engine.scan_by_id(entry["collection"])):
            outcome = apply_operations(entry["operations"], document, code)
            assert outcome.failure is None, outcome.failure
            new = dict(outcome.document)
            new_id = new.pop("_id")
            if new_id != document["_id"] or target != entry["collection"]:
                engine.remove(entry["collection"], document["_id"])
            engine.save(target, new_id, new)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(data=st.data())
def test_the_planned_operations_leave_nothing_the_data_check_of_the_newer_version_finds(tmp_path_factory, data):
    folder = tmp_path_factory.mktemp("property")
    (part_old, part_kinds, part_new), (order_old, order_kinds, order_new) = data.draw(versions())
    documents = data.draw(stored((part_kinds, order_kinds)))
    catalogue = open_catalogue(str(folder / "catalogue.db"), create=True)
    old = module(folder, "old", part_old, order_old)
    catalogue.record_class.upsert_models(old, None, "prop")
    engine = SqliteEngine.at(str(folder / "data.db"))
    with engine.transaction():
        engine.save_many("Order", [(old(**{k: v for k, v in doc.items() if k in ("number",)}).calculate_id(), doc)
                                   for doc in documents])
    new = module(folder, "new", part_new, order_new)
    report = plan_migration(new, catalogue, "prop", data=engine)
    assume(report.plan is not None)  # the documents hold what no standard conversion takes: a hook's to give
    run_plan(report.plan, engine, {})
    after = check(new, catalogue, "prop", data=engine)
    offending = {after.changes[index].rule: finding.examples for index, finding in after.data.items()
                 if finding.offending}
    assert offending == {}
    # A second plan of the same change, on the migrated documents, changes nothing.
    again = plan_migration(new, catalogue, "prop", data=engine)
    assert all(op["data"]["documents"] == 0 for entry in again.plan["collections"] for op in entry["operations"]
               if op["kind"] != "move")
