"""The catalogue page in a real browser: a live tree, a stored tree and a whole catalogue, opened from disk."""
import re
import shutil

import pytest

from conftest import in_ci, needs_dot, run_orna
from page_browser import EXAMPLES, launch, missing_reason, open_page

REASON = missing_reason()
# In CI a missing browser is a failure; on a developer's machine without one, these tests skip.
if REASON and not in_ci():
    pytest.skip(REASON, allow_module_level=True)

from playwright.sync_api import expect, sync_playwright  # noqa: E402

HOSTILE_DOMAIN = 'bill<i>"ing'
SHOP = [("sales", name) for name in ("Address", "Customer", "LineItem", "Order")]
BILLING_MODULE = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField
from orna_fields import StringField


class Line(EmbeddedDocument):
    text = StringField(description='<script>alert("line")</script>')


class Invoice(Document):
    _description = "<img src=x onerror=alert(1)>"
    _meta = {"collection_name": "invoices"}
    number = StringField(description="Invoice & <b>number</b>", required=True, sample="I-1")
    lines = ListField(EmbeddedDocumentField(document_type=Line), description="Lines")
'''


def generate(*args, cwd):
    proc = run_orna(*args, cwd=cwd)
    assert proc.returncode == 0, proc.stderr


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """name -> (path of the page, the (domain, model) pairs it must list)."""
    folder = tmp_path_factory.mktemp("pages")
    shutil.copy(EXAMPLES / "shop.py", folder)
    (folder / "billing.py").write_text(BILLING_MODULE)
    catalogue = folder / "catalogue.db"
    shop = (folder / "shop.py").read_text()
    for target, domain in [("shop:Order", "sales"), ("billing:Invoice", "billing")]:
        generate("publish", target, "--domain", domain, "--catalogue", str(catalogue), "--message", "first",
                 "--new", cwd=folder)
    # A second version: one change that is compatible, one that breaks and is waived.
    edited = folder / "edited"
    edited.mkdir()
    shop = shop.replace('description="City"', 'description="Town"').replace('"paid", "sent"', '"paid"')
    (edited / "shop.py").write_text(shop)
    generate("publish", "shop:Order", "--domain", "sales", "--catalogue", str(catalogue), "--message",
             "city is a town", "--allow-breaking", "nothing was ever sent", cwd=edited)
    # The code moves on after that: Order.tags dropped, not yet published.
    later = folder / "later"
    later.mkdir()
    (later / "shop.py").write_text(shop.replace('    tags = ListField(StringField(), description="Free tags")\n', ""))
    generate("export", "billing:Invoice", "--domain", HOSTILE_DOMAIN, "--format", "html", "-o", "live.html",
             cwd=folder)
    generate("export", "--stored", "sales", "Order", "--catalogue", str(catalogue), "--format", "html",
             "-o", "stored.html", cwd=folder)
    generate("site", "--catalogue", str(catalogue), "-o", str(folder / "site"), "--check", "shop:Order",
             "--domain", "sales", cwd=later)
    billing = [("billing", "Invoice"), ("billing", "Line")]
    return {
        "live": (folder / "live.html", [(HOSTILE_DOMAIN, "Invoice"), (HOSTILE_DOMAIN, "Line")]),
        "stored": (folder / "stored.html", SHOP),
        "catalogue": (folder / "site" / "index.html", billing + SHOP),
    }


@pytest.fixture(scope="module")
def browser():
    if REASON:
        pytest.fail(f"CI needs the browser: {REASON}")
    with sync_playwright() as playwright:
        browser = launch(playwright)
        yield browser
        browser.close()


def index_links(page):
    return page.get_by_role("navigation", name="Models").get_by_role("link")


def section(page, domain, name):
    return page.get_by_role("region", name=f"{name} {domain}", exact=True)


@pytest.mark.parametrize("which", ["live", "stored", "catalogue"])
def test_every_model_is_listed_and_its_link_lands_on_its_section(browser, pages, which):
    path, expected = pages[which]
    page, watch = open_page(browser, path)
    assert index_links(page).all_inner_texts() == [name for _, name in expected]
    for domain, name in expected:
        index_links(page).get_by_text(name, exact=True).click()
        target = section(page, domain, name)
        expect(target).to_be_in_viewport()
        assert page.evaluate("location.hash") == "#" + target.get_attribute("id")
        expect(target.get_by_role("table", name=f"Fields of {name}")).to_be_visible()
    watch.assert_quiet()


@pytest.mark.parametrize("which", ["live", "stored", "catalogue"])
@pytest.mark.parametrize("width", [375, 1600])
def test_no_horizontal_scroll_at_phone_and_desktop_widths(browser, pages, which, width):
    page, watch = open_page(browser, pages[which][0], width=width)
    sizes = page.evaluate("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    assert sizes[0] <= sizes[1]
    watch.assert_quiet()


@pytest.mark.parametrize("typed, shown", [
    ("cust", ["Customer"]),
    ("BILLING", ["Invoice", "Line"]),
    ("line", ["Line", "LineItem"]),
    ("no such model", []),
    ("", ["Invoice", "Line", "Address", "Customer", "LineItem", "Order"]),
])
def test_typing_in_the_filter_box_narrows_the_list_at_once(browser, pages, typed, shown):
    page, watch = open_page(browser, pages["catalogue"][0])
    box = page.get_by_role("searchbox", name="Filter models")
    box.fill("zzz")
    box.fill(typed)
    assert index_links(page).all_inner_texts() == shown
    expect(page.get_by_text(f"{len(shown)} of 6 models shown")).to_be_visible()
    domains = page.get_by_role("navigation", name="Models").get_by_role("heading", level=3)
    assert len(domains.all_inner_texts()) == len({domain for domain, name in pages["catalogue"][1]
                                                  if name in shown})
    watch.assert_quiet()


@needs_dot
def test_a_diagram_node_links_to_the_model_it_shows(browser, pages):
    page, watch = open_page(browser, pages["stored"][0])
    figure = section(page, "sales", "Customer").get_by_role("figure")
    expect(figure).to_contain_text("holds Address through address")
    expect(figure).to_contain_text("is held by Order through customer")
    figure.get_by_role("link", name="sales/Address").click()
    expect(section(page, "sales", "Address")).to_be_in_viewport()
    assert page.evaluate("location.hash") == "#model-sales-Address"
    watch.assert_quiet()


def test_hostile_descriptions_and_domains_show_as_text(browser, pages):
    page, watch = open_page(browser, pages["live"][0])
    line = section(page, HOSTILE_DOMAIN, "Line")
    expect(line.get_by_role("cell", name='<script>alert("line")</script>')).to_be_visible()
    invoice = section(page, HOSTILE_DOMAIN, "Invoice")
    expect(invoice.get_by_text("'<img src=x onerror=alert(1)>'")).to_be_visible()
    expect(invoice.get_by_role("cell", name="Invoice & <b>number</b>")).to_be_visible()
    assert page.evaluate("[document.scripts.length, document.images.length, document.querySelectorAll('i, b').length]") == [1, 0, 0]
    watch.assert_quiet()


def test_the_page_works_from_the_keyboard(browser, pages):
    page, watch = open_page(browser, pages["catalogue"][0])
    page.keyboard.press("Tab")
    expect(page.get_by_role("link", name="Skip to the models")).to_be_focused()
    page.keyboard.press("Tab")
    expect(page.get_by_role("searchbox", name="Filter models")).to_be_focused()
    page.keyboard.type("order")
    page.keyboard.press("Tab")
    expect(index_links(page).get_by_text("Order")).to_be_focused()
    page.keyboard.press("Enter")
    expect(section(page, "sales", "Order")).to_be_in_viewport()
    watch.assert_quiet()


def test_a_check_report_shows_as_a_banner_on_the_models_it_affects(browser, pages):
    page, watch = open_page(browser, pages["catalogue"][0])
    expect(page.get_by_role("status")).to_contain_text("differs from the catalogue: 1 change, breaking")
    banner = section(page, "sales", "Order").get_by_role("note", name="check report")
    expect(banner).to_contain_text("breaking FIELD_REMOVED: Order.tags is gone")
    for domain, name in [("sales", "Address"), ("billing", "Invoice")]:
        expect(section(page, domain, name).get_by_role("note", name="check report")).to_have_count(0)
    watch.assert_quiet()


def test_each_model_shows_its_versions_and_the_changes_between_them(browser, pages):
    page, watch = open_page(browser, pages["catalogue"][0])
    address = section(page, "sales", "Address").get_by_role("list").last
    assert address.get_by_role("heading", level=4).all_inner_texts() == ["Version 1", "Version 2"]
    second = address.get_by_role("listitem").last
    expect(second).to_contain_text("city is a town")
    expect(second).to_contain_text("lineage 1")
    expect(second.get_by_role("row", name="compatible FIELD_CHANGED Address.city: description changed")).to_be_visible()
    expect(second.get_by_role("time")).to_have_attribute("datetime", re.compile(r"^\d{4}-\d\d-\d\dT"))
    order = section(page, "sales", "Order").get_by_role("list").last.get_by_role("listitem").last
    expect(order).to_contain_text("lineage 2")
    expect(order).to_contain_text("Waived FIELD_CHOICES_NARROWED: nothing was ever sent")
    expect(order.get_by_role("row", name=re.compile("^breaking FIELD_CHOICES_NARROWED"))).to_be_visible()
    invoice = section(page, "billing", "Invoice").get_by_role("list").last
    assert invoice.get_by_role("heading", level=4).all_inner_texts() == ["Version 1"]
    watch.assert_quiet()
