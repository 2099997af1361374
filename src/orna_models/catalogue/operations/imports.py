"""`import` of an exported tree: stored as it is, or through the gate into models with history.

The file is checked whole before anything is stored (see `formats.tree_file`); then every record
is stored in one transaction of the catalogue's engine: all of them, or none.
"""
from dataclasses import dataclass

from ..formats.tree_file import build_records, read_catalogue_file
from ..store.open import catalogue_for
from ..store.records import StoredRecords, require_domain, save_together
from .publish import import_document


@dataclass(frozen=True)
class ImportReport:
    domain: str
    root: str
    fingerprint: str
    models: list  # (domain, name) of each stored record, in the file's order

    def as_json(self):
        return {"domain": self.domain, "root": self.root, "fingerprint": self.fingerprint,
                "models": [{"domain": domain, "name": name} for domain, name in self.models]}


def store_document(document, catalogue, path):
    """Stores the models of a document read from `path`, once every one of them passes its checks."""
    records = build_records(document, catalogue.record_class, path)
    save_together(records, catalogue, path)
    return ImportReport(document["domain"], document["root"], document["fingerprint"],
                        [(record.domain_name, record.model_name) for record in records])


def import_catalogue(path, catalogue, new=False, message=None, allow_breaking=None):
    """Stores the models of the exported file at `path` in `catalogue`; nothing when it fails a check.

    Into models with history it goes through the gate, as a publish of the file's tree: the result
    is then the PublishReport (refused: nothing stored), else the ImportReport of a plain import.
    A catalogue file that does not exist, or a domain the catalogue does not hold, needs `new`.
    """
    # The file is read and its layout checked before the catalogue is opened (or made).
    document = read_catalogue_file(path)
    target = catalogue_for(catalogue, new)
    return imported(document, target, path, new, message, allow_breaking)


def imported(document, catalogue, path, new, message=None, allow_breaking=None):
    """`import_catalogue` of a document already read and checked, into an open catalogue."""
    if not new:
        known = StoredRecords(catalogue).get(document["domain"], document["root"]) is not None
        require_domain(catalogue, document["domain"], new, known, "give --new for the first import into a new domain")
    gated = import_document(document, catalogue, path, message, False, allow_breaking)
    return gated if gated is not None else store_document(document, catalogue, path)
