"""Opening what an address names: the one place that knows every kind of catalogue.

A catalogue file of the SQLite engine, a baseline file (read only, in memory), a database server,
or a class of the user's (see `address` for the syntax); and the store of the application's
documents, a file or a server.
"""
import os

import orna_engine
from orna_models.model import DataModel

from ..errors import CatalogueError
from ..formats.baseline_file import is_json_text
from ..model.live import import_target, is_target
from .access import DEFAULT_COLLECTION, Catalogue, read, read_in_snapshot, record_class
from .address import ENVIRONMENT, is_keyword_form, is_server, redact, split_collection
from .baseline_engine import open_baseline
from .git_ref import is_git_address, read_blob

# Entries every stored DataModel record has: how a catalogue's collection is told from others.
RECORD_ENTRIES = ("domain_name", "model_name", "parent_class", "field_list")


def open_catalogue(spec, create=False):
    """The catalogue named by `spec` (or by ORNA_CATALOGUE when `spec` is None).

    With `create`, a file or server that holds no catalogue yet gets a new, empty one.
    """
    spec = spec or os.environ.get(ENVIRONMENT)
    if not spec:
        raise CatalogueError(f"no catalogue given: use --catalogue C or set {ENVIRONMENT}")
    if is_git_address(spec):
        return open_git_baseline(spec)
    if is_server(spec):
        address, collection = split_collection(spec)
        label = redact(address) + ("" if collection is None else f"#{collection}")
        return _engine_catalogue(_server_engine(address), label, collection, create)
    if os.path.exists(spec):
        return _baseline(spec, None) or _engine_catalogue(_file_engine(spec, create), redact(spec), None, create)
    if is_target(spec):
        return _class_catalogue(spec)
    if is_keyword_form(spec):
        raise CatalogueError(f"{redact(spec)} is a connection string in keyword form:"
                             " give a server as a postgresql:// address")
    path, collection = split_collection(spec)
    return _baseline(path, collection) or _engine_catalogue(_file_engine(path, create), redact(spec), collection,
                                                            create)


def _baseline(path, collection):
    """The read-only catalogue of a baseline file (JSON text, told by its first bytes), or None."""
    return open_baseline(path, collection) if is_json_text(path) else None


def open_git_baseline(spec, writable=False):
    """The catalogue of the baseline file at a git ref (`git:REF:PATH`), read only unless `writable`."""
    _, data = read_blob(spec)
    if not data.lstrip(b" \t\r\n").startswith(b"{"):
        raise CatalogueError(f"{spec} is no baseline file: a git: address names a file written by export --all")
    return open_baseline(spec, None, data, writable)


def open_data_store(spec):
    """(label, engine) of the store where the application's documents live: a file or a server.

    A collection named after `#` is ignored: each model's documents are in the collection its
    class names.
    """
    if is_server(spec):
        address = split_collection(spec)[0] if "#" in spec else spec
        return redact(address), _server_engine(address)
    path = spec.rpartition("#")[0] if "#" in spec and not os.path.exists(spec) else spec
    if not os.path.isfile(path):
        raise CatalogueError(f"no data store file {path}" if not os.path.isdir(path)
                             else f"data store {path} is a directory, not a store file")
    return path, orna_engine.SqliteEngine.at(path)


def data_store(data):
    """(label, engine) of the store of the application's documents, given as that pair or as an engine.

    A bare engine is named as the command line names its store: the file's path, the server's
    address without its password, or else the engine class's own name.
    """
    if isinstance(data, tuple):
        return data
    path, dsn = getattr(data, "path", None), getattr(data, "dsn", None)
    if isinstance(path, str):
        return path, data
    if isinstance(dsn, str):
        return redact(dsn), data
    return getattr(data, "__name__", repr(data)), data


def _class_catalogue(target):
    cls = import_target(target)
    if not (isinstance(cls, type) and issubclass(cls, DataModel)):
        raise CatalogueError(f"{target} is not a subclass of DataModel")
    read_in_snapshot(target, getattr(cls, "_engine", None))
    return Catalogue(target, cls, cls.get_collection_name(getattr(cls, "_engine", None)))


def _file_engine(path, create):
    if os.path.isdir(path):
        raise CatalogueError(f"catalogue {redact(path)} is a directory, not a catalogue file")
    if not create and not os.path.isfile(path):
        raise CatalogueError(f"no catalogue file {redact(path)}")
    return orna_engine.SqliteEngine.at(path)


def _server_engine(address):
    engine = getattr(orna_engine, "PostgresEngine", None)
    if engine is None:
        raise CatalogueError(f"the installed orna_engine has no server engine for {redact(address)}")
    try:
        return engine.at(address)
    except ValueError as error:
        raise CatalogueError(f"{redact(address)}: {error}") from None


def _engine_catalogue(engine, label, collection, create):
    read_in_snapshot(label, engine)
    names = read(label, engine.collections)
    catalogues = [name for name in names if _holds_records(label, engine, name, names)]
    if collection is None:
        collection = _only_catalogue(label, catalogues, create)
    elif collection not in catalogues:
        if not create or collection in names:
            raise CatalogueError(f"{label} holds no model catalogue{_listed(catalogues)}")
    return Catalogue(label, record_class(engine, collection), collection)


def _only_catalogue(label, catalogues, create):
    """The collection of the one catalogue a store holds, or of the one a new catalogue gets."""
    if len(catalogues) > 1:
        raise CatalogueError(
            f"{label} holds catalogues in several collections ({', '.join(catalogues)}):"
            f" name one as {label}#COLLECTION, or a catalogue class as MODULE:CLASS"
        )
    if catalogues:
        return catalogues[0]
    if not create:
        raise CatalogueError(f"{label} holds no model catalogue")
    return DEFAULT_COLLECTION


def _listed(catalogues):
    return f" (its catalogues: {', '.join(catalogues)})" if catalogues else ""


def _holds_records(label, engine, collection, names):
    try:
        first = read(label, engine.load, collection, {})
    except CatalogueError:
        # A collection kept beside a catalogue's (C.ledger, C.heads) is no catalogue itself: a row of
        # it the engine cannot decode is for its own readers to name, and leaves the catalogue open.
        if collection.rpartition(".")[0] in names:
            return False
        raise
    return isinstance(first, dict) and all(entry in first for entry in RECORD_ENTRIES)


def catalogue_for(catalogue, new):
    """The Catalogue itself, or the one a text (or ORNA_CATALOGUE, for None) names; made when `new`."""
    if catalogue is not None and not isinstance(catalogue, str):
        return catalogue
    try:
        return open_catalogue(catalogue, create=new)
    except CatalogueError as error:
        if new or not (str(error).startswith("no catalogue file") or str(error).endswith("holds no model catalogue")):
            raise
        raise CatalogueError(f"{error} (give --new to make one)") from None
