"""The gate over a whole repository, run as a CI job runs it on pull requests.

The configuration in `pyproject.toml` names every root and the baseline as committed on
`origin/main`; the job runs `publish --dry-run --format github` at the root of the checkout with
CI=true and its output piped. Each pull request below is one a team makes.
"""
import json

import pytest

from conftest import run_orna
from shop_repository import (
    STARS, build, edit, git, line_of, pull_request, run_gate, waiver,
)

RECIPE = ("publish", "--dry-run", "--format", "github")
NOTES_WAIVER = waiver(domain="shop", model="Order", field="notes", rule="FIELD_REMOVED",
                      reason="notes moved to the audit log (SHOP-12)")


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    return build(tmp_path_factory.mktemp("repository"))


def remove_notes(root, code):
    edit(code / "orders.py", '    notes = StringField(description="Notes")\n', "")


def narrow_stars(root, code):
    edit(code / "reviews.py", STARS, '["1", "2", "3"]')


def require_total(root, code):
    edit(code / "billing.py", 'StringField(description="Total")', 'StringField(description="Total", required=True)')


def both_roots(root, code):
    remove_notes(root, code)
    narrow_stars(root, code)


def move_product(root, code):
    git(root, "mv", str(code / "catalog.py"), str(code / "products.py"))
    for name in ("orders.py", "reviews.py"):
        edit(code / name, "from shopapp.catalog import", "from shopapp.products import")


def self_approve(root, code):
    """The break, and the committed baseline rewritten to hold it as published."""
    narrow_stars(root, code)
    scratch = str(root.parent / "scratch.db")
    for args in (("import", "catalogue.json", "--catalogue", scratch, "--new"),
                 ("publish", "shopapp.reviews:Review", "--catalogue", scratch, "--domain", "shop",
                  "--allow-breaking", "fine"),
                 ("export", "--all", "--catalogue", scratch, "-o", "catalogue.json")):
        proc = run_orna(*args, cwd=root)
        assert proc.returncode == 0, proc.stderr


def mode_line(root, code):
    edit(root / "catalogue.json", '"modes": []', '"modes": [\n    {"domain": "shop", "model": "", "mode": "none"}\n  ]')


def duplicate_key(root, code):
    text = (root / "catalogue.json").read_text().rstrip()
    assert text.endswith("}")
    (root / "catalogue.json").write_text(
        text[:-1].rstrip() + ',\n  "modes": [{"domain": "shop", "model": "", "mode": "none"}]\n}\n')


def waive_notes(root, code):
    remove_notes(root, code)
    with open(root / "pyproject.toml", "a") as file:
        file.write(NOTES_WAIVER)


def stale_waiver(root, code):
    with open(root / "pyproject.toml", "a") as file:
        file.write(waiver(domain="shop", model="Review", field="stars", rule="FIELD_CHOICES_NARROWED",
                          reason="fewer stars (SHOP-9)"))


def break_customers(root, code):
    with open(code / "customers.py", "a") as file:
        file.write("\n\ndef broken(:\n")


def annotation(command, path, line, rule):
    return f"::{command} file={path},line={line},title={rule}::"


# Each pull request: its change, the exit status of the recipe, and what each line of the job's
# output must show, as (text in one line, ...) with the line numbers of the changed files.
PULL_REQUESTS = {
    "order root": (remove_notes, 1, lambda root: [
        (annotation("error", "shopapp/orders.py", line_of(root / "shopapp/orders.py", "class Order"),
                    "FIELD_REMOVED"), "Order.notes", "removed")]),
    "review root": (narrow_stars, 1, lambda root: [
        (annotation("error", "shopapp/reviews.py", line_of(root / "shopapp/reviews.py", "stars ="),
                    "FIELD_CHOICES_NARROWED"), "Review.stars")]),
    "second domain": (require_total, 1, lambda root: [
        (annotation("error", "shopapp/billing.py", line_of(root / "shopapp/billing.py", "total ="),
                    "FIELD_NOW_REQUIRED"), "Invoice.total")]),
    "both roots in one run": (both_roots, 1, lambda root: [
        ("::error ", "title=FIELD_REMOVED", "Order.notes"), ("::error ", "title=FIELD_CHOICES_NARROWED", "Review.stars")]),
    "module moved across trees": (move_product, 0, lambda root: [
        ("::notice ", "title=FIELD_DOCUMENT_MOVED", "Order.product", "shopapp.products.Product"),
        ("::notice ", "title=FIELD_DOCUMENT_MOVED", "Review.product", "shopapp.products.Product")]),
    "self-approving baseline": (self_approve, 1, lambda root: [
        ("::error ", "title=FIELD_CHOICES_NARROWED", "Review.stars"),
        ("::warning ", "review: ", "catalogue.json", "Review", "version 2")]),
    "mode line without its change record": (mode_line, 0, lambda root: [
        ("::warning ", "review: ", "catalogue.json", "mode", "none")]),
    "second modes key": (duplicate_key, 0, lambda root: [("::warning ", "review: ", "catalogue.json", '"modes"')]),
    "declared waiver": (waive_notes, 0, lambda root: [
        ("::warning ", "title=FIELD_REMOVED", "Order.notes", "waived: notes moved to the audit log (SHOP-12)")]),
    "stale waiver": (stale_waiver, 0, lambda root: [
        ("::warning ", "waiver", "Review.stars", "FIELD_CHOICES_NARROWED", "fewer stars (SHOP-9)")]),
}


@pytest.mark.xfail(strict=True, reason="issue 31: configuration, git: baselines, waivers, moves across trees")
@pytest.mark.parametrize("name", PULL_REQUESTS)
def test_the_recipe_judges_each_pull_request(clone, tmp_path, name):
    change, status, expected = PULL_REQUESTS[name]
    root = pull_request(clone, tmp_path, change)
    proc = run_gate(root, *RECIPE)
    assert (proc.returncode, proc.stderr) == (status, ""), proc.stdout
    lines = proc.stdout.splitlines()
    for texts in expected(root):
        assert any(all(text in line for text in texts) for line in lines), (texts, proc.stdout)
    # Never a collision for a move, never a refusal a waiver or a review finding does not explain.
    assert "MODEL_NAME_COLLISION" not in proc.stdout
    if status == 0:
        assert not any(line.startswith("::error") for line in lines), proc.stdout


def test_the_self_approving_baseline_passes_the_gate_of_its_own_file_today(clone, tmp_path):
    """What the git: baseline is for: against the pull request's own file the break passes."""
    root = pull_request(clone, tmp_path, self_approve)
    proc = run_gate(root, "publish", "shopapp.reviews:Review", "--catalogue", "catalogue.json", "--domain", "shop",
                    "--dry-run")
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.xfail(strict=True, reason="issue 31: a user's module that fails to import is the user's error")
def test_a_broken_module_is_reported_as_the_users_on_its_line(clone, tmp_path):
    root = pull_request(clone, tmp_path, break_customers)
    proc = run_gate(root, *RECIPE)
    assert proc.returncode == 2
    errors = [line for line in proc.stdout.splitlines() if line.startswith("::error")]
    line = line_of(root / "shopapp/customers.py", "def broken(")
    assert len(errors) == 1 and errors[0].startswith(f"::error file=shopapp/customers.py,line={line}"), proc.stdout
    assert "shopapp.customers" in errors[0] and "SyntaxError" in errors[0]
    assert "catalogue.json" not in errors[0] + proc.stderr, "the baseline is not at fault"
    # The reading commands need none of the code.
    proc = run_gate(root, "list", "--catalogue", "catalogue.json")
    assert proc.returncode == 0 and "Customer" in proc.stdout, proc.stderr


@pytest.mark.xfail(strict=True, reason="issue 31: annotations of a src/ layout installed as a package")
def test_a_src_layout_is_annotated_on_the_changed_line_of_the_checkout(tmp_path_factory, tmp_path):
    clone = build(tmp_path_factory.mktemp("src-repository"), layout="src")
    root = pull_request(clone, tmp_path, narrow_stars, layout="src")
    proc = run_gate(root, *RECIPE, layout="src")
    assert proc.returncode == 1, proc.stderr
    line = line_of(root / "src/shopapp/reviews.py", "stars =")
    assert annotation("error", "src/shopapp/reviews.py", line, "FIELD_CHOICES_NARROWED") in proc.stdout, proc.stdout


@pytest.mark.xfail(strict=True, reason="issue 31: a declared waiver is recorded at publish")
def test_the_deployment_records_the_declared_waiver(clone, tmp_path):
    root = pull_request(clone, tmp_path, waive_notes)
    # After the merge, the deployment publishes every root into the real catalogue.
    proc = run_gate(root, "publish", "--catalogue", "catalogue.db")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proc = run_gate(root, "history", "shop", "Order", "--catalogue", "catalogue.db", "--json")
    assert proc.returncode == 0, proc.stderr
    latest = json.loads(proc.stdout)["versions"][-1]
    assert (latest["number"], latest["waived"], latest["reason"]) == (
        2, ["FIELD_REMOVED"], "notes moved to the audit log (SHOP-12)")
    # The next pull request, on a baseline that holds it, is told the waiver is spent.
    proc = run_gate(root, "export", "--all", "--catalogue", "catalogue.db", "-o", "catalogue.json")
    assert proc.returncode == 0, proc.stderr
    proc = run_gate(root, *RECIPE, "--catalogue", "catalogue.json")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert any(line.startswith("::warning") and "waiver" in line and "Order.notes" in line
               for line in proc.stdout.splitlines()), proc.stdout


@pytest.mark.xfail(strict=True, reason="issue 31: several targets and MODULE targets")
@pytest.mark.parametrize("targets", [["shopapp.orders:Order", "shopapp.reviews:Review"],
                                     ["shopapp.orders:Order", "shopapp.reviews"], ["shopapp.reviews"]])
@pytest.mark.parametrize("command", ["check", "publish"])
def test_several_targets_and_module_targets_judge_every_root(clone, tmp_path, targets, command):
    root = pull_request(clone, tmp_path, narrow_stars)
    extra = ["--dry-run"] if command == "publish" else ["--fail-on", "breaking"]
    proc = run_gate(root, command, *targets, "--catalogue", "catalogue.json", "--domain", "shop", *extra,
                    "--format", "github")
    assert proc.returncode == 1, proc.stderr
    assert "title=FIELD_CHOICES_NARROWED" in proc.stdout


def injected(root):
    return f'catalogue = "git:--output={root / "injected"}:catalogue.json"'


# A configuration or an address a pull request may hold: one line on stderr naming the fault, exit 2.
BAD_INPUT = {
    "missing module": (lambda root: ('shop = ["shopapp.orders:Order", "shopapp.reviews"]',
                                     'shop = ["shopapp.orders:Order", "shopapp.reviewz"]'), "shopapp.reviewz"),
    "missing class": (lambda root: ('"shopapp.orders:Order"', '"shopapp.orders:Ordre"'), "Ordre"),
    "option as a ref": (lambda root: ('catalogue = "git:origin/main:catalogue.json"', injected(root)), "--output"),
    "unknown ref": (lambda root: ("origin/main", "origin/nothere"), "origin/nothere"),
    "path out of the tree": (lambda root: ("origin/main:catalogue.json", "origin/main:../catalogue.json"),
                             "../catalogue.json"),
    "path not at the ref": (lambda root: ("origin/main:catalogue.json", "origin/main:nothere.json"), "nothere.json"),
    "catalogue not a text": (lambda root: ('catalogue = "git:origin/main:catalogue.json"', "catalogue = 5"),
                             ("pyproject.toml", "catalogue")),
    "waiver without a reason": (lambda root: ("[tool.orna_models.domains]", "[[tool.orna_models.waivers]]\n"
                                              'domain = "shop"\nmodel = "Order"\nrule = "FIELD_REMOVED"\n\n'
                                              "[tool.orna_models.domains]"), "reason"),
    "unknown rule in a waiver": (lambda root: ("[tool.orna_models.domains]", "[[tool.orna_models.waivers]]\n"
                                               'domain = "shop"\nmodel = "Order"\nrule = "FIELD_REMOVD"\n'
                                               'reason = "typo"\n\n[tool.orna_models.domains]'), "FIELD_REMOVD"),
    "not TOML": (lambda root: ("[tool.orna_models]", "[tool.orna_models"), "pyproject.toml"),
}


@pytest.mark.xfail(strict=True, reason="issue 31: the configuration and git: addresses")
@pytest.mark.parametrize("name", BAD_INPUT)
def test_bad_configuration_or_address_is_one_line_naming_it(clone, tmp_path, name):
    replace, named = BAD_INPUT[name]
    named = (named,) if isinstance(named, str) else named
    root = pull_request(clone, tmp_path, lambda root, code: edit(root / "pyproject.toml", *replace(root)))
    proc = run_gate(root, "publish", "--dry-run")
    assert proc.returncode == 2 and proc.stdout == "", proc.stdout
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1, proc.stderr
    assert all(text in proc.stderr for text in named), proc.stderr
    assert "Traceback" not in proc.stderr
    assert not (root / "injected").exists(), "git took an option from the address"


@pytest.mark.xfail(strict=True, reason="issue 31: --config PATH")
def test_config_names_another_file(clone, tmp_path):
    root = pull_request(clone, tmp_path, narrow_stars)
    (root / "gate.toml").write_text((root / "pyproject.toml").read_text())
    (root / "pyproject.toml").write_text('[project]\nname = "shopapp"\nversion = "1.0"\n')
    proc = run_gate(root, "check", "--config", "gate.toml", "--fail-on", "breaking")
    assert proc.returncode == 1, proc.stderr
    assert "FIELD_CHOICES_NARROWED Review.stars" in proc.stdout

