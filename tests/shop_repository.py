"""A git repository of a small shop application, its committed baseline and its configuration.

Four modules of one domain, `shop` (two stored roots, `Order` and `Review`, both holding the
embedded `Product`; `Order` holds `Customer`, which holds `Preferences`), and `billing` in a
second domain. `build` makes the repository a deployment leaves behind: the catalogue published
root by root, `catalogue.json` written by `export --all` and committed on `main` with the code and
a `pyproject.toml`, then cloned, so that `origin/main` is the base a pull request is judged
against. `catalogue.db`, the deployment's catalogue, stays beside the clone (ignored by git).
"""
import os
import shutil
import subprocess
import textwrap

from conftest import require_program, run_orna

CATALOG = '''\
from orna_engine import EmbeddedDocument
from orna_fields import StringField


class Product(EmbeddedDocument):
    sku = StringField(description="SKU", required=True)
    size = StringField(description="Size", choices=["S", "M", "L"])
'''
CUSTOMERS = '''\
from orna_engine import EmbeddedDocument, EmbeddedDocumentField
from orna_fields import BooleanField, StringField


class Preferences(EmbeddedDocument):
    newsletter = BooleanField(description="Newsletter")


class Customer(EmbeddedDocument):
    name = StringField(description="Name", required=True)
    preferences = EmbeddedDocumentField(document_type=Preferences, description="Preferences")
'''
ORDERS = '''\
from orna_engine import Document, EmbeddedDocumentField
from orna_fields import StringField

from shopapp.catalog import Product
from shopapp.customers import Customer


class Order(Document):
    _key_fields = ["number"]
    number = StringField(description="Number", required=True)
    customer = EmbeddedDocumentField(document_type=Customer, description="Customer")
    product = EmbeddedDocumentField(document_type=Product, description="Product")
    notes = StringField(description="Notes")
'''
REVIEWS = '''\
from orna_engine import Document, EmbeddedDocumentField
from orna_fields import StringField

from shopapp.catalog import Product


class Review(Document):
    _key_fields = ["id"]
    id = StringField(description="Identifier", required=True)
    stars = StringField(description="Stars", choices=["1", "2", "3", "4", "5"])
    product = EmbeddedDocumentField(document_type=Product, description="Product")
'''
BILLING = '''\
from orna_engine import Document
from orna_fields import StringField


class Invoice(Document):
    _key_fields = ["number"]
    number = StringField(description="Number", required=True)
    total = StringField(description="Total")
'''
STARS = '["1", "2", "3", "4", "5"]'  # the choices of Review.stars
MODULES = {"catalog": CATALOG, "customers": CUSTOMERS, "orders": ORDERS, "reviews": REVIEWS, "billing": BILLING}
ROOTS = [("shopapp.orders:Order", "shop"), ("shopapp.reviews:Review", "shop"), ("shopapp.billing:Invoice", "billing")]
CONFIG = '''\
[project]
name = "shopapp"
version = "1.0"

[tool.orna_models]
catalogue = "git:origin/main:catalogue.json"

[tool.orna_models.domains]
shop = ["shopapp.orders:Order", "shopapp.reviews"]
billing = ["shopapp.billing"]
'''
WAIVER = '''
[[tool.orna_models.waivers]]
domain = "{domain}"
model = "{model}"
field = "{field}"
rule = "{rule}"
reason = "{reason}"
'''


def git(root, *args):
    proc = subprocess.run(["git", *args], cwd=root, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "GIT_AUTHOR_NAME": "dev", "GIT_AUTHOR_EMAIL": "dev@example.com",
                               "GIT_COMMITTER_NAME": "dev", "GIT_COMMITTER_EMAIL": "dev@example.com"})
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def package(root, layout):
    """The folder of the `shopapp` package in a checkout of `layout` ("flat" or "src")."""
    return root / ("src" if layout == "src" else "") / "shopapp"


def build(folder, layout="flat"):
    """The clone of a repository whose `main` holds the application, its baseline and configuration.

    With the `src` layout the application is used as `pip install .` leaves it: a copy outside the
    checkout (`site`, put on PYTHONPATH by `run_gate`), made again by `install` after each change.
    """
    require_program("git", "git", "apt-get install git")
    upstream = folder / "upstream"
    code = package(upstream, layout)
    code.mkdir(parents=True)
    (code / "__init__.py").write_text("")
    for name, text in MODULES.items():
        (code / f"{name}.py").write_text(text)
    (upstream / "pyproject.toml").write_text(CONFIG)
    # The installed copy of a src/ layout is no file of the repository, as site-packages is none.
    (upstream / ".gitignore").write_text("catalogue.db\n__pycache__/\nsite/\n")
    env = install(upstream, layout)
    catalogue = str(upstream / "catalogue.db")
    for index, (target, domain) in enumerate(ROOTS):
        new = ["--new"] if index == 0 or domain != ROOTS[index - 1][1] else []
        proc = run_orna("publish", target, "--catalogue", catalogue, "--domain", domain, *new, cwd=upstream, env=env)
        assert proc.returncode == 0, proc.stderr
    proc = run_orna("export", "--all", "--catalogue", catalogue, "-o", "catalogue.json", cwd=upstream, env=env)
    assert proc.returncode == 0, proc.stderr
    git(upstream, "init", "-q", "-b", "main")
    git(upstream, "add", "-A")
    git(upstream, "commit", "-q", "-m", "the shop and its catalogue")
    clone = folder / "clone"
    git(folder, "clone", "-q", str(upstream), str(clone))
    shutil.copy(upstream / "catalogue.db", clone / "catalogue.db")
    return clone


def install(root, layout):
    """The environment that runs the application of `root`: for `src`, a fresh installed copy."""
    if layout != "src":
        return {}
    site = root / "site"
    shutil.rmtree(site, ignore_errors=True)
    shutil.copytree(package(root, layout), site / "shopapp", ignore=shutil.ignore_patterns("__pycache__"))
    return {"PYTHONPATH": str(site)}


def pull_request(clone, folder, change, layout="flat"):
    """A copy of the clone on a branch where `change(root, package)` has been committed."""
    root = folder / "pr"
    shutil.copytree(clone, root, symlinks=True)
    git(root, "checkout", "-q", "-b", "change")
    change(root, package(root, layout))
    git(root, "add", "-A")
    git(root, "commit", "-q", "--allow-empty", "-m", "the change")
    return root


def run_gate(root, *args, layout="flat"):
    """`python -m orna_models ARGS` as a CI job runs it: at the root, CI=true, output piped."""
    env = {"CI": "true", "GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": str(root), **install(root, layout)}
    return run_orna(*args, cwd=root, env=env)


def edit(path, old, new):
    text = path.read_text()
    assert old in text, (path, old)
    path.write_text(text.replace(old, new))


def line_of(path, text):
    """The number of the first line of the file that holds `text`."""
    return next(number for number, line in enumerate(path.read_text().splitlines(), 1) if text in line)


def waiver(**fields):
    return textwrap.dedent(WAIVER.format(**fields))
