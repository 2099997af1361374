"""The ledger of use: the observer of rebuilds, recording, merging, windows, and what it never breaks."""
import json
import subprocess
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import orna_models.ledger as ledger
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, MetaDocument, SqliteEngine
from orna_fields import StringField
from orna_models._rebuilds import observe, observer
from orna_models.catalogue import open_catalogue, publish, rebuild_version
from orna_models.catalogue.model.ledger import (CURRENT, HOST_COUNT, HOST_NAMES, Use, by_version, live_versions, merged,
                                                parse_window)
from orna_models.catalogue.operations.ledger import ledger_view, live_uses
from orna_models.catalogue.store.ledger import Ledger
from orna_models.catalogue.store.ledger import record as ledger_record
from orna_models.model import DataModel

DAY = 86400
T0 = 1_700_000_000.0


@pytest.mark.parametrize("text, seconds", [("30s", 30), ("15m", 900), ("12h", 43200), ("7d", 604800), ("1s", 1)])
def test_a_window_is_a_count_and_a_unit(text, seconds):
    assert parse_window(text) == seconds


@pytest.mark.parametrize("text", ["", "7", "d", "0d", "07d", "7w", "1.5h", " 7d", "-1d", "7D", None])
def test_anything_else_is_not_a_window(text):
    with pytest.raises(ValueError, match="a duration such as 30s"):
        parse_window(text)


def use(version=1, first=T0, last=T0, hosts=("a",), service="billing", role="reader"):
    return Use(service, role, "", "sales", "Order", version, first, last, tuple(hosts))


times = st.floats(min_value=0, max_value=4e9, allow_nan=False)
sightings = st.builds(lambda first, span, hosts: use(first=first, last=first + span, hosts=sorted(hosts)),
                      times, st.floats(min_value=0, max_value=1e6), st.sets(st.sampled_from("abcd"), min_size=1))


@given(st.lists(sightings, min_size=1, max_size=6), st.randoms())
def test_merging_keeps_the_first_sighting_the_last_and_every_host_in_any_order(found, random):
    shuffled = random.sample(found, len(found))
    total = None
    for item in shuffled:
        total = merged(total, item)
    assert total.first_seen == min(item.first_seen for item in found)
    assert total.last_seen == max(item.last_seen for item in found)
    assert set(total.hosts) == set().union(*(item.hosts for item in found))
    assert total.host_count == len(total.hosts) and total.host_count_exact


@given(st.lists(st.lists(st.integers(0, 400), min_size=1, max_size=HOST_NAMES), min_size=1, max_size=40))
def test_a_use_names_the_hosts_seen_last_and_counts_every_host_honestly_however_many(batches):
    total, seen = None, set()
    for n, batch in enumerate(batches):
        hosts = tuple(dict.fromkeys(f"host-{number}" for number in batch))
        total = merged(total, use(first=T0, last=T0 + n, hosts=hosts))
        seen.update(hosts)
        assert len(total.hosts) <= HOST_NAMES and total.hosts[:len(hosts)] == hosts and set(total.hosts) <= seen
        assert len(total.counted) <= HOST_COUNT
        if total.host_count_exact:
            assert total.host_count == len(seen) and total.host_count_text == str(len(seen))
        else:  # at least: never more hosts than were seen
            assert HOST_COUNT < total.host_count <= len(seen) and total.host_count_text == f"{total.host_count}+"
    assert total.host_count_exact == (len(seen) <= HOST_COUNT)


def test_live_and_stale_by_the_window_at_an_injected_now():
    uses = [use(1, last=T0), use(2, last=T0 + 5 * DAY), use(2, last=T0, service="shop", role="writer"),
            use(CURRENT, last=T0 + 6 * DAY, service="shop", role="writer")]
    now = T0 + 8 * DAY
    assert live_versions(uses, now, parse_window("7d")) == [2, CURRENT]
    assert live_versions(uses, now, parse_window("7d"), roles=("writer",)) == [CURRENT]
    assert live_versions(uses, now, parse_window("2d")) == [CURRENT]
    assert live_versions(uses, now, parse_window("8d")) == [1, 2, CURRENT]  # the edge of the window is in
    rows = by_version(uses, now, parse_window("7d"))
    assert [(row.version, row.live, [u.service for u in row.uses]) for row in rows] == [
        (1, False, ["billing"]), (2, True, ["billing", "shop"]), (CURRENT, True, ["shop"])]
    assert (rows[1].first_seen, rows[1].last_seen) == (T0, T0 + 5 * DAY)


# ---- the observer of rebuilds ----

APP = """
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField

class Address(EmbeddedDocument):
    street = StringField(description="Street")

class Order(Document):
    number = StringField(description="Order number", required=True)
    address = EmbeddedDocumentField(document_type=Address, description="Where to")
"""


def classes(module="ledger_app_not_importable", note=False):
    """Order holding Address, claiming a module nobody can import, so a lookup rebuilds them from records."""
    address = MetaDocument("Address", (EmbeddedDocument,), {"__module__": module,
                                                             "street": StringField(description="Street")})
    body = {"__module__": module, "number": StringField(description="Order number", required=True),
            "address": EmbeddedDocumentField(document_type=address, description="Where to")}
    if note:
        body["note"] = StringField(description="Note")
    return MetaDocument("Order", (Document,), body)


@pytest.fixture
def catalogue_class(tmp_path, library):
    """A catalogue file holding two published versions of Order; its class, for the application."""
    path = tmp_path / "catalogue.db"
    publish(classes(), str(path), "sales", new=True)
    publish(classes(note=True), str(path), "sales")

    class Catalogue(DataModel):
        _engine = SqliteEngine.at(path)

    yield Catalogue
    observe(None)


def test_the_observer_hears_of_each_record_rebuilt_and_never_of_a_hit(catalogue_class, library):
    heard = []
    assert observe(lambda record: heard.append((type(record), record.model_name))) is None
    order = catalogue_class.get_class("sales", "Order")
    assert heard == [(catalogue_class, "Address"), (catalogue_class, "Order")]  # the held class first
    for _ in range(100):  # library hits: the lookup's floor, which calls nothing
        assert catalogue_class.get_class("sales", "Order") is order
        assert DataModel.get_class("sales", "Address") is library[("sales", "Address")]
    library[("sales", "Runtime")] = order
    DataModel.get_class("sales", "Order", "json")  # a library hit with a module given
    assert len(heard) == 2
    catalogue_class.get_class("sales", "Order", no_cache=True)  # rebuilt again: heard again (Address is a hit)
    assert heard[2:] == [(catalogue_class, "Order")]
    assert catalogue_class.get_class("sales", "Missing", no_cache=True) is None
    assert len(heard) == 3


@pytest.mark.parametrize("failure", [ValueError("observer"), RecursionError(), MemoryError()])
def test_what_the_observer_raises_never_fails_the_lookup(catalogue_class, failure):
    def failing(record):
        raise failure

    observe(failing)
    order = catalogue_class.get_class("sales", "Order")
    assert order.__name__ == "Order" and "note" in order._fields
    assert observer() is failing


# The interpreter's own dictionary, where the observer is kept, given a key that collides with the
# observer's and fails to compare, as a lack of memory would make a lookup fail.
FAILING_LOOKUP = """
import ctypes, sys
from orna_engine import SqliteEngine
from orna_models.model import DataModel

api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
api.PyInterpreterState_GetDict.restype = ctypes.py_object
shared = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())

class Colliding:
    def __hash__(self):
        return hash("orna_models rebuild observer")

    def __eq__(self, other):
        raise MemoryError("the lookup of the observer failed")

class Catalogue(DataModel):
    _engine = SqliteEngine.at(sys.argv[1])

shared[Colliding()] = None
try:
    Catalogue.get_class("sales", "Order")
except MemoryError as error:
    print("MemoryError:", error)
else:
    print("the lookup's failure was lost")
"""


def test_a_failing_lookup_of_the_observer_fails_the_lookup_and_is_not_lost(catalogue_class, tmp_path):
    script = tmp_path / "failing_lookup.py"
    script.write_text(FAILING_LOOKUP)
    proc = subprocess.run([sys.executable, str(script), str(catalogue_class._engine.path)], capture_output=True,
                          text=True, cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "MemoryError: the lookup of the observer failed\n"


def test_observe_takes_a_callable_or_none_and_gives_back_the_one_it_replaces():
    with pytest.raises(TypeError, match="a callable or None, not int"):
        observe(3)
    first, second = print, repr
    assert observe(first) is None
    assert observe(second) is first and observer() is second
    assert observe(None) is second and observer() is None
    assert observe(None) is None


# ---- recording in this process ----

class Clock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def recorder(catalogue_class):
    clock = Clock(T0)
    found = ledger.record_use("billing", interval=3600, clock=clock)  # written only when the test flushes
    found.clock_of_test = clock
    yield found
    ledger.stop_recording()


def uses_in(catalogue_class, model="Order"):
    return Ledger(open_catalogue(catalogue_class._engine.path)).uses_of("sales", model)


def test_a_process_records_the_versions_it_rebuilt_and_refreshes_them_once_a_write(catalogue_class, recorder):
    catalogue_class.get_class("sales", "Order")
    recorder.flush()
    (order,) = uses_in(catalogue_class)
    (address,) = uses_in(catalogue_class, "Address")
    assert (order.service, order.role, order.version, order.first_seen, order.last_seen) == (
        "billing", "reader", 2, T0, T0)
    assert address.version == 1 and order.host_count == 1
    for _ in range(1000):
        catalogue_class.get_class("sales", "Order")  # hits: nothing queued
    assert not recorder._rebuilt
    recorder.clock_of_test.now = T0 + DAY
    recorder.flush()
    (order,) = uses_in(catalogue_class)
    assert (order.first_seen, order.last_seen) == (T0, T0 + DAY)
    assert recorder.writes == 2
    view = ledger_view(open_catalogue(catalogue_class._engine.path), "sales", "Order", parse_window("12h"),
                       now=T0 + DAY)
    assert view.live == [2]
    assert live_uses(open_catalogue(catalogue_class._engine.path), "sales", "Order", parse_window("12h"),
                     now=T0 + 2 * DAY) == []


def test_a_record_no_version_holds_is_the_current_one(catalogue_class, recorder):
    catalogue_class.upsert_models(classes(note=False), None, "sales")  # stored outside publish: drift
    catalogue_class.get_class("sales", "Order", no_cache=True)
    recorder.flush()
    # Order's content equals version 1's: the latest version holding it; a third content is current.
    assert [u.version for u in uses_in(catalogue_class)] == [1]
    odd = MetaDocument("Order", (Document,), {"__module__": "ledger_app_not_importable",
                                              "number": StringField(description="Changed")})
    catalogue_class.upsert_models(odd, None, "sales")
    catalogue_class.get_class("sales", "Order", no_cache=True)
    recorder.flush()
    assert sorted(map(str, (u.version for u in uses_in(catalogue_class)))) == ["1", CURRENT]


def test_a_damaged_ledger_record_is_named(catalogue_class, recorder):
    catalogue_class.get_class("sales", "Order")
    recorder.flush()
    engine = catalogue_class._engine
    (document,) = engine.find("Catalogue.ledger", {"model": "Order"})
    engine.save("Catalogue.ledger", document["_id"], {**document, "use": {**document["use"], "role": "boss"}})
    with pytest.raises(Exception, match="a damaged ledger record in .*catalogue.db"):
        uses_in(catalogue_class)
    assert json.loads(document["_id"]) == ["billing", "", "reader", "sales", "Order", 2]


def test_the_tools_own_rebuilds_are_not_uses(catalogue_class, recorder, capsys):
    catalogue = open_catalogue(catalogue_class._engine.path)
    assert rebuild_version(catalogue, "sales", "Order", 1).__name__ == "Order"
    recorder.flush()
    assert uses_in(catalogue_class) == [] and recorder.writes == 0
    assert capsys.readouterr().err == ""


# ---- a use stays small ----

def test_a_use_seen_on_a_thousand_hosts_stays_small_and_an_unbounded_one_reads_as_before(catalogue_class):
    catalogue = open_catalogue(catalogue_class._engine.path)
    for number in range(0, 1000, 100):
        ledger_record(catalogue, [use(last=T0 + number + n, hosts=(f"pod-{number + n:04}",)) for n in range(100)])
    (document,) = catalogue_class._engine.find("Catalogue.ledger", {"model": "Order"})
    assert len(json.dumps(document)) < 5000
    (found,) = uses_in(catalogue_class)
    assert found.hosts[:2] == ("pod-0999", "pod-0998") and len(found.hosts) == HOST_NAMES
    assert HOST_COUNT < found.host_count <= 1000 and not found.host_count_exact  # at least
    # As the ledger wrote a use before it was bounded: every host named, sorted.
    every = sorted(f"web-{n:03}" for n in range(300))
    for hosts, count in ((every[:3], "3"), (every, "300+")):
        inner = {**document["use"], "hosts": hosts}
        del inner["host_ids"], inner["host_count"]
        catalogue_class._engine.save("Catalogue.ledger", document["_id"], {**document, "use": inner})
        (found,) = uses_in(catalogue_class)
        assert found.host_count_text == count and found.hosts == tuple(hosts[:HOST_NAMES])


def test_a_clock_set_back_never_records_a_use_seen_first_after_it_was_seen_last(catalogue_class, recorder, capsys):
    recorder.clock_of_test.now = T0 + DAY
    catalogue_class.get_class("sales", "Order")  # seen at T0 + DAY
    recorder.clock_of_test.now = T0  # then the clock goes back a day before the write
    recorder.flush()
    (order,) = uses_in(catalogue_class)
    assert order.first_seen <= order.last_seen == T0
    recorder.clock_of_test.now = T0 + 2 * DAY
    recorder.flush()
    (order,) = uses_in(catalogue_class)
    assert (order.first_seen, order.last_seen) == (T0, T0 + 2 * DAY) and recorder.writes == 2
    assert capsys.readouterr().err == ""
