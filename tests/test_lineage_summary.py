"""The summary a head keeps of its lineage: the gate judges by it alone, exactly as by the versions.

A transitive check reads no version record, whatever the length of the history; a head written
before summaries is judged by its versions with the same verdict and gains a summary at the next
publish; a summary that is not the one its latest version was published with, or that does not
hold together, is refused; `export --all` tells a changed older version from its head's summary.
"""
import collections
import dataclasses
import json
import sys
import types

import pytest

from conftest import run_orna
from orna_engine import Document, MetaDocument, SqliteEngine
from orna_fields import StringField
from orna_models.catalogue import open_catalogue, publish
from orna_models.catalogue.errors import CatalogueError
from orna_models.catalogue.gate import summary as lineage_summary
from orna_models.catalogue.model.canonical import canonical_text, digest, sha256
from orna_models.catalogue.store.history import Store

DOMAIN = "lineage"
MODULE = "orna_test_lineage_summary"


def order_class(version, note=None, required=False):
    """Order at `version`: its note's description changes every time, a field `extra` comes at 3."""
    sys.modules.setdefault(MODULE, types.ModuleType(MODULE))
    namespace = {"__module__": MODULE, "number": StringField(description="Order number", required=True),
                 "note": StringField(description=note or f"Note {version}")}
    if version >= 3:
        namespace["extra"] = StringField(description="Extra")
    if required:
        namespace["code"] = StringField(required=True)
    return MetaDocument("Order", (Document,), namespace)


def breaking_candidate():
    """Without the note every version held, and with a required code: offences against each."""
    sys.modules.setdefault(MODULE, types.ModuleType(MODULE))
    return MetaDocument("Order", (Document,), {"__module__": MODULE, "code": StringField(required=True),
                                              "number": StringField(description="Order number", required=True)})


def lineage_of(path, count):
    catalogue = open_catalogue(str(path), create=True)
    for version in range(1, count + 1):
        publish(order_class(version), catalogue, DOMAIN, new=version == 1)
    return catalogue


def head_document(catalogue):
    store = Store(catalogue)
    key = json.dumps([DOMAIN, "Order"])
    return store, key, store.engine.load(store.heads, {"_id": key})


def summary_of(catalogue):
    """The summary the head of Order keeps, read as the gate reads it."""
    return Store(catalogue).heads_of([DOMAIN])[DOMAIN, "Order"].summary.decoded


def as_pairs(catalogue):
    """Writes the head and its version back as they were written before summaries: the head's
    contents as pairs, and no fingerprint of the head in the version."""
    summary = summary_of(catalogue)
    store, key, document = head_document(catalogue)
    head = document["head"]
    pairs = {**{k: v for k, v in head.items() if k != "summary"}, "contents": [list(p) for p in summary.contents]}
    store.engine.save(store.heads, key, {"domain": DOMAIN, "head": pairs})
    version_key = json.dumps([DOMAIN, "Order", head["number"]])
    version = store.engine.load(store.versions, {"key": version_key})
    del version["version"]["head"]
    store.engine.save(store.versions, version_key, {k: v for k, v in version.items() if k != "_id"})


def _summary_without_the_note(head, summary):
    """Only the summary changed: no version holds the note any more."""
    rows = [dataclasses.replace(item, fields=tuple(entry for entry in item.fields if entry["name"] != "note"))
            for item in lineage_summary.rows(summary)]
    return {**head, "summary": lineage_summary.summarise(rows).text}


def _pairs_of_the_latest_version(head, summary):
    return {**{key: value for key, value in head.items() if key != "summary"},
            "contents": [list(summary.contents[-1])]}


@pytest.mark.parametrize("tamper", [_summary_without_the_note, _pairs_of_the_latest_version],
                         ids=["summary edited alone", "summary replaced by the latest pair"])
def test_a_head_edited_alone_stops_the_publish(tmp_path, tamper):
    catalogue = lineage_of(tmp_path / "cat.db", 4)
    store, key, document = head_document(catalogue)
    store.engine.save(store.heads, key, {"domain": DOMAIN, "head": tamper(document["head"], summary_of(catalogue))})
    with pytest.raises(CatalogueError, match=r"disagrees with its version 4 \(the versions it sums up\)"):
        verdict(catalogue)


def test_a_lineage_of_two_contents_is_summed_up_by_its_pairs(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 2)
    _, _, document = head_document(catalogue)
    assert [number for number, _ in document["head"]["contents"]] == [1, 2] and "summary" not in document["head"]
    publish(order_class(3), catalogue, DOMAIN)
    _, _, document = head_document(catalogue)
    assert "contents" not in document["head"] and "summary" in document["head"]


def verdict(catalogue, cls=None):
    report = publish(cls or breaking_candidate(), catalogue, DOMAIN, dry_run=True)
    return [model.as_json() for model in report.models]


def test_a_head_of_pairs_gives_the_verdict_of_its_summary_and_gains_one_at_the_next_publish(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 6)
    by_summary = verdict(catalogue)
    order, = by_summary
    removed = [item for item in order["offences"] if item["rule"] == "FIELD_REMOVED"]
    # Each description of the removed note is its own offence, naming the version that held it.
    assert sorted(tuple(item["versions"]) for item in removed) == sorted([(n,) for n in range(1, 7)] + [(3, 4, 5, 6)])
    assert order["compared"] == [1, 2, 3, 4, 5, 6]
    as_pairs(catalogue)
    assert verdict(catalogue) == by_summary
    publish(order_class(7), catalogue, DOMAIN)
    _, _, document = head_document(catalogue)
    assert "contents" not in document["head"] and isinstance(document["head"]["summary"], str)
    order, = verdict(catalogue)
    removed = [item for item in order["offences"] if item["rule"] == "FIELD_REMOVED"]
    assert sorted(tuple(item["versions"]) for item in removed) == sorted([(n,) for n in range(1, 8)] + [(3, 4, 5, 6, 7)])


def test_a_content_published_again_leaves_its_earlier_number(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 4)
    publish(order_class(3), catalogue, DOMAIN)  # version 5: the content of version 3 again
    summary = Store(catalogue).heads_of([DOMAIN])[(DOMAIN, "Order")].summary.decoded
    assert summary.numbers == (1, 2, 4, 5)
    assert verdict(catalogue, order_class(4))[0]["compared"] == [1, 2, 4, 5]


def counting(engine):
    calls = collections.Counter()

    def counted(name):
        original = getattr(engine, name)

        def call(cls, collection, *args):
            calls[name, collection.rsplit(".", 1)[-1]] += 1
            return original(collection, *args)

        return classmethod(call)

    return type(engine.__name__, (engine,), {name: counted(name) for name in ("load", "load_many", "find")}), calls


@pytest.mark.parametrize("count", [3, 12])
def test_a_transitive_check_reads_no_version_but_the_latest(tmp_path, count):
    lineage_of(tmp_path / "cat.db", count)
    engine, calls = counting(SqliteEngine.at(str(tmp_path / "cat.db")))
    counted = open_catalogue(str(tmp_path / "cat.db"))
    counted.record_class._engine = engine
    publish(order_class(count + 1), counted, DOMAIN, dry_run=True)
    assert calls["load", "versions"] + calls["load_many", "versions"] == 1  # the head's own, checked
    assert calls["find", "versions"] == 0


FIELD = {"name": "x", "class": "orna_fields.StringField", "params": {}}
PART = {"kind": "stored", "parent": "orna_engine.Document", "module": "m", "settings": {}}


def whole_text(summary):
    """The text of a summary as it was written before its tables were kept apart: in its own text."""
    stored = {**json.loads(summary.text), **json.loads(summary.tables_text)}
    del stored["tables_digest"]
    return stored


def _summary_text(inline=False, **changes):
    """The stored text of the summary of one version, its tables in it, with entries replaced;
    `inline`, as it was written before the fingerprints were kept apart, in its own text too."""
    model = {**PART, "fields": [{**FIELD, "description": "X"}]}
    summary = lineage_summary.summarise([lineage_summary.row(1, "a" * 64, model, {})])
    stored = whole_text(summary)
    if inline:
        del stored["latest"], stored["fingerprints_digest"]
        stored["fingerprints"] = summary.fingerprints_text
    return canonical_text({**stored, **changes})


KEPT = lineage_summary.summarise([lineage_summary.row(1, "a" * 64, {**PART, "fields": [FIELD]}, {})]).fingerprints_text


@pytest.mark.parametrize("text, what", [
    ("{", "not JSON"),
    ("[]", "not its layout"),
    (_summary_text(inline=True, fingerprints="A" * 64), "its fingerprints"),
    (_summary_text(inline=True, fingerprints="not base64!"), "its fingerprints"),
    (_summary_text(latest="A" * 64), "its fingerprints"),
    (_summary_text(fingerprints_digest=None), "its fingerprints"),
    (_summary_text(fingerprints="A" * 64), "not its layout"),
    (_summary_text(numbers=[1, 2**20 + 1]), "its version numbers"),
    (_summary_text(numbers=[1, 10**12]), "its version numbers"),
    (_summary_text(numbers=[0, 1]), "its version numbers"),
    (_summary_text(parts=[[PART, [0, 2]]]), "a set of versions"),
    (_summary_text(parts=[[PART, [0, 1]], [{**PART, "module": "n"}, [0, 1]]]), "the versions of its parts"),
    (_summary_text(parts=[[{**PART, "extra": 1}, [0, 1]]]), "its parts"),
    (_summary_text(parts=[[{**PART, "kind": "document"}, [0, 1]]]), "its lineage summary"),
    (_summary_text(fields=[[canonical_text({**FIELD, "description": "X"}), [0, 1]]]), "its parts"),
    (_summary_text(fields=[[FIELD, [0, 1]]]), "its parts"),
    (_summary_text(fields=[["{", [0, 1]]]), "its parts"),
    (_summary_text(fields=[[canonical_text({**FIELD, "class": "not dotted"}), [0, 1]]]), "its lineage summary"),
    (_summary_text(fields=[[canonical_text(FIELD), [0, 1]],
                           [canonical_text({**FIELD, "params": {"required": True}}), [0, 1]]]),
     "the versions of its fields"),
    (_summary_text(fields=[]), "the versions of its fields"),
    (_summary_text(orders=[[["x", "x"], [0, 1]]]), "its orders of fields"),
    (_summary_text(held=[[[["B", "d", 1], ["A", "d", 1]], [0, 1]]]), "its held versions"),
    (_summary_text(held=[[[["A", "d", 0]], [0, 1]]]), "its held versions"),
    (_summary_text()[:-1] + ',"held":[]}', 'the key "held" is given twice'),
    (_summary_text(fields=[[canonical_text(FIELD)[:-1] + ',"name":"y"}', [0, 1]]]), "its parts"),
], ids=lambda value: value if isinstance(value, str) else None)
def test_a_summary_that_does_not_hold_together_is_refused(text, what):
    with pytest.raises(CatalogueError, match=what):
        lineage_summary.decode(text, "d", "Order", "here", lambda: KEPT)


@pytest.mark.parametrize("inline", [False, True], ids=["fingerprints kept apart", "fingerprints in the text"])
def test_the_summary_the_damaged_ones_are_made_from_is_read(inline):
    summary = lineage_summary.decode(_summary_text(inline), "d", "Order", "here", lambda: KEPT)
    assert (summary.numbers, summary.contents) == ((1,), ((1, "a" * 64),))


@pytest.mark.parametrize("kept", [None, "", KEPT[:-4] + "AAA="], ids=["none", "empty", "another"])
def test_fingerprints_kept_apart_are_the_ones_the_summary_sums_up(kept):
    summary = lineage_summary.decode(_summary_text(), "d", "Order", "here", lambda: kept)
    assert summary.numbers == (1,)  # what the gate reads holds together; only what a publish adds to does not
    with pytest.raises(CatalogueError, match="its fingerprints are not the ones it sums up"):
        summary.contents


@pytest.mark.parametrize("count", range(1, 8))  # every alignment of a fingerprint on base64's 3 bytes
def test_the_fingerprint_of_one_place_is_read_from_its_part_of_the_text_kept_apart(count):
    prints = [sha256(str(number)) for number in range(1, count + 1)]
    summary = lineage_summary.summarise([lineage_summary.row(number, fingerprint, {**PART, "fields": [FIELD]}, {})
                                         for number, fingerprint in enumerate(prints, start=1)])
    kept = summary.fingerprints_text
    stored = lineage_summary.Stored(summary.text, "d", "Order", (count, prints[-1]), "here", lambda: kept)
    assert [stored.fingerprint_at(place) for place in range(count)] == prints
    assert "fingerprints" not in vars(stored)  # read place by place, never decoded whole
    # A text its digest names, and still not the fingerprints of those places: refused as it is read.
    other = "B" if kept[-5] == "A" else "A"  # the last place's fingerprint changed
    for junk in (kept[:-3] + "!" + kept[-2:], kept[:4], kept + "AAAA", kept[:-5] + other + kept[-4:]):
        outer = {**json.loads(summary.text), "fingerprints_digest": digest(junk)}
        forged = lineage_summary.Stored(canonical_text(outer), "d", "Order", (count, prints[-1]), "here",
                                        lambda: junk)
        with pytest.raises(CatalogueError, match="its fingerprints"):
            forged.fingerprint_at(0)


def test_export_all_tells_an_older_version_changed_alone(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 4)
    assert publish(order_class(3), catalogue, DOMAIN).status == "published"  # 5: the content of 3 again
    whole = run_orna("export", "--all", "--catalogue", str(tmp_path / "cat.db"), cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr  # the summary a publish kept is the one its versions make
    store = Store(catalogue)
    key = json.dumps([DOMAIN, "Order", 2])
    document = store.engine.load(store.versions, {"key": key})
    model = json.loads(document["version"]["text"])
    model["fields"] = [item for item in model["fields"] if item["name"] != "note"]
    text = canonical_text(model)
    # Text and fingerprint agree: only the summary the head keeps tells what was published.
    document["version"].update(text=text.encode("utf-8"), fingerprint=sha256(text))
    store.engine.save(store.versions, key, {k: v for k, v in document.items() if k != "_id"})
    proc = run_orna("export", "--all", "--catalogue", str(tmp_path / "cat.db"), cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.count("\n") == 1 and "disagrees with its versions" in proc.stderr, proc.stderr


def test_a_version_rewritten_whole_is_not_compared_with_as_the_content_its_head_names(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 2)  # two contents: a head of pairs, whose versions are read
    store = Store(catalogue)
    with store.transaction():
        store.set_mode(DOMAIN, "", "full-transitive")
    key = json.dumps([DOMAIN, "Order", 1])
    document = store.engine.load(store.versions, {"key": key})
    model = json.loads(document["version"]["text"])
    model["fields"] = [item for item in model["fields"] if item["name"] != "note"]
    text = canonical_text(model)
    document["version"].update(text=text.encode("utf-8"), fingerprint=sha256(text))  # text and fingerprint agree
    store.engine.save(store.versions, key, {k: v for k, v in document.items() if k != "_id"})
    with pytest.raises(CatalogueError, match=r"disagrees with its version 1 \(the contents it sums up\)"):
        publish(order_class(3), catalogue, DOMAIN, dry_run=True)


def as_whole(catalogue, inline=False):
    """Writes the head back as it was written before its tables were kept apart: in the summary's
    own text, which its version's fingerprint of the head names; `inline`, before its fingerprints
    were kept apart too. What was kept apart is removed."""
    summary = summary_of(catalogue)
    store, key, document = head_document(catalogue)
    head = document["head"]
    stored = whole_text(summary)
    if inline:
        del stored["latest"], stored["fingerprints_digest"]
        stored["fingerprints"] = summary.fingerprints_text
        store.engine.remove(store.fingerprints, key)
    store.engine.remove(store.summaries, key)
    text = canonical_text(stored)
    store.engine.save(store.heads, key, {"domain": DOMAIN, "head": {**head, "summary": text}})
    version_key = json.dumps([DOMAIN, "Order", head["number"]])
    version = store.engine.load(store.versions, {"key": version_key})
    version["version"]["head"] = digest(text)
    store.engine.save(store.versions, version_key, {k: v for k, v in version.items() if k != "_id"})


@pytest.mark.parametrize("inline", [False, True], ids=["its tables in its text", "its fingerprints too"])
def test_a_summary_written_with_its_parts_in_its_text_is_read_and_written_again_apart(tmp_path, inline):
    catalogue = lineage_of(tmp_path / "cat.db", 5)
    before = verdict(catalogue)
    as_whole(catalogue, inline)
    written = json.loads(head_document(catalogue)[2]["head"]["summary"])
    assert {"fields", *(["fingerprints"] if inline else [])} <= written.keys()
    assert verdict(catalogue) == before
    proc = run_orna("export", "--all", "--catalogue", str(tmp_path / "cat.db"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    publish(order_class(6), catalogue, DOMAIN)
    written = json.loads(head_document(catalogue)[2]["head"]["summary"])
    assert written.keys() == {"numbers", "latest", "fingerprints_digest", "tables_digest"}
    assert summary_of(catalogue).numbers == (1, 2, 3, 4, 5, 6)
    assert verdict(catalogue, order_class(7)) == verdict(lineage_of(tmp_path / "fresh.db", 6), order_class(7))


@pytest.mark.parametrize("edit", [
    lambda text: text.replace("true", "false", 1),  # the number no longer required: its digest tells
    lambda text: None,
], ids=["edited", "missing"])
def test_tables_kept_apart_that_are_not_the_ones_the_head_sums_up_are_refused(tmp_path, edit):
    catalogue = lineage_of(tmp_path / "cat.db", 4)
    store = Store(catalogue)
    key = json.dumps([DOMAIN, "Order"])
    document = store.engine.load(store.summaries, {"key": key})
    text = edit(document["summary"]["text"])
    if text is None:
        store.engine.remove(store.summaries, key)
    else:
        document["summary"]["text"] = text
        store.engine.save(store.summaries, key, {k: v for k, v in document.items() if k != "_id"})
    assert publish(order_class(4), catalogue, DOMAIN, dry_run=True).status == "unchanged"  # reads no table
    with pytest.raises(CatalogueError, match="its tables are not the ones it sums up"):
        publish(breaking_candidate(), catalogue, DOMAIN, dry_run=True)
    proc = run_orna("export", "--all", "--catalogue", str(tmp_path / "cat.db"), cwd=tmp_path)
    assert proc.returncode == 2 and "its tables are not the ones it sums up" in proc.stderr, proc.stderr


def test_fingerprints_kept_apart_and_edited_are_refused_where_they_are_read(tmp_path):
    catalogue = lineage_of(tmp_path / "cat.db", 4)
    before = verdict(catalogue, order_class(5))
    store = Store(catalogue)
    key = json.dumps([DOMAIN, "Order"])
    document = store.engine.load(store.fingerprints, {"key": key})
    document["fingerprints"]["text"] = document["fingerprints"]["text"][::-1]
    store.engine.save(store.fingerprints, key, {k: v for k, v in document.items() if k != "_id"})
    assert verdict(catalogue, order_class(5)) == before  # a check that removes no field reads no fingerprint
    with pytest.raises(CatalogueError, match="its fingerprints are not the ones it sums up"):
        publish(order_class(5), catalogue, DOMAIN)
    proc = run_orna("export", "--all", "--catalogue", str(tmp_path / "cat.db"), cwd=tmp_path)
    assert proc.returncode == 2 and "its fingerprints are not the ones it sums up" in proc.stderr, proc.stderr
