"""The real browser the page tests use: Debian's chromium, driven by Playwright, never downloaded.

Run as a script, it makes the screenshot of the example's page that the documentation shows:

    python tests/page_browser.py docs/catalogue-page.png
"""
import os
import pathlib
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

CHROMIUM = "/usr/bin/chromium"
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def missing_reason():
    """Why no browser can run here, or None."""
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "Playwright is not installed (pip install '.[test]')"
    if not os.access(CHROMIUM, os.X_OK):
        return f"Debian's chromium is not installed at {CHROMIUM} (apt-get install chromium)"
    return None


def launch(playwright):
    # The sanitizer suite preloads its runtime into every process; the browser must not get it.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    return playwright.chromium.launch(executable_path=CHROMIUM, env=environment, timeout=60_000)


@dataclass
class Watch:
    """What a page did that it must not: dialogs, console errors, requests for anything but itself."""

    own_url: str
    dialogs: list = field(default_factory=list)
    errors: list = field(default_factory=list)
    requests: list = field(default_factory=list)

    def attach(self, page):
        def dialog(box):
            self.dialogs.append(box.message)
            box.dismiss()

        page.on("dialog", dialog)
        page.on("console", lambda message: message.type == "error" and self.errors.append(message.text))
        page.on("pageerror", lambda error: self.errors.append(str(error)))
        page.on("request", lambda request: request.url.split("#")[0] != self.own_url
                and self.requests.append(request.url))

    def assert_quiet(self):
        assert (self.dialogs, self.errors, self.requests) == ([], [], [])


def open_page(browser, path, width=1280, height=900):
    """A new page showing the file `path`, watched; returns (page, watch)."""
    url = pathlib.Path(path).resolve().as_uri()
    page = browser.new_page(viewport={"width": width, "height": height})
    watch = Watch(url)
    watch.attach(page)
    page.goto(url)
    return page, watch


def example_page(folder):
    """The page of the example's Order tree, written into `folder`; returns its path."""
    path = os.path.join(folder, "shop.html")
    subprocess.run([sys.executable, "-m", "orna_models", "export", "shop:Order", "--domain", "sales",
                    "--format", "html", "-o", path], cwd=EXAMPLES, check=True)
    return path


def screenshot(target):
    from playwright.sync_api import sync_playwright

    with tempfile.TemporaryDirectory() as folder, sync_playwright() as playwright:
        browser = launch(playwright)
        page, watch = open_page(browser, example_page(folder), width=1200, height=900)
        page.get_by_role("navigation", name="Models").get_by_role("link", name="Customer").click()
        page.screenshot(path=target)
        watch.assert_quiet()
        browser.close()


if __name__ == "__main__":
    screenshot(sys.argv[1] if len(sys.argv) > 1 else "docs/catalogue-page.png")
