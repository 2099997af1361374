"""The pages of a catalogue: what goes on a page of a tree or of a whole catalogue, and writing it.

A page of one tree comes from `export --format html`; `site` puts every domain and model of a
catalogue on one page, `index.html` in a folder (or one file), so it can be published as it is.
"""
import itertools
import os
import time

from ..errors import CatalogueError
from ..formats.html_page import to_html
from ..model.ledger import DEFAULT_WINDOW, by_version, parse_window
from ..model.texts import plural
from ..store.history import Store, changes_between
from ..store.ledger import Ledger
from ..store.records import StoredRecords
from .check import check


def tree_page(models, catalogue=None, missing=(), checked=None, domain=""):
    """The page of one tree; with a catalogue, its history, and with `checked` (a class) a check report."""
    return _page(None, models, catalogue, list(missing), checked, domain)


def catalogue_page(catalogue, checked=None, domain=""):
    """The page of every model a catalogue stores, by domain and name."""
    try:
        models = StoredRecords(catalogue).all()
    except NotImplementedError:
        raise CatalogueError(f"the engine of {catalogue.label} cannot list its records") from None
    if not models:
        raise CatalogueError(f"{catalogue.label} stores no models")
    domains = sorted({model.domain for model in models})
    title = f"Catalogue {catalogue.label}: {plural(len(models), 'model')} in {plural(len(domains), 'domain')}"
    return _page(title, models, catalogue, [], checked, domain)


def _page(title, models, catalogue, missing, checked, domain):
    report = check(checked, catalogue, domain) if checked is not None else None
    found, changes = _history(catalogue, models) if catalogue is not None else (None, None)
    now = time.time()
    uses, damaged = _uses(catalogue, models, now) if found is not None else (None, [])
    retired = _retired(catalogue, models) if found is not None else None
    return to_html(models, title, missing=missing, check=report, versions=found, version_changes=changes, uses=uses,
                   uses_window=(DEFAULT_WINDOW, parse_window(DEFAULT_WINDOW)), uses_now=now, retired=retired,
                   uses_damaged=damaged)


def _history(catalogue, models):
    """(key -> versions, key -> [(number, changes from the version before)]), or (None, None)
    when no model of the page has a published version, or the engine cannot list them."""
    try:
        found = {key: [entry.version for entry in entries]
                 for key, entries in Store(catalogue).histories(model.key for model in models).items()}
    except NotImplementedError:
        return None, None
    if not any(found.values()):
        return None, None
    changes = {key: [(new.number, changes_between(old, new)) for old, new in itertools.pairwise(items)]
               for key, items in found.items()}
    return found, changes


def _uses(catalogue, models, now):
    """(key -> the model's uses by version, as the ledger records them, the damaged records of the
    ledger): one read a domain. The page shows what it can read, and names what it cannot."""
    found, damaged = {}, []
    for domain in sorted({model.domain for model in models}):
        uses, unread = Ledger(catalogue).read(domain)
        damaged += unread
        for use in uses:
            found.setdefault((use.domain, use.model), []).append(use)
    window = parse_window(DEFAULT_WINDOW)
    return {key: by_version(items, now, window) for key, items in found.items()} or None, damaged


def _retired(catalogue, models):
    """key -> the retirement in force of each model that has one: one read a domain."""
    store = Store(catalogue)
    return {(item.domain, item.model): item for domain in sorted({model.domain for model in models})
            for item in store.retirements_of(domain)}


def write_site(text, output):
    """Writes the page to `output`: a file when it ends in .html, else `index.html` in that folder."""
    path = output if output.endswith(".html") else os.path.join(output, "index.html")
    try:
        if path != output:
            os.makedirs(output, exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
    except OSError as error:
        raise CatalogueError(f"cannot write {path}: {error.strerror}") from None
    return path
