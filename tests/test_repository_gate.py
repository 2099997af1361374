"""The gate over a whole repository, run as a CI job runs it on pull requests.

The configuration in `pyproject.toml` names every root and the baseline as committed on
`origin/main`; the job runs `publish --dry-run --format github` at the root of the checkout with
CI=true and its output piped. Each pull request below is one a team makes.
"""
import contextlib
import json
import sqlite3
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import run_orna
from shop_repository import (
    ROOTS, STARS, build, edit, git, line_of, pull_request, run_gate, waiver,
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


def waive_another_field(root, code):
    remove_notes(root, code)
    with open(root / "pyproject.toml", "a") as file:
        file.write(waiver(domain="shop", model="Order", field="number", rule="FIELD_REMOVED", reason="not this one"))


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
    "waiver of another field": (waive_another_field, 1, lambda root: [
        ("::error ", "title=FIELD_REMOVED", "Order.notes"), ("::warning ", "waiver", "Order.number", "not this one")]),
}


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


def test_a_src_layout_is_annotated_on_the_changed_line_of_the_checkout(tmp_path_factory, tmp_path):
    clone = build(tmp_path_factory.mktemp("src-repository"), layout="src")
    root = pull_request(clone, tmp_path, narrow_stars, layout="src")
    proc = run_gate(root, *RECIPE, layout="src")
    assert proc.returncode == 1, proc.stderr
    line = line_of(root / "src/shopapp/reviews.py", "stars =")
    assert annotation("error", "src/shopapp/reviews.py", line, "FIELD_CHOICES_NARROWED") in proc.stdout, proc.stdout


def junit_counts(text):
    suites = ElementTree.fromstring(text)
    return int(suites.get("failures")), {case.get("name"): case.get("classname") for case in suites.iter("testcase")}


# (pull request, command, exit status, what the output holds): the levels of a project's findings
# and what fails under each --fail-on, the report and the status counting the same.
PROJECT_REPORTS = {
    "edited baseline, check": (mode_line, ("check",), 1, "review BASELINE_EDITED"),
    "edited baseline, check --fail-on review": (mode_line, ("check", "--fail-on", "review"), 1, "review BASELINE_EDITED"),
    "edited baseline, check --fail-on breaking": (mode_line, ("check", "--fail-on", "breaking"), 0,
                                                  "review BASELINE_EDITED"),
    "stale waiver, check": (stale_waiver, ("check",), 0, "warning WAIVER_UNUSED Review.stars"),
    "declared waiver, check": (waive_notes, ("check",), 0, "waived FIELD_REMOVED Order.notes"),
    "declared waiver, publish": (waive_notes, ("publish", "--dry-run"), 0, "waived FIELD_REMOVED Order.notes"),
    "refused, advice": (narrow_stars, ("publish", "--dry-run"), 1, "declare a waiver in pyproject.toml"),
}


@pytest.mark.parametrize("name", PROJECT_REPORTS)
def test_a_project_run_reports_and_exits_as_its_levels_say(clone, tmp_path, name):
    change, command, status, said = PROJECT_REPORTS[name]
    root = pull_request(clone, tmp_path, change)
    proc = run_gate(root, *command)
    assert (proc.returncode, proc.stderr) == (status, ""), proc.stdout
    assert said in proc.stdout and "allow-breaking" not in proc.stdout, proc.stdout
    proc = run_gate(root, *command, "--format", "junit")
    failures, cases = junit_counts(proc.stdout)
    assert proc.returncode == status and bool(failures) == bool(status), proc.stdout
    # Every model of every root's tree is a case of its own domain.
    assert {case: kind.split(".", 1)[1] for case, kind in cases.items()}.items() >= {
        "Preferences": "shop", "Customer": "shop", "Product": "shop", "Order": "shop", "Review": "shop",
        "Invoice": "billing"}.items(), proc.stdout
    proc = run_gate(root, *command, "--format", "github")
    refused = [line for line in proc.stdout.splitlines() if line.startswith("::error")]
    assert proc.returncode == status and bool(refused) == bool(status), proc.stdout
    assert "allow-breaking" not in proc.stdout, "with a configuration, a break is approved by a waiver"


def own_baseline(root, code):
    """The break approved in the pull request's own catalogue.json, and the configuration pointed at it."""
    self_approve(root, code)
    edit(root / "pyproject.toml", 'catalogue = "git:origin/main:catalogue.json"', 'catalogue = "catalogue.json"')


def test_a_configuration_that_judges_against_the_checkout_is_reported(clone, tmp_path):
    root = pull_request(clone, tmp_path, own_baseline)
    proc = run_gate(root, *RECIPE)
    assert proc.returncode == 0, proc.stdout + proc.stderr  # its own file approves the break: the finding says so
    assert any(line.startswith("::warning file=pyproject.toml,") and "title=BASELINE_IN_CHECKOUT" in line
               and "git:REF:PATH" in line for line in proc.stdout.splitlines()), proc.stdout
    assert run_gate(root, "check", "--fail-on", "review").returncode == 1
    # The deployment names its catalogue on the command line: nothing to say of the configuration's.
    proc = run_gate(root, "check", "--catalogue", "catalogue.json", "--fail-on", "review")
    assert "BASELINE_IN_CHECKOUT" not in proc.stdout, proc.stdout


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


def add_fields(root, code):
    """A compatible change in each domain: an optional field on Order and one on Invoice."""
    edit(code / "orders.py", '    notes = StringField(description="Notes")\n',
         '    notes = StringField(description="Notes")\n    gift = StringField(description="Gift")\n')
    edit(code / "billing.py", '    total = StringField(description="Total")\n',
         '    total = StringField(description="Total")\n    due = StringField(description="Due")\n')


def full_on_billing(root, code):
    """The catalogue file refuses every write of the billing domain, as a full disk would."""
    add_fields(root, code)
    with contextlib.closing(sqlite3.connect(root / "catalogue.db")) as connection:
        for statement in ("INSERT", "UPDATE"):
            connection.execute(f"CREATE TRIGGER full_{statement.lower()} BEFORE {statement} ON documents"
                               " WHEN instr(NEW.doc_id, 'billing') > 0"
                               " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
        connection.commit()


def refused_in_shop(root, code):
    add_fields(root, code)
    remove_notes(root, code)


# A deployment whose second domain cannot be stored: its exit status and what it says.
HALFWAY = {
    "the second domain's write fails": (full_on_billing, 2, "stderr", "database or disk is full; nothing was stored"),
    "the first domain is refused": (refused_in_shop, 1, "stdout",
                                    "withheld: billing/Invoice in catalogue.db passes, but nothing stored"),
}


@pytest.mark.parametrize("name", HALFWAY)
def test_a_publish_of_several_domains_stores_all_or_nothing(clone, tmp_path, name):
    change, status, stream, said = HALFWAY[name]
    root = pull_request(clone, tmp_path, change)
    proc = run_gate(root, "publish", "--catalogue", "catalogue.db")
    assert proc.returncode == status and said in getattr(proc, stream), proc.stdout + proc.stderr
    for domain, model in (("shop", "Order"), ("billing", "Invoice")):
        proc = run_gate(root, "history", domain, model, "--catalogue", "catalogue.db", "--json")
        assert [item["number"] for item in json.loads(proc.stdout)["versions"]] == [1], (domain, proc.stdout)
    proc = run_gate(root, "check", "--catalogue", "catalogue.db")
    assert "Order.gift" in proc.stdout and "Invoice.due" in proc.stdout, proc.stdout


def test_a_project_publish_names_every_root_of_each_domain(clone, tmp_path):
    root = pull_request(clone, tmp_path, add_fields)
    proc = run_gate(root, "publish", "--dry-run", "--json")
    assert proc.returncode == 0, proc.stderr
    reports = json.loads(proc.stdout)["reports"]
    assert [(item["domain"], item["root"]) for item in reports] == [("shop", ["Order", "Review"]),
                                                                    ("billing", ["Invoice"])]
    proc = run_gate(root, "publish", "--dry-run")
    assert "would be published: shop/Order, Review in git:origin/main:catalogue.json" in proc.stdout, proc.stdout


def widen_sizes_add_gift(root, code):
    """A change of Product, which Order and Review both hold, and one of Order alone."""
    edit(code / "catalog.py", '["S", "M", "L"]', '["S", "M", "L", "XL"]')
    edit(code / "orders.py", '    notes = StringField(description="Notes")\n',
         '    notes = StringField(description="Notes")\n    gift = StringField(description="Gift")\n')


def test_diff_and_export_with_no_tree_read_the_configuration(clone, tmp_path):
    root = pull_request(clone, tmp_path, widen_sizes_add_gift)
    proc = run_gate(root, "diff", "--json")  # the configuration's catalogue: the baseline at origin/main
    assert proc.returncode == 1, proc.stderr
    result = json.loads(proc.stdout)
    assert result["catalogue"] == "git:origin/main:catalogue.json"
    assert [(item["root"], item["changes"]) for item in result["roots"]] == [("Order", 2), ("Review", 1),
                                                                             ("Invoice", 0)]
    # Product's change is one change, however many roots hold it.
    assert sorted((item["model"], item["field"]) for item in result["changes"]) == [("Order", "gift"),
                                                                                    ("Product", "size")]
    proc = run_gate(root, "diff", "--catalogue", "catalogue.db")
    assert proc.returncode == 1 and "Product.size" in proc.stdout and "Order.gift" in proc.stdout, proc.stdout
    proc = run_gate(root, "export", "-o", "trees.json")
    assert proc.returncode == 0, proc.stderr
    trees = json.loads((root / "trees.json").read_text())["trees"]
    for tree, (target, domain) in zip(trees, ROOTS, strict=True):
        alone = run_gate(root, "export", target, "--domain", domain)
        assert tree == json.loads(alone.stdout), target


@pytest.mark.parametrize("args, said", [
    (["diff", "shop", "Order"], "diff takes DOMAIN MODEL A B, all four, or none"),
    (["diff", "shop", "Order", "1", "current", "--config", "pyproject.toml"], "--config goes with diff alone"),
    (["export", "--format", "mermaid"], "export of the roots of the configuration writes --format json"),
    (["export", "shopapp.orders:Order", "--config", "pyproject.toml"], "--config goes with export of the roots"),
    (["export", "--all", "--config", "pyproject.toml"], "export --all takes --catalogue C and -o FILE only"),
])
def test_diff_and_export_of_the_configuration_refuse_what_does_not_go_with_it(clone, args, said):
    proc = run_gate(clone, *args)
    assert (proc.returncode, proc.stdout) == (2, "") and said in proc.stderr, proc.stderr


@pytest.mark.parametrize("args, said", [
    (["diff"], "diff takes DOMAIN MODEL A B, or none to read the roots of [tool.orna_models] in pyproject.toml"),
    (["export"], "export takes either MODULE:CLASS or --stored DOMAIN MODEL"),
])
def test_diff_and_export_with_no_tree_and_no_configuration_say_what_they_take(tmp_path, args, said):
    proc = run_orna(*args, cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, "") and said in proc.stderr, proc.stderr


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
    "waiver of a rule that fails nothing": (lambda root: ("[tool.orna_models.domains]", "[[tool.orna_models.waivers]]\n"
                                                          'domain = "shop"\nmodel = "Order"\nrule = "WAIVER_UNUSED"\n'
                                                          'reason = "quiet"\n\n[tool.orna_models.domains]'),
                                            ("WAIVER_UNUSED", "fails nothing")),
    "not TOML": (lambda root: ("[tool.orna_models]", "[tool.orna_models"), "pyproject.toml"),
    "unknown key": (lambda root: ("catalogue = ", "catalog = "), ("pyproject.toml", "tool.orna_models.catalog")),
    "roots not a list": (lambda root: ('billing = ["shopapp.billing"]', 'billing = "shopapp.billing"'),
                         "tool.orna_models.domains.billing"),
    "module without a stored class": (lambda root: ('billing = ["shopapp.billing"]', 'billing = ["shopapp.catalog"]'),
                                      "shopapp.catalog"),
    "nesting deeper than the parser goes": (lambda root: ('catalogue = "git:origin/main:catalogue.json"',
                                                          "catalogue = " + "[" * 5000 + "]" * 5000),
                                            ("pyproject.toml", "nests")),
}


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


def test_config_names_another_file(clone, tmp_path):
    root = pull_request(clone, tmp_path, narrow_stars)
    (root / "gate.toml").write_text((root / "pyproject.toml").read_text())
    (root / "pyproject.toml").write_text('[project]\nname = "shopapp"\nversion = "1.0"\n')
    proc = run_gate(root, "check", "--config", "gate.toml", "--fail-on", "breaking")
    assert proc.returncode == 1, proc.stderr
    assert "FIELD_CHOICES_NARROWED Review.stars" in proc.stdout



def products_module(root, code, catalog):
    """Product moved to shopapp.products for Order; shopapp.catalog keeps `catalog`."""
    (code / "products.py").write_text((code / "catalog.py").read_text())
    (code / "catalog.py").write_text(catalog)
    edit(code / "orders.py", "from shopapp.catalog import", "from shopapp.products import")


# What the old module of a moved class holds -> whether publishing Order alone (Review, stored, still
# holds the stored Product) is refused as a collision.
OLD_MODULE = {
    "nothing": ("", False),
    "a re-export of the moved class": ("from shopapp.products import Product  # noqa: F401\n", False),
    "a class of its own of that name": ("from orna_engine import EmbeddedDocument\n\n\n"
                                        "class Product(EmbeddedDocument):\n    pass\n", True),
}


@pytest.mark.parametrize("name", OLD_MODULE)
def test_a_move_is_a_collision_only_while_the_old_module_defines_the_class(clone, tmp_path, name):
    catalog, collides = OLD_MODULE[name]
    root = pull_request(clone, tmp_path, lambda root, code: products_module(root, code, catalog))
    proc = run_gate(root, "publish", "shopapp.orders:Order", "--catalogue", "catalogue.json", "--domain", "shop",
                    "--dry-run")
    assert (proc.returncode, "MODEL_NAME_COLLISION" in proc.stdout) == (int(collides), collides), proc.stdout
    if collides:  # the project's run sees both classes: one domain cannot hold both under one name
        proc = run_gate(root, *RECIPE)
        assert proc.returncode == 2 and "two classes of one name" in proc.stderr, proc.stdout + proc.stderr
        assert "shopapp.catalog.Product" in proc.stderr and "shopapp.products.Product" in proc.stderr


def test_a_module_target_is_every_stored_class_it_defines(clone, tmp_path):
    """The package's submodules in order; embedded classes, imported ones and private ones are no roots."""
    def private_class(root, code):
        with open(code / "orders.py", "a") as file:
            file.write("\n\nclass _Draft(Document):\n    number = StringField(description=\"Number\")\n")

    root = pull_request(clone, tmp_path, private_class)
    proc = run_gate(root, "check", "shopapp", "--catalogue", "catalogue.json", "--domain", "shop", "--new", "--json")
    assert proc.returncode == 1, proc.stderr  # Invoice is new in the domain shop
    assert [item["root"] for item in json.loads(proc.stdout)["roots"]] == ["Invoice", "Order", "Review"]


@pytest.mark.parametrize("body, said", [("def broken(:\n", "SyntaxError"), ("raise ImportError('gone')\n", "gone")])
def test_a_broken_subpackage_of_a_module_target_is_the_users_error(clone, tmp_path, body, said):
    """A subpackage that fails to import neither hides its classes nor ends the run with a traceback."""
    def broken_subpackage(root, code):
        (code / "extra").mkdir()
        (code / "extra" / "__init__.py").write_text(body)

    root = pull_request(clone, tmp_path, broken_subpackage)
    proc = run_gate(root, "check", "shopapp", "--catalogue", "catalogue.json", "--domain", "shop", "--format", "github")
    assert proc.returncode == 2 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.startswith("error: cannot import module 'shopapp.extra'") and said in proc.stderr, proc.stderr
    line, = proc.stdout.splitlines()
    assert line.startswith("::error file=shopapp/extra/__init__.py,line=1,"), proc.stdout


def test_an_old_baseline_on_one_line_reads_and_exports_canonical(clone, tmp_path):
    """A baseline of any JSON layout reads alike, and every export of it is the same bytes."""
    root = pull_request(clone, tmp_path, lambda root, code: None)
    (root / "old.json").write_text(json.dumps(json.loads((root / "catalogue.json").read_text())))
    for name in ("again.json", "twice.json"):
        proc = run_gate(root, "export", "--all", "--catalogue", "old.json", "-o", name)
        assert proc.returncode == 0, proc.stderr
    assert (root / "again.json").read_bytes() == (root / "twice.json").read_bytes() == (
        root / "catalogue.json").read_bytes()
