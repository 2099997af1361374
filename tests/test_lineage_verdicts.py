"""Over generated histories of distinct contents: the gate's verdict on a candidate, reached through
the comparisons it shares across the lineage or through the lineage's summary, is the verdict of
comparing it with each version in full: the same offences, rules and versions named, in the same
order. Judged forward against the versions live readers use (and retired versions skipped), it is
the full verdict of each direction restricted to the versions that direction keeps. A replay of a
history refuses what judging each version against the ones before it in full refuses.
"""
from hypothesis import given, settings
from hypothesis import strategies as st

from orna_models.catalogue.gate import summary as lineage_summary
from orna_models.catalogue.gate.compare import Comparer, compare_models
from orna_models.catalogue.gate.lineage import places, projection, projection_text
from orna_models.catalogue.gate.verdict import Compared, Scope, Summarised, gate, judge
from orna_models.catalogue.model.canonical import canonical_text
from orna_models.catalogue.model.description import description
from orna_models.catalogue.model.modes import MODES
from orna_models.catalogue.model.versions import Entry, Version
from orna_models.catalogue.store.history import replay

FIELD_CLASSES = ("orna_fields.StringField", "orna_fields.BooleanField", "orna_engine.ListField",
                 "orna_engine.EmbeddedDocumentField")

params = st.fixed_dictionaries({}, optional={
    "required": st.booleans(),
    "default": st.sampled_from([None, "v", ""]),
    "choices": st.lists(st.sampled_from(["p", "q", "r"]), max_size=3, unique=True),
    "document_type": st.fixed_dictionaries({"module": st.sampled_from(["m", "n"]),
                                            "class": st.sampled_from(["A", "B", "C"])}),
})
item_class = st.fixed_dictionaries({"module": st.just("orna_fields"),
                                    "class": st.sampled_from(["StringField", "BooleanField"])})


# Descriptions that look like the members of an entry, or end in an escape, as well as plain ones.
descriptions = st.sampled_from(["", "x", "y", None, ',"description":"x",', '\\"'])


@st.composite
def field_entries(draw):
    entry = {"name": draw(st.sampled_from("abcd")), "class": draw(st.sampled_from(FIELD_CLASSES)),
             "description": draw(descriptions), "params": draw(params)}
    if draw(st.booleans()):
        entry["list_params"] = {**draw(params), "field_class": draw(item_class)}
    return entry


models = st.fixed_dictionaries({
    "domain": st.just("d"), "name": st.just("M"),
    "module": st.sampled_from(["app", "other"]),
    "kind": st.sampled_from(["stored", "embedded"]),
    "parent": st.sampled_from(["orna_engine.Document", "orna_engine.EmbeddedDocument", "app.Base"]),
    "settings": st.fixed_dictionaries({}, optional={
        "collection_name": st.sampled_from(["m", "n"]),
        "key_fields": st.lists(st.sampled_from("ab"), max_size=2),
        "visibility": st.sampled_from(["public", "protected"]),
    }),
    # Names may repeat: a field stored twice under one name is compared as the rules compare it.
    "fields": st.lists(field_entries(), max_size=5),
})

# Versions of distinct contents, mostly sharing their parts: each is an edit of an earlier one.
histories = st.lists(models, min_size=1, max_size=12, unique_by=canonical_text)


def lineage_of(history):
    described = [description(model) for model in history]
    return [Compared(number, model.fingerprint, model) for number, model in enumerate(described, start=1)]


def verdict_rows(verdict):
    return verdict.compared, [(item.change, item.versions, item.directions) for item in verdict.offences]


@settings(max_examples=100, deadline=None)
@given(histories, models, st.sampled_from(sorted(MODES)))
def test_the_shared_comparisons_give_the_pairwise_verdict(history, candidate, mode):
    lineage = lineage_of(history)
    new = description(candidate)
    pairwise = judge(new, lineage, mode, compare_models)
    assert verdict_rows(judge(new, lineage, mode, Comparer(new))) == verdict_rows(pairwise)
    assert verdict_rows(gate([new], {new.key: lineage}, {new.key: mode})[0]) == verdict_rows(pairwise)


@settings(max_examples=60, deadline=None)
@given(histories, models)
def test_each_version_gets_the_changes_of_its_own_comparison(history, candidate):
    new = description(candidate)
    comparer = Comparer(new)
    for version in lineage_of(history):
        assert comparer(version.description, new) == compare_models(version.description, new)


def held_model(name, kind, collection, field_class):
    settings = {"collection_name": collection} if kind == "stored" else {}
    return description({"domain": "d", "name": name, "module": "m", "kind": kind, "parent": "orna_engine.Document",
                        "settings": settings, "fields": [{"name": "v", "class": field_class, "description": "",
                                                          "params": {}}]})


# The classes a version's fields may hold, by (name, version): embedded or stored, alike or not.
HELD = {("A", 1): held_model("A", "embedded", None, "orna_fields.StringField"),
        ("A", 2): held_model("A", "embedded", None, "orna_fields.BooleanField"),
        ("B", 1): held_model("B", "stored", "m", "orna_fields.StringField"),
        ("B", 2): held_model("B", "stored", "n", "orna_fields.StringField"),
        ("C", 1): held_model("C", "embedded", None, "orna_fields.BooleanField")}
CANDIDATE_HELD = {"A": held_model("A", "embedded", None, "orna_fields.StringField"),
                  "C": held_model("C", "embedded", None, "orna_fields.StringField"),
                  "B": held_model("B", "stored", "m", "orna_fields.StringField")}.get

pins = st.dictionaries(st.sampled_from("ABC"), st.sampled_from([1, 2]))
unique_names = [lambda model: len({item["name"] for item in model["fields"]}) == len(model["fields"])]
summarised_histories = st.lists(st.tuples(models.filter(unique_names[0]), pins), min_size=1, max_size=12,
                                unique_by=lambda pair: canonical_text(pair[0]))


def looked_up(held):
    return lambda name: HELD.get((name, held[name][1]), HELD.get((name, 1))) if name in held else None


def summarised(history):
    """The lineage of (model, pins) versions as its summary and as versions read in full."""
    described = [description(model) for model, _ in history]
    rows = [lineage_summary.row(number, model.fingerprint, model.as_json(),
                                {name: ["d", version] for name, version in held.items()})
            for number, (model, (_, held)) in enumerate(zip(described, history), start=1)]
    summary = lineage_summary.summarise(rows)

    def entries(field, mask):
        return [(place, next(item.as_json() for item in described[place].fields if item.name == field))
                for place in places(mask)]

    full = [Compared(number, model.fingerprint, model, looked_up({k: ("d", v) for k, v in held.items()}))
            for number, (model, (_, held)) in enumerate(zip(described, history), start=1)]
    return Summarised(summary, looked_up, entries), full


@settings(max_examples=300, deadline=None)
@given(summarised_histories, models, st.sampled_from(sorted(MODES)))
def test_the_summary_gives_the_pairwise_verdict(history, candidate, mode):
    lineage, full = summarised(history)
    new = description(candidate)
    pairwise = judge(new, full, mode, compare_models, CANDIDATE_HELD)
    assert verdict_rows(judge(new, lineage, mode, held=CANDIDATE_HELD)) == verdict_rows(pairwise)


@settings(max_examples=100, deadline=None)
@given(summarised_histories, models.filter(unique_names[0]), pins)
def test_a_summary_is_what_its_stored_text_decodes_to(history, model, held):
    lineage, _ = summarised(history)
    decoded = lineage_summary.decode(lineage.summary.text, "d", "M", "here", lambda: lineage.summary.fingerprints_text,
                                     tables=lambda: lineage.summary.tables_text)
    assert decoded == lineage.summary
    assert lineage_summary.rows(decoded) == [lineage_summary.row(*item) for item in _rows_of(history)]
    published = description(model)
    grown = lineage_summary.with_version(decoded, lineage_summary.row(
        len(history) + 1, published.fingerprint, published.as_json(), {k: ["d", v] for k, v in held.items()}))
    kept = [item for item in _rows_of(history) if item[1] != published.fingerprint]
    rebuilt = lineage_summary.summarise([*(lineage_summary.row(*item) for item in kept), lineage_summary.row(
        len(history) + 1, published.fingerprint, published.as_json(), {k: ["d", v] for k, v in held.items()})])
    assert grown.text == rebuilt.text


def _rows_of(history):
    return [(number, description(model).fingerprint, description(model).as_json(),
             {name: ["d", version] for name, version in held.items()})
            for number, (model, held) in enumerate(history, start=1)]


@settings(max_examples=200, deadline=None)
@given(models)
def test_a_fields_text_without_its_description_is_its_canonical_text(model):
    for item in description(model).fields:
        assert projection_text(item) == canonical_text(projection(item.as_json()))


# ---- judged forward against the versions in use, retired versions skipped ----

TRANSITIVE = sorted(mode for mode, (directions, transitive, _) in MODES.items() if transitive)


@st.composite
def scopes(draw, count):
    """A Scope over `count` versions: some retired (never the latest), a set of them live, or every one."""
    retired = draw(st.integers(min_value=0, max_value=count - 1))
    live = draw(st.none() | st.sets(st.integers(min_value=1, max_value=count)))
    return retired, live


def scope_of(full, retired, live):
    return Scope(retired, None if live is None else frozenset(full[number - 1].fingerprint for number in live))


def one_way(mode, direction):
    """The mode that guards only `direction` as `mode` guards it."""
    return direction + "-transitive" + ("+review" if mode.endswith("+review") else "")


def by_change(verdict):
    return {canonical_text(item.change.as_json()): (set(item.versions), set(item.directions))
            for item in verdict.offences}


@settings(max_examples=300, deadline=None)
@given(summarised_histories.flatmap(lambda history: st.tuples(st.just(history), scopes(len(history)))), models,
       st.sampled_from(TRANSITIVE))
def test_forward_against_the_live_versions_is_the_full_verdict_restricted_to_them(drawn, candidate, mode):
    history, (retired, live) = drawn
    lineage, full = summarised(history)
    new = description(candidate)
    scope = scope_of(full, retired, live)
    scoped = judge(new, full, mode, compare_models, CANDIDATE_HELD, scope)
    # The summary reaches the same verdict, offence for offence and in the same order.
    assert verdict_rows(judge(new, lineage, mode, held=CANDIDATE_HELD, scope=scope)) == verdict_rows(scoped)
    kept = [version for version in full if version.number > retired]
    read_forward = [version for version in kept if live is None or version.number in live or version is full[-1]]
    expected = {}
    for direction, versions in (("backward", kept), ("forward", read_forward)):
        if direction not in MODES[mode][0]:
            continue
        for key, (numbers, _) in by_change(judge(new, versions, one_way(mode, direction), compare_models,
                                                 CANDIDATE_HELD)).items():
            found = expected.setdefault(key, (set(), set()))
            found[0].update(numbers)
            found[1].add(direction)
    assert by_change(scoped) == expected
    assert scoped.compared == [version.number for version in kept
                               if "backward" in MODES[mode][0] or version in read_forward]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(models, pins), min_size=1, max_size=10), st.sampled_from(sorted(MODES)))
def test_a_replay_through_summaries_refuses_what_judging_each_version_against_the_ones_before_does(history, mode):
    # Contents may come back (a restore) and names may repeat (a lineage without a summary).
    described = [description(model) for model, _ in history]
    entries = [Entry("d", "M", Version(number, model.fingerprint, model.as_json(), "t", "", {}, 1, [], None, None),
                     {name: ["d", version] for name, version in held.items()})
               for number, (model, (_, held)) in enumerate(zip(described, history), start=1)]
    expected = []
    for index, entry in enumerate(entries):
        earlier = [Compared(item.version.number, item.version.fingerprint, described[place], looked_up(item.held))
                   for place, item in enumerate(entries[:index])]
        verdict = judge(described[index], earlier, mode, compare_models, looked_up(entry.held))
        if verdict.offences:
            expected.append((entry.version.number, verdict_rows(verdict)[1]))

    def held(domain, name, number):
        return HELD.get((name, number), HELD.get((name, 1)))

    assert [(version.number, [(item.change, item.versions, item.directions) for item in offences])
            for version, offences in replay(entries, mode, held)] == expected
