"""A catalogue's password is never shown: not in a command's output, its --json, its error lines,
nor in a page, whether the password is in the address's user part, a query parameter or libpq's
keyword form."""
import json
import textwrap
import urllib.parse

import pytest

from conftest import run_orna
from orna_models.catalogue.store.address import redact

SECRET = "s3cr3t-Pw"

APP = """
    from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
    from orna_fields import StringField

    class Address(EmbeddedDocument):
        street = StringField(description="Street")

    class Order(Document):
        number = StringField(description="Order number")
        address = EmbeddedDocumentField(document_type=Address, description="Where to")
"""


@pytest.mark.parametrize("given, shown", [
    (f"postgresql://orna:{SECRET}@db.example/shop", "postgresql://orna:***@db.example/shop"),
    (f"postgresql://orna@db.example/shop?password={SECRET}&sslmode=require",
     "postgresql://orna@db.example/shop?password=***&sslmode=require"),
    (f"postgres:///shop?host=/run/pg&pass%77ord={SECRET}&sslpassword={SECRET}",
     "postgres:///shop?host=/run/pg&pass%77ord=***&sslpassword=***"),
    (f"postgresql://orna:{SECRET}@db.example/shop?password={SECRET}",
     "postgresql://orna:***@db.example/shop?password=***"),
    (f"postgresql://orna:{SECRET}@db.example:port/shop", "postgresql://(a malformed address, not shown)"),
    (f"host=/run/pg password={SECRET} dbname=shop", "host=/run/pg password=*** dbname=shop"),
    (f"host=/run/pg password = '{SECRET} \\' x' dbname=shop", "host=/run/pg password=*** dbname=shop"),
    # what holds no password is shown as given
    ("postgresql://orna@db.example/shop?sslmode=require", "postgresql://orna@db.example/shop?sslmode=require"),
    ("catalogue.db", "catalogue.db"),
    ("my-password-notes.db", "my-password-notes.db"),
    # an engine's message quoting an address or a keyword string
    (f"server 'postgresql://u:{SECRET}@h/db' (user=u password={SECRET}) unavailable",
     "server 'postgresql://u:***@h/db' (user=u password=*** unavailable"),
])
def test_redact(given, shown):
    assert redact(given) == shown


def with_secret(address, where):
    """`address` (a postgresql:// URI) with SECRET as its password, in its user part or its query."""
    parts = urllib.parse.urlsplit(address)
    if where == "user":
        user, _, host = parts.netloc.rpartition("@")
        return parts._replace(netloc=f"{user.partition(':')[0] or 'orna'}:{SECRET}@{host}").geturl()
    query = "&".join(filter(None, [parts.query, f"password={SECRET}"]))
    return parts._replace(query=query).geturl()


@pytest.fixture
def app(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    return tmp_path


def assert_hidden(proc):
    assert SECRET not in proc.stdout and SECRET not in proc.stderr, proc.stdout + proc.stderr


# Commands on a catalogue that cannot be reached: each ends with one error line naming it.
UNREACHABLE = [
    ["list"], ["list", "--json"], ["show", "sales", "Order"], ["history", "sales", "Order", "--json"],
    ["publish", "app:Order", "--domain", "sales"], ["check", "app:Order", "--domain", "sales"],
    ["site", "-o", "page"], ["mode", "sales"],
]


@pytest.mark.parametrize("address", [
    f"postgresql://orna@/shop?host=/nonexistent/socket-dir&password={SECRET}",
    f"postgresql://orna:{SECRET}@/shop?host=/nonexistent/socket-dir",
    f"postgresql://orna:{SECRET}@/shop?host=/nonexistent/socket-dir#Nope",
    f"postgresql://orna@/shop?host=/nonexistent/socket-dir&password={SECRET}#",
    f"host=/nonexistent/socket-dir password={SECRET} dbname=shop",
    f"dbname=shop password={SECRET}",
])
def test_an_unreachable_catalogue_is_named_without_its_password(app, address):
    for command in UNREACHABLE:
        proc = run_orna(*command, "--catalogue", address, cwd=app)
        assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, (command, proc.stderr)
        assert_hidden(proc)
        assert "***" in proc.stderr, proc.stderr
    assert_hidden(run_orna("list", cwd=app, env={"ORNA_CATALOGUE": address}))


@pytest.mark.parametrize("where", ["user", "query"])
def test_a_server_catalogue_is_named_without_its_password(app, postgres_dsn, where):
    if "://" not in postgres_dsn:
        pytest.skip("the test server's DSN is in keyword form; the tools take postgresql:// addresses")
    address = with_secret(postgres_dsn, where)
    shown = redact(address)
    assert SECRET not in shown and "***" in shown

    def orna(*args):
        proc = run_orna(*args, "--catalogue", address, cwd=app)
        assert_hidden(proc)
        return proc

    for json_flag in ([], ["--json"]):
        proc = orna("publish", "app:Order", "--domain", "sales", "--message", "first", "--new", *json_flag)
        assert proc.returncode == 0, proc.stderr
    assert shown in orna("publish", "app:Order", "--domain", "sales").stdout
    assert json.loads(orna("list", "--json").stdout)["catalogue"] == shown
    for args in (["list"], ["show", "sales", "Order"], ["history", "sales", "Order"],
                 ["history", "sales", "Order", "--json"], ["check", "app:Order", "--domain", "sales"],
                 ["check", "app:Order", "--domain", "sales", "--json"], ["verify", "sales", "Order", "--json"],
                 ["mode", "sales"], ["diff", "sales", "Order", "1", "current"]):
        assert orna(*args).returncode == 0, args
    missing = orna("show", "sales", "Nothing")
    assert missing.returncode == 2 and shown in missing.stderr
    site = orna("site", "-o", str(app / "site"), "--json")
    assert site.returncode == 0, site.stderr
    assert json.loads(site.stdout)["catalogue"] == shown
    page = (app / "site" / "index.html").read_text()
    assert SECRET not in page and f"Catalogue {shown}" in page.replace("&amp;", "&")
