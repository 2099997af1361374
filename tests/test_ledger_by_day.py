"""The gate's read of the ledger a day at a time: the uses a window can hold live, found through the
day of their last sighting, are those a read of the whole domain finds live, on every engine, and
a ledger written before that entry is read whole until a write settles it."""
import collections
import json
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orna_engine import RamEngine
from orna_models.catalogue import open_catalogue
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.model.ledger import FUTURE_SKEW, Use, host_digest, time_text
from orna_models.catalogue.operations.ledger import remove_damaged
from orna_models.catalogue.store.access import Catalogue
from orna_models.catalogue.store.ledger import Ledger, record
from orna_models.model import DataModel

DAY = 86400


class RamCatalogue(DataModel):
    _engine = RamEngine


@pytest.fixture(params=["memory", "file", "server"])
def catalogue(request, tmp_path):
    """An empty catalogue on each engine; `empty()` empties it again (between examples)."""
    if request.param == "memory":
        found = Catalogue("memory", RamCatalogue)
    elif request.param == "file":
        found = open_catalogue(str(tmp_path / "c.db"), create=True)
    else:
        found = open_catalogue(request.getfixturevalue("postgres_dsn"), create=True)
    found.record_class._engine.clear()
    yield found
    found.record_class._engine.clear()


def collection(catalogue):
    return Ledger(catalogue).collection


def a_use(service, model, version, last_seen, domain="sales", role="reader"):
    return Use(service, role, "prod", domain, model, version, last_seen - 3600, last_seen, ("h1",))


def legacy(use):
    """The document of a use as the ledger wrote it before it named the day of the last sighting."""
    key = json.dumps([use.service, use.env, use.role, use.domain, use.model, use.version])
    return key, {"key": key, "domain": use.domain, "model": use.model, "use": {
        "service": use.service, "env": use.env, "role": use.role, "version": use.version,
        "first_seen": time_text(use.first_seen), "last_seen": time_text(use.last_seen), "hosts": list(use.hosts),
        "host_ids": [host_digest(host) for host in use.hosts], "host_count": len(use.hosts)}}


def live(uses, now, window):
    return sorted(use.key for use in uses if use.is_live(now, window))


# Sightings from 45 days before the writers' clock to just short of the day a host's clock may be
# ahead of it; readers whose clock is 40 days behind the writers' (gone back) to two days ahead;
# windows of a second to 40 days, past the longest read a day at a time.
uses = st.lists(st.tuples(st.sampled_from(["billing", "shop", "reports"]), st.sampled_from(["Order", "Line"]),
                          st.integers(1, 4), st.sampled_from(["sales", "other"]),
                          st.floats(-45 * DAY, FUTURE_SKEW - 60)), max_size=25)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(uses, st.floats(-40 * DAY, 2 * DAY), st.integers(1, 40 * DAY), st.sampled_from(["now", "before", "settled"]))
def test_the_live_uses_read_by_day_are_those_of_the_whole_domain(catalogue, found, behind, window, written):
    catalogue.record_class._engine.clear()
    clock = time.time()
    recorded = [a_use(service, model, version, clock + offset, domain)
                for service, model, version, domain, offset in found]
    if written == "now":
        if recorded:
            record(catalogue, recorded)
    else:  # the documents of an earlier release, then settled by a write of another domain's use
        engine = catalogue.record_class._engine
        for use in recorded:
            engine.save(collection(catalogue), *legacy(use))
        if written == "settled":
            record(catalogue, [a_use("settler", "Other", 1, clock, "elsewhere")])
    ledger = Ledger(catalogue)
    assert ledger.settled() == (written == "settled" or (written == "now" and bool(recorded)))
    now = clock + behind
    for model in (None, "Order"):
        by_day = ledger.uses_since("sales", now - window, model)
        assert all(use.last_seen >= now - window and use.domain == "sales" for use in by_day)
        assert live(by_day, now, window) == live(ledger.uses_of("sales", model), now, window)


def counted(catalogue, given):
    """The catalogue's ledger, the finds of uses by its engine and the documents they give tallied in
    `given` (not the lookup of the layout's marker, which RamEngine's `load` makes through `find`)."""
    ledger = Ledger(catalogue)
    engine = ledger.engine

    def find(cls, name, criteria):
        documents = engine.find(name, criteria)
        if "layout" not in criteria:
            given["calls"] += 1
            given["documents"] += len(documents)
        return documents

    ledger.engine = type(engine.__name__, (engine,), {"find": classmethod(find)})
    return ledger


def test_the_read_of_a_window_is_a_lookup_a_day_and_gives_only_the_uses_of_those_days(catalogue):
    now = time.time()
    live_uses = [a_use("billing", "Order", version, now - 60) for version in (1, 2, 3)]
    record(catalogue, live_uses)
    given = collections.Counter()
    ledger = counted(catalogue, given)
    assert sorted(use.key for use in ledger.uses_since("sales", now - 7 * DAY)) == sorted(use.key for use in live_uses)
    before = dict(given)
    record(catalogue, [a_use("old", "Order", version, now - 400 * DAY) for version in range(1, 301)])
    given.clear()
    assert len(ledger.uses_since("sales", now - 7 * DAY)) == 3
    # The window's 8 days and the day a sighting may be ahead, a lookup each; the stale uses untouched.
    assert dict(given) == before == {"calls": 9, "documents": 3}
    given.clear()
    assert len(ledger.uses_since("sales", now - 60 * DAY)) == 3
    assert dict(given) == {"calls": 1, "documents": 303}  # a long window: the domain whole


def test_a_ledger_written_before_the_day_entry_is_read_whole_until_a_write_settles_it(catalogue):
    now = time.time()
    engine = catalogue.record_class._engine
    engine.save(collection(catalogue), *legacy(a_use("billing", "Order", 1, now - 60)))
    engine.save(collection(catalogue), *legacy(a_use("old", "Order", 2, now - 90 * DAY)))
    ledger = Ledger(catalogue)
    assert not ledger.settled()
    assert [use.service for use in ledger.uses_since("sales", now - DAY)] == ["billing"]
    record(catalogue, [a_use("shop", "Line", 1, now)])
    assert ledger.settled()
    stored = {document["key"]: document for document in engine.find(collection(catalogue), {"domain": "sales"})}
    assert sorted(json.loads(document["last_day"])[1] for document in stored.values()) == sorted(
        [time_text(now - 60)[:10], time_text(now - 90 * DAY)[:10], time_text(now)[:10]])
    assert sorted(use.service for use in ledger.uses_since("sales", now - DAY)) == ["billing", "shop"]


def test_a_damaged_record_written_before_keeps_the_ledger_read_whole_and_the_gate_refusing(catalogue):
    now = time.time()
    engine = catalogue.record_class._engine
    key, damaged = legacy(a_use("billing", "Order", 1, now - 60))
    damaged["use"]["role"] = "owner"
    engine.save(collection(catalogue), key, damaged)
    record(catalogue, [a_use("shop", "Order", 2, now)])
    ledger = Ledger(catalogue)
    assert not ledger.settled()  # what the damaged record held cannot be given its day
    with pytest.raises(CatalogueError, match=r"^a damaged ledger record in .*\[\"billing\", .*role is neither"):
        ledger.uses_since("sales", now - DAY)
    assert [item.record for item in remove_damaged(catalogue, "sales", "Order")] == [key]
    record(catalogue, [a_use("shop", "Order", 2, now)])
    assert ledger.settled() and [use.service for use in ledger.uses_since("sales", now - DAY)] == ["shop"]


@pytest.mark.parametrize("ahead", [3600, 20 * 3600, FUTURE_SKEW - 60])
def test_a_use_seen_ahead_of_the_reader_is_found_by_day(catalogue, ahead):
    """A host whose clock is ahead, or a reader whose clock went back: the future days are read."""
    now = time.time()
    record(catalogue, [a_use("billing", "Order", 1, now + ahead)])
    assert [use.version for use in Ledger(catalogue).uses_since("sales", now - 30)] == [1]
