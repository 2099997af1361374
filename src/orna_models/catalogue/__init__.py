"""Looking into a model catalogue: descriptions of live and stored trees, comparison, fingerprints.

Everything here uses only the public behaviour of `DataModel` and `DataField` and the engine's
contract; the command line (`python -m orna_models`) is a thin layer over these functions.
"""
from .check import CheckReport, check
from .description import FieldDescription, ModelDescription, describe_record, tree_fingerprint
from .export import FORMATS, catalogue_document, export
from .history import Version, changes_between, versions
from .import_file import ImportReport
from .publish import PublishReport, import_catalogue, publish, restore
from .rebuild import rebuild_version
from .rules import RULES, Change, compare_models, compare_trees
from .source import Catalogue, CatalogueError, open_catalogue
from .trees import StoredRecords, live_tree
from .verify import VerifyReport, verify

__all__ = [
    "Catalogue", "CatalogueError", "Change", "CheckReport", "FORMATS", "FieldDescription", "ImportReport",
    "ModelDescription", "RULES", "StoredRecords", "VerifyReport", "catalogue_document", "check",
    "compare_models", "compare_trees", "describe_record", "export", "import_catalogue", "live_tree",
    "open_catalogue", "tree_fingerprint", "verify",
    "PublishReport", "Version", "changes_between", "publish", "rebuild_version", "restore", "versions",
]
