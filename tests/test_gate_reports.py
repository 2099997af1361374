"""What the gate's commands print where teams run them: the report, its exit status, and its files.

Run against the shop repository's committed baseline with explicit targets, as the commands take
them today; `test_repository_gate.py` runs the configured recipe.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import run_orna, run_orna_in_terminal, run_python
from shop_repository import STARS, build, edit, install, line_of, pull_request, run_gate

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHOP = ("--catalogue", "catalogue.json", "--domain", "shop")
ORDER, REVIEW = "shopapp.orders:Order", "shopapp.reviews:Review"
ORDER_TREE = {"Order", "Customer", "Preferences", "Product"}
WRITE_REVIEWS = """
from orna_engine import SqliteEngine
from shopapp.catalog import Product
from shopapp.reviews import Review

Review._engine = SqliteEngine.at({path!r})
for number, stars in enumerate({stars!r}):
    Review(id=f"r{{number}}", stars=stars, product=Product(sku="x")).save()
"""


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    return build(tmp_path_factory.mktemp("repository"))


def add_gift(root, code):
    edit(code / "orders.py", '    notes = StringField(description="Notes")\n',
         '    notes = StringField(description="Notes")\n    gift = StringField(description="Gift note")\n')


def narrow_stars(root, code, to='["1", "2", "3"]'):
    edit(code / "reviews.py", STARS, to)


def break_reviews(root, code):
    with open(code / "reviews.py", "a") as file:
        file.write("\n\ndef broken(:\n")


def reviews_store(root, name, stars):
    """A store file of Review documents with these stars, as the application wrote them."""
    path = str(root / name)
    proc = run_python(WRITE_REVIEWS.format(path=path, stars=stars), cwd=root)
    assert proc.returncode == 0, proc.stderr
    return path


def junit_failures(text):
    suites = ElementTree.fromstring(text)
    return int(suites.get("failures")), suites


# (change, target, --fail-on, exit status): what the report counts as failing is what the status counts.
AGREEMENT = [
    (add_gift, ORDER, "any", 1),
    (add_gift, ORDER, "review", 0),
    (add_gift, ORDER, "breaking", 0),
    (narrow_stars, REVIEW, "any", 1),
    (narrow_stars, REVIEW, "breaking", 1),
]


@pytest.mark.parametrize("change, target, fail_on, status", AGREEMENT)
def test_exit_status_and_report_count_the_same_failures(clone, tmp_path, change, target, fail_on, status):
    root = pull_request(clone, tmp_path, change)
    proc = run_gate(root, "check", target, *SHOP, "--fail-on", fail_on, "--format", "junit")
    assert proc.returncode == status, proc.stderr
    failures, _ = junit_failures(proc.stdout)
    assert bool(failures) == bool(status), proc.stdout
    proc = run_gate(root, "check", target, *SHOP, "--fail-on", fail_on, "--format", "github")
    assert proc.returncode == status, proc.stderr
    assert any(line.startswith("::error") for line in proc.stdout.splitlines()) == bool(status), proc.stdout
    proc = run_gate(root, "check", target, *SHOP, "--fail-on", fail_on, "--format", "markdown")
    assert proc.returncode == status and (": fails (" in proc.stdout.splitlines()[0]) == bool(status), proc.stdout


# (change, target, mode, exit status): publish fails on what its mode refuses, compatible or to review.
PUBLISHES = [
    (add_gift, ORDER, "backward-transitive", 0),
    (narrow_stars, REVIEW, "backward-transitive", 1),
    (lambda root, code: edit(code / "reviews.py", 'description="Stars"', 'description="Stars", max_length=1'),
     REVIEW, "backward+review", 1),
    (lambda root, code: edit(code / "reviews.py", 'description="Stars"', 'description="Stars", max_length=1'),
     REVIEW, "backward", 0),
]


@pytest.mark.parametrize("change, target, mode, status", PUBLISHES)
def test_publish_reports_fail_exactly_what_it_refuses(clone, tmp_path, change, target, mode, status):
    root = pull_request(clone, tmp_path, change)
    catalogue = ["--catalogue", "catalogue.db", "--domain", "shop"]
    assert run_gate(root, "mode", "shop", mode, "--catalogue", "catalogue.db").returncode == 0
    counted = {
        "junit": lambda out: junit_failures(out)[0],
        "github": lambda out: sum(line.startswith("::error") for line in out.splitlines()),
        "markdown": lambda out: sum(line.startswith("| failure |") for line in out.splitlines()),
    }
    for form, failing in counted.items():
        proc = run_gate(root, "publish", target, *catalogue, "--dry-run", "--format", form)
        assert proc.returncode == status and bool(failing(proc.stdout)) == bool(status), (form, proc.stdout)


def test_markdown_is_a_table_whose_cells_hold_hostile_text(clone, tmp_path):
    root = pull_request(clone, tmp_path, lambda root, code: narrow_stars(root, code, '["1", "2|<b>3</b>"]'))
    proc = run_gate(root, "publish", REVIEW, *SHOP, "--dry-run", "--format", "markdown")
    assert proc.returncode == 1, proc.stderr
    rows = [line for line in proc.stdout.splitlines() if line.startswith("|")]
    assert len(rows) >= 3 and re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", rows[1]), proc.stdout
    cells = [len(re.findall(r"(?<!\\)\|", row)) for row in rows]
    assert len(set(cells)) == 1, "a | in a message splits no cell"
    assert any("FIELD_CHOICES_NARROWED" in row and "Review" in row for row in rows[2:])
    assert "<b>" not in proc.stdout


@pytest.mark.parametrize("form", ["github", "junit", "markdown", "json"])
def test_an_error_is_reported_in_the_chosen_format(clone, tmp_path, form):
    root = pull_request(clone, tmp_path, break_reviews)
    proc = run_gate(root, "check", REVIEW, *SHOP, "--format", form)
    assert proc.returncode == 2 and proc.stderr.startswith("error: cannot import module"), proc.stderr
    if form == "github":
        line = line_of(root / "shopapp/reviews.py", "def broken(")
        errors = [text for text in proc.stdout.splitlines() if text.startswith("::")]
        assert len(errors) == 1 and errors[0].startswith(f"::error file=shopapp/reviews.py,line={line}"), proc.stdout
    elif form == "markdown":
        assert proc.stdout.startswith("### orna_models check: error\n\ncannot import module"), proc.stdout
    elif form == "json":  # a tool reads the status and the one line on stderr
        assert proc.stdout == ""
    else:
        suites = ElementTree.fromstring(proc.stdout)
        assert suites.get("errors") == "1" and len(suites.findall(".//error")) == 1, proc.stdout
        assert "cannot import module" in suites.find(".//error").get("message")


def test_a_broken_module_of_a_held_class_is_the_users_not_the_baselines(clone, tmp_path):
    root = pull_request(clone, tmp_path, lambda root, code: (code / "customers.py").write_text(
        (code / "customers.py").read_text() + "\n\ndef broken(:\n"))
    line = line_of(root / "shopapp/customers.py", "def broken(")
    for command in (["check", ORDER, *SHOP], ["publish", ORDER, *SHOP, "--dry-run"]):
        proc = run_gate(root, *command, "--format", "github")
        assert proc.returncode == 2 and "catalogue.json" not in proc.stdout + proc.stderr, proc.stderr
        error, = proc.stdout.splitlines()
        assert error.startswith(f"::error file=shopapp/customers.py,line={line},") and "shopapp.customers" in error
    # What needs none of the code reads the baseline as it is: its listing, a tree that holds no Customer.
    proc = run_gate(root, "list", "--catalogue", "catalogue.json")
    assert proc.returncode == 0 and "Customer" in proc.stdout, proc.stderr
    assert run_gate(root, "publish", REVIEW, *SHOP, "--dry-run").returncode == 0
    # An import proves the file against the code: the module at fault is named, and what needs it.
    proc = run_gate(root, "import", "catalogue.json", "--catalogue", str(tmp_path / "copy.db"), "--new")
    assert proc.returncode == 2 and proc.stderr.startswith("error: cannot import module 'shopapp.customers' (needed"
                                                           " by catalogue.json: model shop/Customer"), proc.stderr


def narrow_and_remove(root, code):
    narrow_stars(root, code)
    edit(code / "orders.py", '    notes = StringField(description="Notes")\n', "")


@pytest.mark.parametrize("layout, folder", [("flat", "docs"), ("src", ".")])
def test_annotations_name_the_checkout_file_whatever_the_layout(tmp_path_factory, tmp_path, layout, folder):
    """From a folder of the checkout, GITHUB_WORKSPACE at its root; or the src/ layout installed,
    its classes imported from a copy outside git (as from site-packages)."""
    clone = build(tmp_path_factory.mktemp(f"{layout}-repository"), layout=layout)
    root = pull_request(clone, tmp_path, narrow_and_remove, layout=layout)
    code = root / ("src/shopapp" if layout == "src" else "shopapp")
    (root / folder).mkdir(exist_ok=True)
    env = {"CI": "true", "GITHUB_WORKSPACE": str(root), "PYTHONPATH": str(root), **install(root, layout)}
    prefix = "src/shopapp" if layout == "src" else "shopapp"
    for target, path, line, rule in ((REVIEW, "reviews.py", line_of(code / "reviews.py", "stars ="),
                                      "FIELD_CHOICES_NARROWED"),
                                     (ORDER, "orders.py", line_of(code / "orders.py", "class Order"), "FIELD_REMOVED")):
        proc = run_orna("check", target, "--catalogue", str(root / "catalogue.json"), "--domain", "shop",
                        "--format", "github", cwd=root / folder, env=env)
        assert proc.returncode == 1, proc.stderr
        error, = [text for text in proc.stdout.splitlines() if text.startswith("::error")]
        assert error.startswith(f"::error file={prefix}/{path},line={line},title={rule}::"), proc.stdout
        assert rule != "FIELD_REMOVED" or "(removed: shown on the class)" in error


@pytest.mark.parametrize("dry_run", [True, False])
def test_publish_reports_compatible_findings_and_every_model(clone, tmp_path, dry_run):
    root = pull_request(clone, tmp_path, add_gift)
    catalogue = ["--catalogue", "catalogue.db", "--domain", "shop"]
    args = ["--dry-run"] * dry_run
    proc = run_gate(root, "publish", ORDER, *catalogue, *args, "--format", "junit")
    assert proc.returncode == 0, proc.stderr
    failures, suites = junit_failures(proc.stdout)
    assert failures == 0 and {case.get("name") for case in suites.iter("testcase")} == ORDER_TREE, proc.stdout
    shutil.copy(clone / "catalogue.db", root / "catalogue.db")  # the same publish again, from the start
    proc = run_gate(root, "publish", ORDER, *catalogue, *args, "--format", "github")
    assert proc.returncode == 0, proc.stderr
    assert any(line.startswith("::notice ") and "title=FIELD_ADDED" in line and "Order.gift" in line
               for line in proc.stdout.splitlines()), proc.stdout


@pytest.mark.parametrize("shown_in", ["log", "terminal"])
@pytest.mark.parametrize("command", [["publish", "--dry-run"], ["check"]])
def test_data_results_name_the_first_five_documents(clone, tmp_path, command, shown_in):
    root = pull_request(clone, tmp_path, narrow_stars)
    data = reviews_store(root, "data.db", ["1", "5", "4", "5", "4", "5", "4"])
    args = [command[0], REVIEW, *SHOP, *command[1:], "--data", data]
    if shown_in == "log":
        proc = run_gate(root, *args)
    else:
        proc = run_orna_in_terminal(*args, cwd=root, env={"COLUMNS": "200"})
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    for number, stars in ((1, "5"), (2, "4"), (3, "5"), (4, "4"), (5, "5")):
        assert any(f"r{number}'" in line and "stars" in line and stars in line for line in lines), proc.stdout
    assert "r6'" not in proc.stdout and "6 of 7 documents" in proc.stdout


@pytest.mark.parametrize("targets", [[REVIEW], [ORDER, REVIEW]])
def test_a_check_shows_the_offending_documents_on_a_terminal_for_one_root_or_several(clone, tmp_path, targets):
    root = pull_request(clone, tmp_path, narrow_stars)
    data = reviews_store(root, "data.db", ["1", "5", "4"])
    proc = run_orna_in_terminal("check", *targets, *SHOP, "--data", data, cwd=root, env={"COLUMNS": "200"})
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    block = next(index for index, line in enumerate(lines) if line.startswith("data FIELD_CHOICES_NARROWED Review.stars:"))
    assert "2 of 3 documents" in lines[block], proc.stdout
    # Each offending document on a line of its own, the first of them too.
    for number, line in enumerate(lines[block + 1:block + 3], start=1):
        assert line.startswith("  ") and f"'r{number}'" in line and "stars" in line, proc.stdout


SAFE_LEVEL = {  # form -> how the accepted change's level reads there
    "text": lambda out: "safe on stored data FIELD_CHOICES_NARROWED" in out,
    "json": lambda out: [item["level"] for model in json.loads(out)["models"]
                         for item in model["accepted_on_data"]] == ["safe on stored data"],
    "github": lambda out: re.search(r"^::notice [^:]*::safe on stored data: Review\.stars", out, re.M) is not None,
    "junit": lambda out: "safe on stored data FIELD_CHOICES_NARROWED" in out and "breaking" not in out,
}


@pytest.mark.parametrize("form", SAFE_LEVEL)
def test_a_change_accepted_on_data_reads_safe_in_every_format(clone, tmp_path, form):
    root = pull_request(clone, tmp_path, narrow_stars)
    data = reviews_store(root, "data.db", ["1", "2", "3"])
    proc = run_gate(root, "publish", REVIEW, *SHOP, "--dry-run", "--data", data, "--format", form)
    assert proc.returncode == 0, proc.stderr
    assert SAFE_LEVEL[form](proc.stdout), proc.stdout


def test_json_gives_offending_values_as_json(clone, tmp_path):
    root = pull_request(clone, tmp_path, narrow_stars)
    data = reviews_store(root, "data.db", ["5", "4", "5"])
    proc = run_gate(root, "check", REVIEW, *SHOP, "--data", data, "--json")
    found, = [change["data"] for change in json.loads(proc.stdout)["changes"] if "data" in change]
    assert {item["value"]: item["documents"] for item in found["values"]} == {"5": 2, "4": 1}


def test_log_lines_say_the_mode_and_the_approval_once(clone, tmp_path):
    def two_offences(root, code):
        edit(code / "orders.py", '    notes = StringField(description="Notes")\n', "")
        edit(code / "catalog.py", '["S", "M", "L"]', '["S", "M"]')

    root = pull_request(clone, tmp_path, two_offences)
    proc = run_gate(root, "publish", ORDER, *SHOP, "--dry-run")
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    findings = [line for line in lines if line.startswith("breaking ")]
    assert len(findings) == 2 and all(len(line) < 200 for line in findings), proc.stdout
    assert not any("mode backward-transitive" in line or "allow-breaking" in line for line in findings)
    assert sum("backward-transitive" in line for line in lines) == 1, proc.stdout
    assert sum("waiver" in line or "allow-breaking" in line for line in lines) == 1, proc.stdout


@pytest.mark.parametrize("args", [["--all", "--catalogue", "catalogue.db"], [ORDER, "--domain", "shop"]])
def test_export_to_a_file_says_so(clone, tmp_path, args):
    root = pull_request(clone, tmp_path, lambda root, code: None)
    proc = run_gate(root, "export", *args, "-o", "out.json")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "wrote out.json\n", "")


def test_a_published_version_reviews_line_by_line(clone, tmp_path):
    root = pull_request(clone, tmp_path, add_gift)
    for args in (("publish", ORDER, "--catalogue", "catalogue.db", "--domain", "shop"),
                 ("export", "--all", "--catalogue", "catalogue.db", "-o", "catalogue.json")):
        proc = run_gate(root, *args)
        assert proc.returncode == 0, proc.stderr
    keys = ('"number":', '"tree_fingerprint":', '"held":', '"content":', '"fields":')
    text = (root / "catalogue.json").read_text()
    assert all(sum(key in line for key in keys) <= 1 for line in text.splitlines()), "one entry a line"
    diff = subprocess.run(["git", "diff", "-U0", "--", "catalogue.json"], cwd=root, capture_output=True, text=True)
    added = [line for line in diff.stdout.splitlines() if line.startswith("+") and not line.startswith("+++")]
    gift = [line for line in added if '"gift"' in line]
    assert len(gift) == 2 and all(len(line) < 400 for line in gift), "the record's field and the version's"
    assert run_gate(root, "list", "--catalogue", "catalogue.json").returncode == 0


def test_a_server_without_a_catalogue_says_to_give_new(clone, tmp_path, postgres_dsn):
    proc = run_gate(clone, "publish", ORDER, "--catalogue", postgres_dsn, "--domain", "shop")
    assert proc.returncode == 2 and "holds no model catalogue" in proc.stderr and "give --new" in proc.stderr


def test_the_quickstarts_outputs_are_ignored(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not on PATH")
    with open(os.path.join(ROOT, "README.md")) as file:
        quickstart = file.read().split("## Quickstart", 1)[1].split("\n## ", 1)[0]
    written = re.findall(r"^python -m orna_models .* -o (\S+)", quickstart, re.M)
    # A folder's output (site) is a file in it: git tells a folder's pattern only by a path inside.
    outputs = [f"examples/{name}" if "." in name else f"examples/{name}/index.html" for name in written]
    assert "examples/catalogue.json" in outputs
    proc = subprocess.run(["git", "check-ignore", "--no-index", *outputs], cwd=ROOT, capture_output=True, text=True)
    assert sorted(proc.stdout.split()) == sorted(outputs)


def test_pytest_says_why_a_test_was_skipped(tmp_path):
    (tmp_path / "test_skipping.py").write_text('import pytest\n\ndef test_it():\n    pytest.skip("no server here")\n')
    proc = subprocess.run([sys.executable, "-m", "pytest", "-c", os.path.join(ROOT, "pyproject.toml"),
                           "--rootdir", str(tmp_path), "-p", "no:cacheprovider", "-p", "no:xdist",
                           str(tmp_path / "test_skipping.py")], capture_output=True, text=True, cwd=tmp_path)
    assert "no server here" in proc.stdout, proc.stdout
