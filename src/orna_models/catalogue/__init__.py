"""Looking into a model catalogue: descriptions of live and stored trees, comparison, fingerprints.

Everything here uses only the public behaviour of `DataModel` and `DataField` and the engine's
contract; the command line (`python -m orna_models`) is a thin layer over these functions. The
package is built in layers, each importing only those below it (see docs/architecture.md):
cli, operations, store, formats, gate, model, and errors at the ground.
"""
from .errors import CatalogueError
from .formats.registry import FORMATS, export
from .formats.tree_file import catalogue_document
from .gate.compare import Change, compare_models, compare_trees
from .gate.registry import RULES
from .model.description import FieldDescription, ModelDescription, describe_record, tree_fingerprint
from .model.live import live_tree
from .model.versions import Version
from .operations.check import CheckReport, check
from .operations.imports import ImportReport, import_catalogue
from .operations.publish import PublishReport, publish, restore
from .operations.rebuild import rebuild_version
from .operations.verify import VerifyReport, verify
from .store.access import Catalogue
from .store.history import changes_between, versions
from .store.open import open_catalogue
from .store.records import StoredRecords

__all__ = [
    "Catalogue", "CatalogueError", "Change", "CheckReport", "FORMATS", "FieldDescription", "ImportReport",
    "ModelDescription", "RULES", "StoredRecords", "VerifyReport", "catalogue_document", "check",
    "compare_models", "compare_trees", "describe_record", "export", "import_catalogue", "live_tree",
    "open_catalogue", "tree_fingerprint", "verify",
    "PublishReport", "Version", "changes_between", "publish", "rebuild_version", "restore", "versions",
]
