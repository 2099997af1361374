"""A whole catalogue as one baseline file, and back: `export --all` and `import` of such a file.

See `formats.baseline_file` for the file. An import checks everything first, then stores it in one
transaction of the catalogue's engine, into a catalogue that holds nothing yet.
"""
from dataclasses import dataclass

from ..errors import CatalogueError, store_failure
from ..formats import baseline_file
from ..formats.baseline_file import mode_record_damage, read_baseline
from ..model.versions import latest_numbers, retirement_damage
from ..model.description import require_readable
from ..store.access import read
from ..store.baseline_engine import store
from ..store.history import Store
from ..store.records import StoredRecords, transaction_storing


@dataclass(frozen=True)
class RestoreReport:
    catalogue: str
    models: int
    versions: int
    modes: int

    def as_json(self):
        return {"catalogue": self.catalogue, "models": self.models, "versions": self.versions, "modes": self.modes}


def import_baseline(path, catalogue):
    """Stores the whole catalogue of a baseline file in `catalogue`, which must hold none yet.

    Everything is checked first, then stored in one transaction of the catalogue's engine.
    """
    baseline = read_baseline(path, lambda name: catalogue.record_class, proven=True)
    block = transaction_storing(catalogue, path)
    with store_failure(f"store {path} in {catalogue.label}"), block:
        _require_empty(catalogue)
        store(baseline, catalogue)
    return RestoreReport(catalogue.label, len(baseline.records), len(baseline.entries), len(baseline.modes))


def _require_empty(catalogue):
    history = Store(catalogue)
    for collection in (catalogue.collection, history.versions, history.heads, history.fingerprints, history.summaries,
                       history.modes, history.mode_changes, history.retirements):
        if read(catalogue.label, history.engine.load, collection, {}) is not None:
            raise CatalogueError(f"{catalogue.label} already holds a catalogue in {catalogue.collection}:"
                                 " a baseline file is imported into a new one only; nothing was stored")


def baseline_text(catalogue):
    """The baseline file of a whole catalogue: the same catalogue gives the same bytes.

    Raises NotCanonical for a catalogue the file cannot hold as it is (unreadable parameters).
    """
    try:
        models = StoredRecords(catalogue).all()
    except NotImplementedError:
        raise CatalogueError(f"the engine of {catalogue.label} cannot list its records") from None
    require_readable(models)
    history = Store(catalogue)
    modes, changes = _stored_modes(history), _stored_mode_changes(history)
    # What the reader of the file would refuse is not written.
    unrecorded = mode_record_damage(modes, changes)
    if unrecorded is not None:
        raise CatalogueError(f"{catalogue.label}: {unrecorded}; set the mode again (mode ... --message TEXT) to"
                             " record its change")
    entries, retirements = history.all_histories(), _stored_retirements(history)
    unfounded = retirement_damage(retirements, latest_numbers(entries))
    if unfounded is not None:
        raise CatalogueError(f"{catalogue.label}: {unfounded}")
    return baseline_file.baseline_text(catalogue.label, catalogue.collection, models, entries, modes, changes,
                                       retirements)


def _stored_mode_changes(history):
    """Every recorded change of a mode, by domain and then in the order they were made."""
    return [change for domain in _domains(history, history.mode_changes, "mode change")
            for change in history.mode_changes_of(domain)]


def _stored_retirements(history):
    """Every retirement of versions, by domain, model and number."""
    return [item for domain in _domains(history, history.retirements, "retirement")
            for item in history.retirements_of(domain)]


def _stored_modes(history):
    return [(domain, model, mode) for domain in _domains(history, history.modes, "mode")
            for model, mode in sorted(history.modes_of(domain).items())]


def _domains(history, collection, what):
    """The domains the documents of a history collection are in, sorted; each document's checked."""
    documents = read(history.catalogue.label, history.engine.find, collection, {})
    domains = {document.get("domain") if isinstance(document, dict) else None for document in documents}
    if not all(isinstance(domain, str) for domain in domains):
        raise CatalogueError(f"a damaged {what} record in {history.catalogue.label}")
    return sorted(domains)
