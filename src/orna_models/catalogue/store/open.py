"""Which catalogue a command reads: a catalogue file, a database server, or a class of the user's.

A catalogue is named by a path to a file of the stand-ins' SQLite engine, by a `postgresql://`
address of their server engine, or by `MODULE:CLASS`, a subclass of `DataModel` in the user's code
bound to whatever engine the user has. A file or an address may end in `#COLLECTION`, the
collection that holds the catalogue, for a store that holds several. Commands read the environment
variable `ORNA_CATALOGUE` when no catalogue is given.
"""
import contextlib
import contextvars
import importlib
import os
import re
import traceback
import urllib.parse
from dataclasses import dataclass

import orna_engine
from orna_models.model import DataModel

ENVIRONMENT = "ORNA_CATALOGUE"
# The collection of a new catalogue in a file or on a server. The engines name a class's collection
# after the class, and `Catalogue` is what the README and the example call theirs: so what the
# command line writes into a new store, their class reads, and the reverse.
DEFAULT_COLLECTION = "Catalogue"
# Entries every stored DataModel record has: how a catalogue's collection is told from others.
RECORD_ENTRIES = ("domain_name", "model_name", "parent_class", "field_list")

_TARGET = re.compile(r"^[A-Za-z_][\w.]*:[A-Za-z_]\w*$")
_SERVER_SCHEMES = ("postgresql://", "postgres://")
# The connection parameters that hold a secret: the server's password and the client key's.
_SECRET_PARAMETERS = ("password", "sslpassword")
# In a text: a server address, or one of those in libpq's keyword form (`password=value`,
# `password = 'quoted \' value'`).
_SECRETS = re.compile(r"(?P<address>postgres(?:ql)?://[^\s'\"]*)"
                      r"|(?<![\w])(?P<keyword>(?:ssl)?password)\s*=\s*(?:'(?:\\.|[^'\\])*'?|\S*)")
# A connection string in libpq's keyword form, which the tools do not take for a catalogue.
_KEYWORD_FORM = re.compile(r"^\s*(?:host|hostaddr|port|dbname|user|password|service)\s*=")


# While a command runs: the stack that holds the read snapshot of each store it opens.
_READING = contextvars.ContextVar("orna_reading", default=None)


class CatalogueError(Exception):
    """Something the user gave cannot be used: shown as one line, exit status 2."""


@dataclass(frozen=True)
class Catalogue:
    label: str  # how messages name it (a server address without its password)
    record_class: type  # the DataModel subclass whose engine holds the records
    collection: str = DEFAULT_COLLECTION  # the engine's collection of those records


@contextlib.contextmanager
def reading():
    """One command's reads: each store the command opens inside the block is read in one snapshot.

    A command reads many records (a tree, its history, its modes) one call at a time; another
    process may publish between two of them. In the block, every catalogue opened takes its
    engine's snapshot (when the engine has one) until the block ends, so the command sees one
    state of each store. Its writes (a publish, an import) wait for the write lock as ever.
    """
    with contextlib.ExitStack() as stack:
        token = _READING.set(stack)
        try:
            yield
        finally:
            _READING.reset(token)


def snapshot(catalogue):
    """The read snapshot of the catalogue's engine, or nothing when the engine has none."""
    begin = getattr(catalogue.record_class._engine, "snapshot", None)
    return begin() if callable(begin) else contextlib.nullcontext()


def _read_in_snapshot(label, engine):
    stack = _READING.get()
    begin = getattr(engine, "snapshot", None)
    if stack is not None and callable(begin):
        read(label, lambda: stack.enter_context(begin()))


def is_target(text):
    """True for text of the form MODULE:CLASS."""
    return bool(_TARGET.match(text))


def import_target(target):
    """The object named by MODULE:CLASS, from the user's code."""
    if not is_target(target):
        raise CatalogueError(f"expected MODULE:CLASS, got {target!r}")
    module_name, class_name = target.split(":")
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # the user's module: any failure to import is theirs to fix
        raise CatalogueError(f"cannot import module {module_name!r}: {type(error).__name__}: {error}"
                             f"{_raised_at(error)}") from None
    found = getattr(module, class_name, None)
    if found is None:
        raise CatalogueError(f"module {module_name!r} has no class {class_name!r}")
    return found


def _raised_at(error):
    """Where an error of the user's module was raised: its file and line, or nothing when unknown."""
    if isinstance(error, SyntaxError) and error.filename:
        return f" ({error.filename}, line {error.lineno})"
    machinery = (os.path.dirname(importlib.__file__), __file__)
    frames = [frame for frame in traceback.extract_tb(error.__traceback__)
              if not frame.filename.startswith(("<", *machinery))]
    return f" ({frames[-1].filename}, line {frames[-1].lineno})" if frames else ""


def open_catalogue(spec, create=False):
    """The catalogue named by `spec` (or by ORNA_CATALOGUE when `spec` is None).

    With `create`, a file or server that holds no catalogue yet gets a new, empty one.
    """
    spec = spec or os.environ.get(ENVIRONMENT)
    if not spec:
        raise CatalogueError(f"no catalogue given: use --catalogue C or set {ENVIRONMENT}")
    if spec.startswith(_SERVER_SCHEMES):
        address, collection = _split_collection(spec)
        label = redact(address) + ("" if collection is None else f"#{collection}")
        return _engine_catalogue(_server_engine(address), label, collection, create)
    if os.path.exists(spec):
        return _baseline(spec, None) or _engine_catalogue(_file_engine(spec, create), redact(spec), None, create)
    if is_target(spec):
        return _class_catalogue(spec)
    if _KEYWORD_FORM.match(spec):
        raise CatalogueError(f"{redact(spec)} is a connection string in keyword form:"
                             " give a server as a postgresql:// address")
    path, collection = _split_collection(spec)
    return _baseline(path, collection) or _engine_catalogue(_file_engine(path, create), redact(spec), collection,
                                                            create)


def _baseline(path, collection):
    """The read-only catalogue of a baseline file (JSON text, told by its first bytes), or None."""
    from . import baseline  # it reads files through the import's checks, which name this module's errors

    return baseline.open_baseline(path, collection) if baseline.is_json_text(path) else None


def open_data_store(spec):
    """(label, engine) of the store where the application's documents live: a file or a server.

    A collection named after `#` is ignored: each model's documents are in the collection its
    class names.
    """
    if spec.startswith(_SERVER_SCHEMES):
        address = _split_collection(spec)[0] if "#" in spec else spec
        return redact(address), _server_engine(address)
    path = spec.rpartition("#")[0] if "#" in spec and not os.path.exists(spec) else spec
    if not os.path.isfile(path):
        raise CatalogueError(f"no data store file {path}" if not os.path.isdir(path)
                             else f"data store {path} is a directory, not a store file")
    return path, orna_engine.SqliteEngine.at(path)


def _split_collection(spec):
    """(store, collection) of `STORE#COLLECTION`; the collection is None when none is named."""
    store, mark, collection = spec.rpartition("#")
    if not mark:
        return spec, None
    if not collection:
        raise CatalogueError(f"no collection named after '#' in {redact(store)}#")
    return store, collection


def redact(text):
    """`text` fit to show: every password in it replaced by ***.

    Every message, page and report that names a catalogue shows it through here, and every error
    line, which may quote an engine's or a driver's message. A server address holds a password in
    its user part or as a query parameter; a text in libpq's keyword form as a keyword.
    """
    return _SECRETS.sub(_redacted, text)


def _redacted(match):
    if match["keyword"]:
        return f"{match['keyword']}=***"
    address = match["address"]
    try:
        parts = urllib.parse.urlsplit(address)
        parts.port  # a malformed address fails here, not later
    except ValueError:
        return f"{address.partition('://')[0]}://(a malformed address, not shown)"
    netloc = parts.netloc
    if parts.password is not None:
        user = urllib.parse.quote(parts.username or "", safe="")
        netloc = f"{user}:***@{netloc.rpartition('@')[2]}"
    query = "&".join(_redacted_parameter(parameter) for parameter in parts.query.split("&"))
    # Put together by hand: urlunsplit would drop the empty host of `postgresql:///db`.
    return (f"{parts.scheme}://{netloc}{parts.path}" + (f"?{query}" if query else "")
            + (f"#{parts.fragment}" if parts.fragment else ""))


def _redacted_parameter(parameter):
    name, mark, _ = parameter.partition("=")
    return f"{name}=***" if mark and urllib.parse.unquote(name) in _SECRET_PARAMETERS else parameter


def _class_catalogue(target):
    cls = import_target(target)
    if not (isinstance(cls, type) and issubclass(cls, DataModel)):
        raise CatalogueError(f"{target} is not a subclass of DataModel")
    _read_in_snapshot(target, getattr(cls, "_engine", None))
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
    _read_in_snapshot(label, engine)
    names = read(label, engine.collections)
    catalogues = [name for name in names if _holds_records(label, engine, name)]
    if collection is None:
        collection = _only_catalogue(label, catalogues, create)
    elif collection not in catalogues:
        if not create or collection in names:
            raise CatalogueError(f"{label} holds no model catalogue{_listed(catalogues)}")
    # A class of any name reads the collection it is told to (the engines read `_meta`).
    record_class = type(DataModel)(
        "Catalogue", (DataModel,),
        {"__module__": __name__, "_engine": engine, "_meta": {"collection_name": collection}},
    )
    return Catalogue(label, record_class, collection)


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


def _holds_records(label, engine, collection):
    first = read(label, engine.load, collection, {})
    return isinstance(first, dict) and all(entry in first for entry in RECORD_ENTRIES)


def read(label, call, *args, **kwargs):
    """`call(*args, **kwargs)` on a catalogue's store; its failures become one line naming the store.

    NotImplementedError passes: it says the engine lacks what was asked, not that the store failed.
    """
    try:
        return call(*args, **kwargs)
    except NotImplementedError:
        raise
    except Exception as error:  # the engine's own errors: damaged, foreign or unreachable stores
        raise CatalogueError(f"cannot read {label}: {type(error).__name__}: {error}") from None
