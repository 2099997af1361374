"""The catalogue's SQLite file: creating it, recognising it, bringing an older one up to date.

A file is ours when it carries our application id; a file written before the id existed is
recognised by holding exactly the tables `documents` and `blobs`, and gets the index of scalar
entries (and the id) in one transaction the first time it is opened. Anything else, including an
empty file, is refused before a byte of it is written.
"""
import contextlib
import json
import os
import pathlib
import sqlite3
import time
import uuid

from .codec import decode, scalar_entries, too_deep
from .storage import DamagedRecord, StorageError

__all__ = [
    "CatalogueConnection", "open_catalogue", "create_catalogue", "failures", "place", "rollback", "identity",
    "decode_row", "document_entries", "stored_entries", "index_value", "UNINDEXED",
]

APPLICATION_ID = 0x4F524E41  # "ORNA"
SCHEMA_VERSION = 2
# Long enough for a writer to wait out the others' saves (and a migration) instead of failing.
BUSY_TIMEOUT = 60.0

_TABLES = (
    """CREATE TABLE documents (
        collection TEXT NOT NULL,
        doc_id TEXT NOT NULL,
        data TEXT NOT NULL,
        PRIMARY KEY (collection, doc_id)
    )""",
    """CREATE TABLE blobs (
        collection TEXT NOT NULL,
        doc_id TEXT NOT NULL,
        seq INTEGER NOT NULL,
        value BLOB NOT NULL,
        PRIMARY KEY (collection, doc_id, seq)
    )""",
)
# One row per top-level scalar entry of a stored document, kept in the order of its own key, so
# one B-tree answers the lookups. `value` has no declared type, so SQLite compares it as Python
# compares numbers (1 = 1.0) and keeps texts apart from numbers. `seq` is the document's row
# number in `documents`: the entries of one value come in first-save order, and a new
# document's entry goes to the end of its group rather than to a random page of it.
_INDEX = (
    """CREATE TABLE entries (
        collection TEXT NOT NULL,
        name TEXT NOT NULL,
        value NOT NULL,
        seq INTEGER NOT NULL,
        doc_id TEXT NOT NULL,
        PRIMARY KEY (collection, name, value, seq)
    ) WITHOUT ROWID""",
)
_LEGACY_TABLES = {"documents", "blobs"}

# An entry SQLite cannot hold as it is: it is left out of the index, and a criterion with such
# a value is tested on the candidates the other criteria leave.
UNINDEXED = object()
_INT64 = range(-(2**63), 2**63)


def place(path, collection=None, doc_id=None):
    """How an error names where it happened."""
    where = f"catalogue file {path}"
    if collection is not None:
        where += f", collection {collection!r}"
    if doc_id is not None:
        where += f", document {doc_id!r}"
    return where


@contextlib.contextmanager
def failures(path, collection=None, doc_id=None):
    """Turns SQLite's errors into a StorageError naming the file (and the record, where known)."""
    try:
        yield
    except sqlite3.Error as error:
        if getattr(error, "sqlite_errorcode", 0) & 0xFF == sqlite3.SQLITE_READONLY:
            raise StorageError(
                f"{place(path, collection, doc_id)}: the file is read-only for this process, nothing was saved"
            ) from error
        raise StorageError(f"{place(path, collection, doc_id)}: {error}") from error


class CatalogueConnection(sqlite3.Connection):
    """A connection to a catalogue file, with what the engine must remember about it."""

    # (device, inode) of the file it opened, to notice the path now naming another file or none.
    identity = None
    # Opened as immutable, for want of the shared-memory file: once a writer has made one,
    # the file may change and must be opened again the ordinary way.
    immutable = False
    # 1 while this thread's transaction is open on it (an inner one joins the outer).
    depth = 0


def identity(path):
    """The (device, inode) of the file at `path`, or None if there is none (or none this process can reach)."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def index_value(value):
    """The value as the index holds it, or UNINDEXED.

    Only what stays equal when Python finds it equal may go in: an integer beyond 64 bits
    becomes the float it equals (the exact test on the candidates sorts out near misses). NaN
    equals nothing, not even itself. None is left out: most entries of a catalogue record are
    None, and indexing them would double what each save writes for criteria nobody looks up by;
    a None criterion is tested on what the other criteria leave.
    """
    if value is None or (type(value) is float and value != value):
        return UNINDEXED
    if type(value) is int and value not in _INT64:
        try:
            return float(value)
        except OverflowError:
            return UNINDEXED
    if type(value) is str and not _encodes(value):
        return UNINDEXED
    return value


def _encodes(text):
    try:
        text.encode()
    except UnicodeEncodeError:  # a lone surrogate, which JSON can hold and SQLite cannot
        return False
    return True


def document_entries(collection, doc_id, seq, document):
    """The index rows of one document, as a set."""
    rows = set()
    for name, value in scalar_entries(document):
        value = index_value(value)
        if value is not UNINDEXED:
            rows.add((collection, name, value, seq, doc_id))
    return rows


def stored_entries(collection, doc_id, seq, text):
    """The index rows of a stored row's document, or None if its JSON is damaged.

    Byte strings are never scalar entries, so the row's blobs are not read.
    """
    try:
        document = decode(json.loads(text), lambda number: b"")
    except (ValueError, TypeError, KeyError, RecursionError):
        return None
    return document_entries(collection, doc_id, seq, document) if isinstance(document, dict) else None


def _uri(path, mode, immutable=False):
    # A file URI, so that nothing in the path is read as an option; "rw" never creates a file.
    return f"{pathlib.Path(path).as_uri()}?mode={mode}" + ("&immutable=1" if immutable else "")


def _connect(path, mode, immutable=False):
    connection = sqlite3.connect(
        _uri(path, mode, immutable), uri=True, timeout=BUSY_TIMEOUT, isolation_level=None,
        factory=CatalogueConnection,
    )
    # A text that is not UTF-8 (written into the file by hand) fails no fetch of a whole page:
    # its bytes come through as surrogates, and the one row that holds them decodes as damaged.
    connection.text_factory = _text
    return connection


def _text(data):
    return data.decode("utf-8", "surrogateescape")


def open_catalogue(path):
    """A checked connection to the catalogue file at `path`, or None if there is no file.

    Transactions are begun and ended by the engine (the connection runs in autocommit mode).
    """
    if os.path.isdir(path):
        raise StorageError(f"{place(path)}: is a directory")
    # Taken before opening: should the path change in between, the next call notices.
    opened = identity(path)
    read_only = opened is not None and not _writable(path)
    immutable = read_only and not _shared_memory_exists(path)
    try:
        connection = _connect(path, "ro" if read_only else "rw", immutable)
    except sqlite3.Error as error:
        if not os.path.lexists(path):
            return None
        raise StorageError(f"{place(path)}: {error}") from error
    connection.identity, connection.immutable = opened, immutable
    try:
        with failures(path):
            _prepare(connection, path, read_only)
    except BaseException:
        connection.close()
        raise
    return connection


def _writable(path):
    # The journal files of WAL mode are made beside the file, so its folder must be writable too.
    return os.access(path, os.W_OK) and os.access(os.path.dirname(path), os.W_OK)


def _shared_memory_exists(path):
    """Whether the file's shared-memory index is there for a reader to use.

    A reader makes none of its own: files it left beside the catalogue would be its own user's,
    and the owner's next writer might not be allowed to use them. Without one, SQLite reads the
    file only as immutable. That is sound because every writer keeps the index while it has the
    file open: with none there, nobody writes, and the engine opens the file again the ordinary
    way once an index appears.
    """
    return os.path.exists(path + "-shm")


def _prepare(connection, path, read_only):
    state = _recognise(connection, path)
    _check_structure(connection, path)
    if read_only:
        if state == "legacy":
            raise StorageError(
                f"{place(path)}: the file is read-only and of an earlier format;"
                " open it once with the right to write it"
            )
        return
    if state == "legacy":
        _migrate(connection, path)
    # Only now that the file is known to be ours may anything be written to it.
    _use_wal(connection)
    # In WAL mode NORMAL loses no committed save when a process dies, only the last ones on a
    # power cut or system crash; the file stays whole either way.
    connection.execute("PRAGMA synchronous = NORMAL")


def _use_wal(connection):
    """Puts the file into WAL mode, waiting for other processes as long as the busy timeout.

    Leaving the rollback journal (a file of the earlier format, or one just made) needs the file
    to itself, and SQLite answers that pragma "database is locked" at once rather than waiting.
    """
    deadline = time.monotonic() + BUSY_TIMEOUT
    while True:
        try:
            if connection.execute("PRAGMA journal_mode").fetchone()[0] != "wal":
                connection.execute("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            busy = getattr(error, "sqlite_errorcode", None) in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)
            if not busy or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def _recognise(connection, path):
    """"ours" or "legacy"; a StorageError for anything else."""
    if connection.execute("PRAGMA page_count").fetchone()[0] == 0:
        raise StorageError(f"{place(path)}: the file is empty, not a catalogue")
    application_id = connection.execute("PRAGMA application_id").fetchone()[0]
    version = connection.execute("PRAGMA user_version").fetchone()[0]
    if application_id == APPLICATION_ID:
        if version > SCHEMA_VERSION:
            raise StorageError(f"{place(path)}: written by a newer version (schema {version})")
        return "ours"
    tables = _tables(connection)
    if application_id == 0 and version == 0 and tables == _LEGACY_TABLES:
        return "legacy"
    listed = ", ".join(sorted(tables)) or "none"
    raise StorageError(
        f"{place(path)}: an SQLite database of another application (application id {application_id},"
        f" tables: {listed}), not a catalogue"
    )


def _tables(connection):
    rows = connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
    return {name for (name,) in rows}


def _check_structure(connection, path):
    # A truncated or overwritten file can still have a readable first page.
    problems = [row for (row,) in connection.execute("PRAGMA quick_check")]
    if problems != ["ok"]:
        raise StorageError(f"{place(path)}: the database is damaged ({problems[0]})")


def _migrate(connection, path):
    """Adds the index and the application id to a file of the earlier format, in one transaction."""
    connection.execute("BEGIN IMMEDIATE")
    try:
        # Another process may have done it while this one waited for the lock.
        if connection.execute("PRAGMA application_id").fetchone()[0] != APPLICATION_ID:
            for statement in _INDEX:
                connection.execute(statement)
            connection.executemany(
                "INSERT INTO entries (collection, name, value, seq, doc_id) VALUES (?, ?, ?, ?, ?)",
                _legacy_entries(connection, path),
            )
            _stamp(connection)
        connection.execute("COMMIT")
    except BaseException:
        rollback(connection)
        raise


def rollback(connection):
    # SQLite may have rolled the transaction back itself (a full disk, say).
    if connection.in_transaction:
        connection.execute("ROLLBACK")


def _legacy_entries(connection, path):
    rows = connection.execute("SELECT collection, doc_id, rowid, data FROM documents ORDER BY rowid").fetchall()
    for collection, doc_id, seq, text in rows:
        document = decode_row(connection, path, collection, doc_id, text)
        yield from document_entries(collection, doc_id, seq, document)


def _stamp(connection):
    connection.execute(f"PRAGMA application_id = {APPLICATION_ID}")
    connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")


def create_catalogue(path):
    """Creates an empty catalogue file at `path`, unless another process has just done so.

    The file is made whole under a name of its own and then linked into place, so no process
    ever sees a catalogue without its tables.
    """
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".{name}.{uuid.uuid4().hex}.new")
    try:
        with contextlib.closing(_connect(temporary, "rwc")) as connection:
            connection.execute("PRAGMA journal_mode = WAL")
            connection.execute("BEGIN IMMEDIATE")
            for statement in _TABLES + _INDEX:
                connection.execute(statement)
            _stamp(connection)
            connection.execute("COMMIT")
        os.link(temporary, path)
    except FileExistsError:
        pass
    except (OSError, sqlite3.Error) as error:
        raise StorageError(f"{place(path)}: cannot create the file ({error})") from error
    finally:
        for leftover in (temporary, temporary + "-wal", temporary + "-shm"):
            # Mostly not there (or nowhere to be, in a folder that could not be written).
            with contextlib.suppress(OSError):
                os.unlink(leftover)


def _utf8(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def decode_row(connection, path, collection, doc_id, text):
    """The stored document of one row, its byte strings read from `blobs`; DamagedRecord when it holds none."""
    blobs = {}

    def blob(seq):
        if not blobs:
            blobs.update(connection.execute(
                "SELECT seq, value FROM blobs WHERE collection = ? AND doc_id = ?", (collection, doc_id)
            ))
        value = blobs.get(seq)
        if value is None:
            raise ValueError(f"byte string {seq} is missing")
        if type(value) is not bytes:
            raise TypeError(f"byte string {seq} is stored as {type(value).__name__}")
        return value

    try:
        if isinstance(text, str) and not text.isascii() and not _utf8(text):
            raise ValueError("the record is not UTF-8 text")
        document = decode(json.loads(text), blob)
        if not isinstance(document, dict):
            raise TypeError(f"the record is a {type(document).__name__}, not an object")
        if document.get("_id") != doc_id:  # a scan resumed from it would skip or repeat documents
            raise ValueError("the record's _id is not the identifier it is stored under")
    except KeyError as error:
        raise _damaged(path, collection, doc_id, f"no entry {error}") from error
    except RecursionError as error:
        # Called deep in the caller's own recursion (a class rebuilt through its loads), a sound
        # row runs out of stack too: that error is the caller's, and goes on as it is.
        if not too_deep(text):
            raise
        raise _damaged(path, collection, doc_id, str(error)) from error
    except (ValueError, TypeError) as error:
        raise _damaged(path, collection, doc_id, str(error)) from error
    return document


def _damaged(path, collection, doc_id, reason):
    return DamagedRecord(f"{place(path, collection, doc_id)}: damaged record ({reason})", reason)
