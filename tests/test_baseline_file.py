"""The baseline file: a whole catalogue in one text file, read as the catalogue it was exported from."""
import collections
import difflib
import json
import shutil

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import run_orna
from sample_apps import EACH_KIND_OF_CHANGE
from orna_models.catalogue.store import baseline_engine as baseline

# (V, what it shows): each answered by check and publish --dry-run against the file as against
# the catalogue file it was exported from.
CHANGES = [
    pytest.param(4, id="in sync with the latest version"),
    pytest.param(2, id="a compatible change"),
    pytest.param(3, id="a default dropped: refused only against version 1, by the transitive check"),
    pytest.param(5, id="a required field added: refused against every version"),
    pytest.param(6, id="a field removed from a model whose own mode is none"),
    pytest.param(1, id="back to version 1, which dropped code"),
]


def orna(folder, *args, version=1):
    return run_orna(*args, cwd=folder, env={"V": str(version)})


def ok(proc):
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """A folder with app.py, cat.db (two publishes and a mode) and its baseline catalogue.json."""
    folder = tmp_path_factory.mktemp("baseline")
    (folder / "app.py").write_text(EACH_KIND_OF_CHANGE)
    for version, message in ((1, "first"), (4, "code, with a default")):
        ok(orna(folder, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales",
                "--message", message, *(["--new"] if version == 1 else []), version=version))
    ok(orna(folder, "mode", "sales", "Address", "none", "--catalogue", "cat.db"))
    ok(orna(folder, "export", "--all", "--catalogue", "cat.db", "-o", "catalogue.json"))
    return folder


def both(folder, *args, version=1):
    """(status, stdout) of a command against cat.db and against catalogue.json, the names of both
    catalogues written alike."""
    found = []
    for name in ("cat.db", "catalogue.json"):
        proc = orna(folder, *args, "--catalogue", name, version=version)
        assert proc.returncode in (0, 1), proc.stderr
        found.append((proc.returncode, proc.stdout.replace(name, "C")))
    return found


@pytest.mark.parametrize("version", CHANGES)
def test_check_and_a_dry_run_publish_answer_as_the_catalogue_does(published, version):
    for command in (["check", "app:Order", "--domain", "sales", "--json"],
                    ["check", "app:Order", "--domain", "sales", "--fail-on", "breaking"],
                    ["publish", "app:Order", "--domain", "sales", "--dry-run", "--json"],
                    ["publish", "app:Order", "--domain", "sales", "--dry-run"]):
        on_db, on_file = both(published, *command, version=version)
        assert on_file == on_db, command


def test_the_table_of_changes_meets_each_verdict(published):
    """The cases above are what they say: a refusal that only the transitive check makes among them."""
    def offences(version):
        args = ["publish", "app:Order", "--domain", "sales", "--dry-run", "--json", "--catalogue", "catalogue.json"]
        report = json.loads(orna(published, *args, version=version).stdout)
        return {(item["rule"], number) for model in report["models"] for item in model["offences"]
                for number in item["versions"]}

    assert offences(4) == offences(2) == offences(6) == set()
    # Against version 2, the latest, dropping the default is harmless; version 1 had no code at all.
    assert offences(3) == {("FIELD_ADDED_REQUIRED", 1)}
    assert offences(5) == {("FIELD_ADDED_REQUIRED", 1), ("FIELD_ADDED_REQUIRED", 2)}


@pytest.mark.parametrize("command", [
    ["list", "--json"],
    ["list"],
    ["show", "sales", "Order", "--json"],
    ["verify", "sales", "Order", "--json"],
    ["history", "sales", "Order", "--json"],
    ["history", "sales", "Address"],
    ["diff", "sales", "Order", "1", "2", "--json"],
    ["diff", "sales", "Order", "1", "current"],
    ["mode", "sales", "--json"],
    ["mode", "sales", "Address"],
    ["mode", "sales", "--recheck", "--json"],
    ["restore", "sales", "Order", "1", "--dry-run", "--json"],
    ["export", "--stored", "sales", "Order", "--version", "1"],
    ["export", "--stored", "sales", "Order", "--format", "mermaid"],
    ["export", "--all"],
], ids=" ".join)
def test_reading_commands_answer_as_the_catalogue_does(published, command):
    on_db, on_file = both(published, *command)
    assert on_file == on_db


def test_the_site_of_the_file_is_the_site_of_the_catalogue(published, tmp_path):
    pages = []
    for name in ("cat.db", "catalogue.json"):
        ok(orna(published, "site", "--catalogue", name, "-o", str(tmp_path / name)))
        pages.append((tmp_path / name / "index.html").read_text().replace(name, "C"))
    assert pages[0] == pages[1]


def test_the_same_catalogue_gives_the_same_bytes(published):
    first = (published / "catalogue.json").read_bytes()
    again = ok(orna(published, "export", "--all", "--catalogue", "cat.db"))
    assert again.encode() == first
    json.loads(first)  # one JSON document, as any reader reads it


def test_import_restores_records_history_and_modes(published, tmp_path):
    folder = tmp_path
    shutil.copy(published / "app.py", folder)
    shutil.copy(published / "catalogue.json", folder)
    shutil.copy(published / "cat.db", folder)
    out = ok(orna(folder, "import", "catalogue.json", "--catalogue", "new.db", "--new"))
    assert out == "imported 2 models, 3 versions and 1 mode of catalogue.json into new.db\n"
    # Exported again, the new catalogue gives the file it was made from, byte for byte.
    assert ok(orna(folder, "export", "--all", "--catalogue", "new.db")) == (folder / "catalogue.json").read_text()
    for command in (["history", "sales", "Order", "--json"], ["history", "sales", "Address", "--json"],
                    ["mode", "sales", "Address", "--json"]):
        assert [ok(orna(folder, *command, "--catalogue", name)) for name in ("cat.db", "new.db")] == \
            [ok(orna(folder, *command, "--catalogue", "cat.db"))] * 2
    # And a publish meets the same gate there: refused alike, then stored alike.
    for version, status in ((3, 1), (6, 0)):
        answers = []
        for name in ("cat.db", "new.db"):
            proc = orna(folder, "publish", "app:Order", "--catalogue", name, "--domain", "sales", "--json",
                        version=version)
            assert proc.returncode == status, proc.stderr
            answers.append(json.loads(proc.stdout))
        assert answers[0] == answers[1]
    numbers = [[v["number"] for v in json.loads(ok(orna(folder, "history", "sales", "Address", "--json",
                                                         "--catalogue", name)))["versions"]]
               for name in ("cat.db", "new.db")]
    assert numbers == [[1, 2], [1, 2]]


def test_a_server_restored_from_the_file_answers_as_the_file_does(published, postgres_dsn):
    ok(orna(published, "import", "catalogue.json", "--catalogue", postgres_dsn, "--new"))
    assert ok(orna(published, "export", "--all", "--catalogue", postgres_dsn)) == \
        (published / "catalogue.json").read_text()
    command = ["publish", "app:Order", "--domain", "sales", "--dry-run", "--json"]
    answers = [orna(published, *command, "--catalogue", name, version=3) for name in ("catalogue.json", postgres_dsn)]
    assert [(proc.returncode, proc.stdout) for proc in answers] == [(1, answers[0].stdout)] * 2


def test_import_into_a_catalogue_that_holds_one_stores_nothing(published, tmp_path):
    shutil.copy(published / "app.py", tmp_path)
    shutil.copy(published / "cat.db", tmp_path)
    before = ok(orna(tmp_path, "export", "--all", "--catalogue", "cat.db"))
    proc = orna(tmp_path, "import", str(published / "catalogue.json"), "--catalogue", "cat.db", "--new")
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.count("\n") == 1 and "already holds a catalogue" in proc.stderr
    assert ok(orna(tmp_path, "export", "--all", "--catalogue", "cat.db")) == before


@pytest.mark.parametrize("command", [
    ["publish", "app:Order", "--domain", "sales"],
    ["publish", "app:Order", "--domain", "sales", "--allow-breaking", "why not"],
    ["restore", "sales", "Order", "1"],
    ["mode", "sales", "none"],
    ["mode", "sales", "Order", "forward"],
    ["import", "catalogue.json"],
    ["import", "tree.json"],
], ids=" ".join)
def test_writes_into_the_file_are_refused_in_one_line(published, command):
    if not (published / "tree.json").exists():
        ok(orna(published, "export", "app:Order", "--domain", "sales", "-o", "tree.json", version=4))
    before = (published / "catalogue.json").read_bytes()
    proc = orna(published, *command, "--catalogue", "catalogue.json", version=2)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.count("\n") == 1
    assert "catalogue.json is a baseline file, read only" in proc.stderr
    assert (published / "catalogue.json").read_bytes() == before


def _model_span(lines, name):
    """The indexes of the lines of one model of the records."""
    start = lines.index(f'      "name": "{name}",') - 1
    return range(start, lines.index("    }", start) + 1)


def test_one_publish_changes_only_the_lines_of_what_changed(published, tmp_path):
    shutil.copy(published / "app.py", tmp_path)
    shutil.copy(published / "cat.db", tmp_path)
    before = (published / "catalogue.json").read_text().splitlines()
    # Address gains a field: its record and a new version of it change, nothing else does.
    ok(orna(tmp_path, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales", version=2))
    after = ok(orna(tmp_path, "export", "--all", "--catalogue", "cat.db")).splitlines()
    old_span, new_span = _model_span(before, "Address"), _model_span(after, "Address")
    added = []
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, before, after, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        assert all(index in old_span for index in range(i1, i2)), before[i1:i2]
        added += [(index, after[index]) for index in range(j1, j2)]
    # Beside the record, the lines of the new version and one separator (wherever the diff puts it).
    number = after.index('      "number": 2,', after.index('      "model": "Address",'))
    start, end = max(i for i in range(number) if after[i] == "    {"), after.index("    }", number)
    block = after[start:end + 1]
    outside = [line for index, line in added if index not in new_span]
    assert collections.Counter(outside) == collections.Counter([*block, "    ,"])
    version = json.loads("\n".join(block))
    assert (version["domain"], version["model"], version["number"]) == ("sales", "Address", 2)
    assert any('"name":"zip"' in line for index, line in added if index in new_span)
    assert any('"name":"zip"' in line for line in block)


@pytest.fixture
def damaged(published, tmp_path):
    """Writes a changed copy of the baseline file; gives its path."""
    shutil.copy(published / "app.py", tmp_path)
    document = json.loads((published / "catalogue.json").read_text())

    def write(change):
        text = change(document)
        path = tmp_path / "bad.json"
        path.write_text(text if isinstance(text, str) else json.dumps(document))
        return path

    return write


def _set(path, value):
    def change(document):
        *parents, last = path
        target = document
        for key in parents:
            target = target[key]
        target[last] = value
    return change


def _pop(path):
    def change(document):
        *parents, last = path
        target = document
        for key in parents:
            target = target[key]
        del target[last]
    return change


DAMAGE = [
    pytest.param(_set(["version"], 2), "has version 2", id="a later version of the format"),
    pytest.param(_set(["format"], "orna-catalogue"), "holds one exported tree", id="an exported tree"),
    pytest.param(_set(["format"], "other"), "neither a catalogue file nor", id="another format"),
    pytest.param(_set(["extra"], 1), "Additional properties", id="an entry the layout does not have"),
    pytest.param(_set(["versions", 0, "number"], 0), ".versions[0].number", id="version number 0"),
    pytest.param(_set(["versions", 0, "time"], None), ".versions[0].time", id="a time that is no text"),
    pytest.param(_set(["versions", 0, "held"], [["Address", "sales", 1]] * 2), "a held class is listed twice",
                 id="a held class twice"),
    pytest.param(_set(["versions", 0, "content", "module"], "elsewhere"),
                 "the fingerprint does not match its content", id="a version's content changed"),
    pytest.param(_pop(["versions", 1]), "has gaps", id="a version missing from a history"),
    pytest.param(_set(["versions", 2, "lineage"], 0), ".versions[2].lineage", id="lineage 0"),
    pytest.param(_set(["modes", 0, "mode"], "lenient"), ".modes[0].mode", id="an unknown mode"),
    pytest.param(lambda document: document["modes"].append(dict(document["modes"][0])), "a mode is set twice",
                 id="a mode twice"),
    pytest.param(_set(["models", 0, "fields", 0, "class"], "os.system"), "os.system",
                 id="a field class the naming policy refuses"),
    pytest.param(_set(["models", 0, "name"], "Adresse"), "the fingerprint does not match its content",
                 id="a record's content changed"),
    pytest.param(lambda document: document["models"].append(document["models"][0]), "is there twice",
                 id="a record twice"),
    pytest.param(lambda document: '{"format": "orna-catalogue-baseline", "models": [' * 60, "not a JSON file",
                 id="cut short"),
    pytest.param(lambda document: '{"format": "orna-catalogue-baseline", "v": ' + "[" * 120 + "]" * 120 + "}",
                 "nests deeper than the limit of 106", id="nested beyond the limit"),
]


@pytest.mark.parametrize("change, fragment", DAMAGE)
def test_a_damaged_file_is_refused_in_one_line(damaged, change, fragment):
    path = damaged(change)
    for command in (["list"], ["check", "app:Order", "--domain", "sales"]):
        proc = orna(path.parent, *command, "--catalogue", str(path))
        assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
        assert proc.stderr.count("\n") == 1 and str(path) in proc.stderr and fragment in proc.stderr, proc.stderr
    proc = orna(path.parent, "import", str(path), "--catalogue", "new.db", "--new")
    assert proc.returncode == 2 and not (path.parent / "new.db").exists()


def test_names_in_the_file_are_data_until_the_naming_policy_allows_them(damaged, tmp_path):
    (tmp_path / "evil.py").write_text("open('imported', 'w').close()\n")
    path = damaged(_set(["models", 0, "fields", 0, "class"], "evil.Field"))
    proc = run_orna("list", "--catalogue", str(path), cwd=tmp_path, env={"ORNA_TRUSTED_MODULES": "app,orna_fields,orna_engine"})
    assert proc.returncode == 2 and "evil.Field" in proc.stderr, proc.stderr
    assert not (tmp_path / "imported").exists()


def test_a_waiver_and_its_new_lineage_come_through_the_file(tmp_path):
    (tmp_path / "app.py").write_text(EACH_KIND_OF_CHANGE)
    ok(orna(tmp_path, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales", "--new", version=1))
    ok(orna(tmp_path, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales",
            "--allow-breaking", "all clients upgraded", version=3))
    ok(orna(tmp_path, "export", "--all", "--catalogue", "cat.db", "-o", "catalogue.json"))
    ok(orna(tmp_path, "import", "catalogue.json", "--catalogue", "new.db", "--new"))
    command = ["publish", "app:Order", "--domain", "sales", "--dry-run", "--json"]
    answers = [orna(tmp_path, *command, "--catalogue", name, version=5) for name in ("cat.db", "catalogue.json",
                                                                                       "new.db")]
    assert {(proc.returncode, proc.stdout) for proc in answers} == {(1, answers[0].stdout)}
    # The new lineage began at version 2: version 1, before the waiver, is not compared with.
    order, = [model for model in json.loads(answers[0].stdout)["models"] if model["model"] == "Order"]
    assert (order["compared"], {number for item in order["offences"] for number in item["versions"]}) == ([2], {2})
    histories = [json.loads(ok(orna(tmp_path, "history", "sales", "Order", "--json", "--catalogue", name)))
                 for name in ("cat.db", "catalogue.json", "new.db")]
    assert histories[0] == histories[1] == histories[2]
    assert [(v["lineage"], v["reason"]) for v in histories[0]["versions"]] == [(1, None), (2, "all clients upgraded")]


_SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-2, 2), st.sampled_from(["a", "b", ""]), st.just(1.0))
_DOCUMENT = st.dictionaries(st.sampled_from(["x", "y", "z"]), st.one_of(_SCALARS, st.lists(_SCALARS, max_size=2)))


@settings(max_examples=100, deadline=None)
@given(saves=st.lists(st.tuples(st.sampled_from(["c", "d"]), st.integers(0, 5), _DOCUMENT), max_size=20),
       criteria=st.dictionaries(st.sampled_from(["x", "y", "_id"]), st.one_of(_SCALARS, st.lists(_SCALARS, max_size=2)),
                                max_size=2))
def test_the_files_engine_finds_what_the_contract_says(saves, criteria):
    """Every document whose entries equal all the criteria (Python's ==), in first-save order; a
    replaced document keeps its place; each one found is a copy of its own."""
    engine = type("Engine", (baseline._Engine,), {"_documents": baseline._Documents(), "_label": "f"})
    expected = {}
    for collection, doc_id, data in saves:
        engine.save(collection, doc_id, data)
        expected.setdefault(collection, {})[doc_id] = {"_id": doc_id, **data}
    for collection in ("c", "d"):
        matching = [document for document in expected.get(collection, {}).values()
                    if all(key in document and document[key] == value for key, value in criteria.items())]
        found = engine.find(collection, criteria)
        assert found == matching
        assert engine.load(collection, criteria) == (matching[0] if matching else None)
        for document in found:
            document["x"] = ["changed"]
        assert engine.find(collection, criteria) == matching
    assert sorted(engine.collections()) == sorted(expected)
    engine._filled = True
    with pytest.raises(baseline.ReadOnly):
        engine.save("c", 0, {})
