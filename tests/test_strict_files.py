"""Every JSON file the catalogue reads is held to one reading: no key twice, a mode with its record, a
lineage that starts only with its reason; and a bad large file is refused at its first error in
bounded memory.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_orna
from sample_apps import REQUIRED_CODE



def orna(folder, *args, version=2):
    return run_orna(*args, cwd=folder, env={"V": str(version)})


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A folder with the app, a baseline file of two versions and a mode, and an exported tree."""
    folder = tmp_path_factory.mktemp("files")
    (folder / "app.py").write_text(REQUIRED_CODE)
    for version, *extra in ((1, "--new"), (2,)):
        assert orna(folder, "publish", "app:Order", "--catalogue", "cat.db", "--domain", "sales", *extra,
                    version=version).returncode == 0
    for args in (("mode", "sales", "full", "--message", "clients read old orders"),
                 ("export", "--all", "-o", "base.json"), ("export", "--stored", "sales", "Order", "-o", "order.json")):
        proc = orna(folder, *args, "--catalogue", "cat.db")
        assert proc.returncode == 0, proc.stderr
    return folder


def one_line(proc):
    assert proc.returncode == 2, proc.stdout
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1, proc.stderr
    return proc.stderr


def edited(files, name, edit):
    """A copy of the file `name` as `edit` changes its text, in the folder; its name."""
    (files / f"edited-{name}").write_text(edit((files / name).read_text()))
    return f"edited-{name}"


def at_end(text, entry):
    """The text of a JSON object with one more entry written after its last."""
    return text.rstrip()[:-1].rstrip() + f",\n  {entry}\n}}\n"


# (file, its edit, the key named twice)
DUPLICATES = {
    "a second modes at the end of a baseline": ("base.json", lambda text: at_end(text, '"modes": []'), "modes"),
    "a version's lineage twice": ("base.json", lambda text: text.replace('"lineage": 1,', '"lineage": 1, "lineage": 1,', 1),
                                  "lineage"),
    "a second root at the end of an exported tree": ("order.json", lambda text: at_end(text, '"root": "Order"'), "root"),
    "a parameter twice": ("order.json", lambda text: text.replace('"required":true', '"required":true,"required":true', 1),
                          "required"),
}


@pytest.mark.parametrize("case", DUPLICATES)
def test_a_key_twice_is_refused_by_every_reader(files, case):
    name, edit, key = DUPLICATES[case]
    path = edited(files, name, edit)
    readers = [("import", path, "--catalogue", f"new-{case}.db", "--new")]
    if name == "base.json":
        readers += [("mode", "sales", "--catalogue", path), ("history", "sales", "Order", "--catalogue", path)]
    for args in readers:
        assert key in one_line(orna(files, *args)), args
    assert not (files / f"new-{case}.db").exists()


def no_mode_changes(text):
    document = json.loads(text)
    assert document["modes"] and document["mode_changes"]
    line = json.dumps(document["mode_changes"][0], ensure_ascii=False)
    return text.replace(f"    {line}\n", "").replace('"mode_changes": [\n  ]', '"mode_changes": []')


def new_lineage_without_reason(text):
    """Version 2 of Order in lineage 2, with no waiver and no restore."""
    document = json.loads(text)
    version = next(item for item in document["versions"] if item["number"] == 2)
    assert version["lineage"] == 1 and not version["waived"]
    version["lineage"] = 2
    return json.dumps(document, ensure_ascii=False, indent=2)


@pytest.mark.parametrize("edit", [no_mode_changes, new_lineage_without_reason])
def test_a_baseline_without_the_record_of_a_change_is_refused(files, edit):
    path = edited(files, "base.json", edit)
    for args in (("import", path, "--catalogue", f"new-{edit.__name__}.db", "--new"),
                 ("history", "sales", "Order", "--catalogue", path),
                 ("publish", "app:Order", "--domain", "sales", "--dry-run", "--catalogue", path)):
        assert "sales" in one_line(orna(files, *args, version=3)), args


def test_the_unedited_files_are_read(files):
    for args in (("history", "sales", "Order", "--catalogue", "base.json"),
                 ("import", "base.json", "--catalogue", "copy.db", "--new"),
                 ("import", "order.json", "--catalogue", "tree.db", "--new")):
        proc = orna(files, *args)
        assert proc.returncode == 0, proc.stderr


# Runs the command line in this interpreter, then prints the peak memory of the process in KiB.
PEAK = textwrap.dedent("""
    import resource, runpy, sys
    sys.argv = ["orna_models", *sys.argv[1:]]
    try:
        runpy.run_module("orna_models", run_name="__main__", alter_sys=True)
    except SystemExit:
        pass
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""")
# Above the peak of the same command on a file of one wrong item. AddressSanitizer (preloaded for
# the instrumented build) pads and holds back every allocation, several times what it asks for.
MARGIN_KIB = 150 * 1024 * (4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1)
MODEL = {"name": "M", "domain": "d", "module": "m", "kind": "stored", "parent": "m.Base", "settings": {},
         "fields": [], "fingerprint": "0" * 64}
ITEMS = 60_000


def tree_file(models):
    return {"format": "orna-catalogue", "version": 1, "domain": "d", "root": "M", "fingerprint": "0" * 64,
            "models": models}


def baseline_file(models):
    return {"format": "orna-catalogue-baseline", "version": 1, "collection": "Catalogue", "models": models,
            "versions": [], "modes": [], "mode_changes": []}


# About 2 MB of wrong items each: every model wrong, every field wrong, a mapping of wrong values; a
# file that passes peaks near 100 MB.
LARGE_BAD = [
    pytest.param(lambda wrap: wrap([{"wrong": index} for index in range(ITEMS)]),
                 id="models without names"),
    pytest.param(lambda wrap: wrap([{**MODEL, "fields": [7] * (10 * ITEMS)}]),
                 id="fields that are numbers"),
    pytest.param(lambda wrap: wrap([{**MODEL, "settings": {
        "partition_info": {f"k{index}": {"$x": index} for index in range(ITEMS)}}}]),
                 id="a setting of tagged values"),
]


def import_peak(folder, document):
    """The stderr of `import` of the document, and the peak memory of its process in KiB."""
    (folder / "bad.json").write_text(json.dumps(document))
    proc = subprocess.run([sys.executable, "-c", PEAK, "import", "bad.json", "--catalogue", "new.db", "--new"],
                          capture_output=True, text=True, cwd=folder, timeout=600)
    return proc.stderr, int(proc.stdout.split()[-1])


@pytest.mark.parametrize("wrap", [tree_file, baseline_file])
@pytest.mark.parametrize("make", LARGE_BAD)
def test_the_layout_check_of_a_large_bad_file_stops_at_its_first_error(tmp_path, make, wrap):
    _, small = import_peak(tmp_path, wrap([{"wrong": 0}]))
    stderr, peak = import_peak(tmp_path, make(wrap))
    assert stderr.startswith("error: bad.json: ") and stderr.count("\n") == 1, stderr
    assert peak < small + MARGIN_KIB
    assert not (tmp_path / "new.db").exists()
