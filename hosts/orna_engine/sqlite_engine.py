"""A storage engine that keeps records in an SQLite file.

Each stored document is one row (collection, doc_id, data) of the table
`documents`, where data is JSON text in the tagged encoding of `codec`. A byte
string is kept as a real BLOB in the table `blobs`, keyed by
(collection, doc_id, seq), and the JSON holds only its number seq. The table
`entries` holds every top-level scalar entry of every document, indexed by
value, so a load finds its candidates without decoding the collection. Nothing
stored is code: a row is decoded without running anything it holds.
"""
import contextlib
import json
import os
import sqlite3

from .codec import encode
from .sqlite_file import (
    UNINDEXED, create_catalogue, decode_row, document_entries, failures, identity, index_value, open_catalogue,
    place, rollback, stored_entries,
)
from .storage import ConnectionCache, DamagedRecord, StorageError, check_owner, leading_name

__all__ = ["SqliteEngine"]

_connections = ConnectionCache(open_catalogue)


class SqliteEngine:
    """Storage in an SQLite file: collection name -> {id: stored document}.

    Like RamEngine it is used as a class, never instantiated. `at(path)` gives
    a subclass bound to one file. Each process and thread keeps one connection
    to the file; every save is one transaction, so other engines and other
    processes on the same file see each completed save whole. Identifiers are
    texts. Reading a file that does not exist finds nothing and creates
    nothing; the first save creates it.
    """

    path = None
    # SQLite lets one writer at a time into the file.
    concurrent_writers = False

    @classmethod
    def at(cls, path):
        """A new engine class bound to the SQLite file at `path`."""
        return type(cls.__name__, (cls,), {"__module__": cls.__module__, "path": os.path.abspath(path)})

    @classmethod
    @contextlib.contextmanager
    def transaction(cls, shared=False):
        """All saves of this thread inside the block land together at its end, or none if it raises.

        It holds the file's write lock from its start, so the transactions of other threads and
        processes run before or after it, never between its statements. The file takes one writer
        at a time: a `shared` transaction is a plain one.
        """
        connection = cls._connection(create=True, write=True)
        if connection.depth:
            yield  # joins the outer transaction
            return
        with failures(cls.path):
            connection.execute("BEGIN IMMEDIATE")
        connection.depth, owner = 1, os.getpid()
        try:
            yield
            check_owner(owner, place(cls.path))
            with failures(cls.path):
                cls._check_open(connection)
                connection.execute("COMMIT")
        except BaseException:
            if os.getpid() == owner:  # a forked child leaves the parent's connection alone
                cls._roll_back(connection)
            raise
        finally:
            connection.depth = 0
        cls._check_written(connection)

    @classmethod
    @contextlib.contextmanager
    def snapshot(cls):
        """The reads of this thread inside the block see the file as it was at the first of them.

        One read transaction of SQLite, begun by the first read and kept to the block's end: in
        WAL mode it holds its view of the file while writers go on. Inside a transaction (or
        another snapshot) it joins that one. A write inside it ends the view; the next read
        begins a new one, which holds the write.
        """
        if cls.path is None:
            raise TypeError("SqliteEngine is bound to no file: use SqliteEngine.at(path)")
        connection = _connections.current(cls.path)  # opened by the first read, not here
        snapshots = _connections.snapshots()
        if cls.path in snapshots or (connection is not None and connection.depth):
            yield  # the reads are already of one state
            return
        snapshots[cls.path], owner = True, os.getpid()
        try:
            yield
        finally:
            if os.getpid() == owner:
                _connections.snapshots().pop(cls.path, None)
                cls._end_reading(_connections.current(cls.path))

    @classmethod
    def _end_reading(cls, connection):
        """Ends the read transaction of this thread's snapshot, if one is open."""
        if connection is not None and connection.in_transaction and not connection.depth:
            cls._roll_back(connection)

    @classmethod
    def _connection(cls, create=False, write=False):
        """The connection of this process and thread, or None if there is no file and `create` is false.

        A write ends the view of this thread's snapshot; while a view is open, the path is not
        compared, as inside a transaction: the reads of the block go on in the file they began in.
        """
        if cls.path is None:
            raise TypeError("SqliteEngine is bound to no file: use SqliteEngine.at(path)")
        connection = _connections.get(cls.path)
        if connection is not None and write:
            cls._end_reading(connection)
        viewing = connection is not None and (connection.depth or connection.in_transaction)
        if connection is not None and not viewing and not cls._current(connection):
            connection = cls._reopen()
        if connection is None and create:
            create_catalogue(cls.path)
            connection = _connections.get(cls.path)
        return connection

    @classmethod
    def _current(cls, connection):
        """Whether the path still names the file the connection opened, as it was opened."""
        if identity(cls.path) != connection.identity:
            return False
        return not connection.immutable or not os.path.exists(cls.path + "-shm")

    @classmethod
    def _reopen(cls):
        """A connection to the file now at the path, once the old one is closed."""
        cls._forget()
        if not os.path.lexists(cls.path):
            raise StorageError(f"{place(cls.path)}: the file was removed while this process had it open")
        return _connections.get(cls.path)

    @classmethod
    def _forget(cls):
        """Closes the connection to a file that the path no longer names.

        The journal beside the path may still be that file's own, and the file now at the path
        would read the old file's saves from it as its own: the journal is emptied into the old
        file first. SQLite leaves the journal files of a moved file where they are.
        """
        connection = _connections.drop(cls.path)
        with contextlib.suppress(sqlite3.Error):  # a file opened read-only: its journal is not ours
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        connection.close()

    @classmethod
    @contextlib.contextmanager
    def _statements(cls, connection, write, collection=None, doc_id=None):
        """The statements of one call, in a transaction of their own or in this thread's open one.

        A writing transaction holds the file's write lock from its start.
        """
        if connection.depth:
            with cls._joined(connection, write, collection, doc_id):
                yield
            return
        if not write and cls.path in _connections.snapshots():
            with failures(cls.path, collection, doc_id):
                if not connection.in_transaction:
                    connection.execute("BEGIN")  # ended by the snapshot, or by a write inside it
                yield
            return
        try:
            with failures(cls.path, collection, doc_id):
                connection.execute("BEGIN IMMEDIATE" if write else "BEGIN")
                yield
                connection.execute("COMMIT")
        except BaseException:
            cls._roll_back(connection)
            raise
        if write:
            cls._check_written(connection, collection, doc_id)

    @classmethod
    def _roll_back(cls, connection):
        try:
            rollback(connection)
        except Exception:
            # A connection that cannot even roll back is not used again.
            _connections.drop(cls.path).close()

    @classmethod
    def _check_written(cls, connection, collection=None, doc_id=None):
        """Raises StorageError unless the file just written is still the one at the path."""
        if identity(cls.path) != connection.identity:
            cls._forget()
            raise StorageError(
                f"{place(cls.path, collection, doc_id)}: the file was replaced or removed while this save"
                " was being written; nothing was saved at this path"
            )

    @classmethod
    @contextlib.contextmanager
    def _joined(cls, connection, write, collection, doc_id):
        """A call inside the open transaction; a failed write leaves nothing of itself in it."""
        with failures(cls.path, collection, doc_id):
            cls._check_open(connection, collection, doc_id)
            if not write:
                yield
                return
            connection.execute("SAVEPOINT orna_call")
            try:
                yield
            except BaseException:
                # SQLite ends the whole transaction on some failures (a full disk).
                if connection.in_transaction:
                    connection.execute("ROLLBACK TO orna_call")
                    connection.execute("RELEASE orna_call")
                raise
            connection.execute("RELEASE orna_call")

    @classmethod
    def _check_open(cls, connection, collection=None, doc_id=None):
        if not connection.in_transaction:
            raise StorageError(
                f"{place(cls.path, collection, doc_id)}: the transaction was rolled back by an earlier failure"
            )

    @classmethod
    def save(cls, collection, doc_id, data):
        document, text, blobs = _encoded(doc_id, data)
        connection = cls._connection(create=True, write=True)
        with cls._statements(connection, True, collection, doc_id):
            cls._store(connection, collection, doc_id, document, text, blobs)

    @classmethod
    def save_many(cls, collection, documents):
        """Saves each (doc_id, data) pair as `save` does, all of them in one transaction.

        Inside an open transaction the batch is one savepoint of it: a failed save leaves
        nothing of the batch.
        """
        encoded = [_encoded(doc_id, data) for doc_id, data in documents]
        connection = cls._connection(create=True, write=True)
        with cls._statements(connection, True, collection):
            for document, text, blobs in encoded:
                cls._store(connection, collection, document["_id"], document, text, blobs)

    @classmethod
    def _store(cls, connection, collection, doc_id, document, text, blobs):
        """The statements of one save, inside the statements of the call."""
        key = (collection, doc_id)
        seq, old_entries = cls._write_document(connection, collection, doc_id, text)
        connection.execute("DELETE FROM blobs WHERE collection = ? AND doc_id = ?", key)
        if blobs:
            connection.executemany(
                "INSERT INTO blobs (collection, doc_id, seq, value) VALUES (?, ?, ?, ?)",
                [(*key, number, value) for number, value in enumerate(blobs)],
            )
        entries = document_entries(collection, doc_id, seq, document)
        if old_entries is None:
            # The old row could not be read: its entries are found the slow way.
            connection.execute("DELETE FROM entries WHERE collection = ? AND seq = ?", (collection, seq))
            old_entries = set()
        # Describing a class again mostly stores what was there: only the changes are written (and
        # SQLite is not called for none).
        gone, new = old_entries - entries, entries - old_entries
        if gone:
            connection.executemany(
                "DELETE FROM entries WHERE collection = ? AND name = ? AND value = ? AND seq = ? AND doc_id = ?", gone
            )
        if new:
            connection.executemany(
                "INSERT OR IGNORE INTO entries (collection, name, value, seq, doc_id) VALUES (?, ?, ?, ?, ?)", new
            )

    @classmethod
    def remove(cls, collection, doc_id):
        """Removes the document stored under `doc_id`, its byte strings and its index rows, if there is one."""
        connection = cls._connection(write=True)
        if connection is None:
            return
        with cls._statements(connection, True, collection, doc_id):
            old = connection.execute(
                "SELECT rowid, data FROM documents WHERE collection = ? AND doc_id = ?", (collection, doc_id)
            ).fetchone()
            if old is None:
                return
            seq, text = old
            entries = stored_entries(collection, doc_id, seq, text)
            if entries is None:  # a damaged row: its entries are found the slow way
                connection.execute("DELETE FROM entries WHERE collection = ? AND seq = ?", (collection, seq))
            connection.executemany(
                "DELETE FROM entries WHERE collection = ? AND name = ? AND value = ? AND seq = ? AND doc_id = ?",
                entries or (),
            )
            connection.execute("DELETE FROM blobs WHERE collection = ? AND doc_id = ?", (collection, doc_id))
            connection.execute("DELETE FROM documents WHERE rowid = ?", (seq,))

    @staticmethod
    def _write_document(connection, collection, doc_id, text):
        """Stores the row; its number and the index rows of the document it replaces (None if damaged)."""
        old = connection.execute(
            "SELECT rowid, data FROM documents WHERE collection = ? AND doc_id = ?", (collection, doc_id)
        ).fetchone()
        if old is None:
            cursor = connection.execute(
                "INSERT INTO documents (collection, doc_id, data) VALUES (?, ?, ?)", (collection, doc_id, text)
            )
            return cursor.lastrowid, set()
        seq, old_text = old
        # An update keeps the row's place, so loads meet documents in the order they were first saved.
        if old_text != text:
            connection.execute("UPDATE documents SET data = ? WHERE rowid = ?", (text, seq))
        return seq, stored_entries(collection, doc_id, seq, old_text)

    @classmethod
    def load(cls, collection, criteria):
        """First stored document whose entries equal all the criteria, or None."""
        connection = cls._connection()
        if connection is None:
            return None
        with cls._statements(connection, False, collection):
            with contextlib.closing(cls._matches(connection, collection, criteria)) as matches:
                return next(matches, None)

    @classmethod
    def load_many(cls, collection, criteria_list):
        """For each criteria of the list, in its order, what `load` gives for it, in one read.

        When every criteria has a text under one name (a model name), the candidates of all of
        them come from one query of the index (one a few hundred values, under SQLite's limit of
        parameters); otherwise each is looked up as `load` does, in the same read.
        """
        criteria_list = list(criteria_list)
        found = [None] * len(criteria_list)
        connection = cls._connection()
        if connection is None or not criteria_list:
            return found
        lead = _lead(criteria_list)
        with cls._statements(connection, False, collection):
            if lead is None:
                for position, criteria in enumerate(criteria_list):
                    with contextlib.closing(cls._matches(connection, collection, criteria)) as matches:
                        found[position] = next(matches, None)
                return found
            waiting = {}
            for position, criteria in enumerate(criteria_list):
                waiting.setdefault(criteria[lead], []).append(position)
            values = list(waiting)
            for start in range(0, len(values), _BATCH):
                chunk = values[start:start + _BATCH]
                rows = connection.execute(
                    "SELECT e.value, d.doc_id, d.data FROM entries AS e"
                    " JOIN documents AS d ON d.collection = e.collection AND d.doc_id = e.doc_id"
                    f" WHERE e.collection = ? AND e.name = ? AND e.value IN ({', '.join('?' * len(chunk))})"
                    " ORDER BY e.seq",
                    [collection, lead, *chunk],
                )
                for value, doc_id, text in rows.fetchall():
                    open_ = [position for position in waiting.get(value, ()) if found[position] is None]
                    if not open_:
                        continue
                    data = decode_row(connection, cls.path, collection, doc_id, text)
                    for position in open_:
                        if all(name in data and data[name] == value for name, value in criteria_list[position].items()):
                            found[position] = data
        return found

    @classmethod
    def find(cls, collection, criteria):
        """Every stored document whose entries equal all the criteria, in first-save order."""
        connection = cls._connection()
        if connection is None:
            return []
        with cls._statements(connection, False, collection):
            return list(cls._matches(connection, collection, criteria))

    @classmethod
    def scan(cls, collection, batch=1000, damaged=None):
        """Every stored document of `collection`, in first-save order, read `batch` rows at a time.

        Each batch is a statement of its own that starts after the last row read: a long scan
        keeps one batch in memory and holds no lock between batches, so writers go on. A row that
        does not decode raises DamagedRecord, or, given `damaged`, is passed to it as
        `damaged(doc_id, reason)` in its place among the documents, and the scan reads on.
        """
        yield from cls._pages(collection, batch, damaged, 0, lambda after: (_BY_PLACE, (collection, after, batch)))

    @classmethod
    def scan_by_id(cls, collection, batch=1000, after=None, upto=None, damaged=None):
        """The documents of `collection` in the order of their identifiers (code point order), from
        the first after `after` (from the first of all when None) up to `upto` and including it (to
        the last when None), read `batch` rows at a time.

        Each batch is a statement of its own, as in `scan`, inside this thread's open transaction
        when there is one (whose own saves it then sees): a scan stopped anywhere resumes from the
        last identifier it gave. `damaged` is taken as `scan` takes it.
        """
        def page(last):
            bounds = ([] if last is None else [" AND doc_id > ?"]) + ([] if upto is None else [" AND doc_id <= ?"])
            values = ([] if last is None else [last]) + ([] if upto is None else [upto])
            return _IDS_FROM.format("".join(bounds)), (collection, *values, batch)

        yield from cls._pages(collection, batch, damaged, after, page)

    @classmethod
    def split_ids(cls, collection, parts):
        """At most `parts` - 1 identifiers, ascending, each the last of a part of the collection in
        identifier order, the parts of sizes differing by one at most: one query."""
        connection = cls._connection()
        if connection is None:
            return []
        with cls._statements(connection, False, collection):
            rows = connection.execute(_SPLIT, (parts, collection)).fetchall()
        return [doc_id for (doc_id,) in rows[:-1]]

    @classmethod
    def _pages(cls, collection, batch, damaged, after, page):
        """The documents of a paged query, a batch at a time.

        `page(after)` gives the statement and parameters of the batch after the place `after`;
        its rows are (place, doc_id, data) in the order of place.
        """
        connection = cls._connection()
        if connection is None:
            return
        while True:
            with cls._statements(connection, False, collection):
                rows = connection.execute(*page(after)).fetchall()
                read = [cls._scanned(connection, collection, doc_id, text, damaged) for _, doc_id, text in rows]
            # Outside the batch's statements: `damaged` may read the store itself.
            for doc_id, document, reason in read:
                if reason is None:
                    yield document
                else:
                    damaged(doc_id, reason)
            if len(rows) < batch:
                return
            after = rows[-1][0]

    @classmethod
    def load_ids(cls, collection, doc_ids):
        """For each identifier, in its order, the document stored under it now, or None.

        Inside a transaction it reads what the transaction sees, its own saves included, under
        the file's write lock that the transaction holds: no other writer changes them before it ends.
        """
        doc_ids = list(doc_ids)
        connection = cls._connection()
        if connection is None:
            return [None] * len(doc_ids)
        found = {}
        wanted = list(dict.fromkeys(doc_ids))
        with cls._statements(connection, False, collection):
            for start in range(0, len(wanted), _BATCH):
                chunk = wanted[start:start + _BATCH]
                rows = connection.execute(
                    f"SELECT doc_id, data FROM documents WHERE collection = ? AND doc_id IN ({', '.join('?' * len(chunk))})",
                    [collection, *chunk],
                ).fetchall()
                for doc_id, text in rows:
                    found[doc_id] = decode_row(connection, cls.path, collection, doc_id, text)
        return [found.get(doc_id) for doc_id in doc_ids]

    @classmethod
    def _scanned(cls, connection, collection, doc_id, text, damaged):
        """(doc_id, document, None) of a row, or (doc_id, None, why it does not decode) for `damaged`."""
        try:
            return doc_id, decode_row(connection, cls.path, collection, doc_id, text), None
        except DamagedRecord as error:
            if damaged is None:
                raise
            return doc_id, None, error.reason

    @classmethod
    def _matches(cls, connection, collection, criteria):
        """The matching documents in first-save order, decoded one by one as they are asked for.

        The index gives the documents whose scalar entries can equal the criteria; the exact
        test of every criterion on each decoded candidate then decides, as a scan would.
        """
        sql, parameters = _candidates(connection, collection, _indexed(criteria))
        with contextlib.closing(connection.execute(sql, parameters)) as rows:
            for doc_id, text in rows:
                data = decode_row(connection, cls.path, collection, doc_id, text)
                if all(name in data and data[name] == value for name, value in criteria.items()):
                    yield data

    @classmethod
    def collections(cls):
        """Names of the collections that hold documents, in the order they were first written."""
        connection = cls._connection()
        if connection is None:
            return []
        with cls._statements(connection, False):
            rows = connection.execute("SELECT collection FROM documents GROUP BY collection ORDER BY min(rowid)")
            return [name for (name,) in rows]

    @classmethod
    def clear(cls):
        connection = cls._connection(write=True)
        if connection is None:
            return
        with cls._statements(connection, True):
            for table in ("documents", "blobs", "entries"):
                connection.execute(f"DELETE FROM {table}")


def _indexed(criteria):
    """The criteria the index can answer, as (name, value as the index holds it)."""
    indexed = []
    for name, value in criteria.items():
        # Only the exact types: a subclass may define its own equality, which the index cannot know.
        if type(name) is str and (value is None or type(value) in (bool, int, float, str)):
            value = index_value(value)
            if value is not UNINDEXED:
                indexed.append((name, value))
    return indexed


# Values of one query of `load_many`: well under the 999 parameters older SQLite allows.
_BATCH = 500

_BY_PLACE = "SELECT rowid, doc_id, data FROM documents WHERE collection = ? AND rowid > ? ORDER BY rowid LIMIT ?"
# The primary key's index serves both, in the order of SQLite's BINARY collation: UTF-8's bytes,
# which is the order of code points.
# The bounds of a scan by identifier go in its braces: none, after the last row read, up to the last of a range.
_IDS_FROM = "SELECT doc_id, doc_id, data FROM documents WHERE collection = ?{} ORDER BY doc_id LIMIT ?"
# The last identifier of each part: ntile makes parts of sizes that differ by one at most.
_SPLIT = ("SELECT max(doc_id) FROM (SELECT doc_id, ntile(?) OVER (ORDER BY doc_id) AS part FROM documents"
          " WHERE collection = ?) GROUP BY part ORDER BY part")


def _encoded(doc_id, data):
    """(document, its JSON text, its byte strings) of a save; identifiers are texts."""
    if not isinstance(doc_id, str):
        raise TypeError(f"SqliteEngine identifiers are texts, not {type(doc_id).__name__}")
    document = {"_id": doc_id, **data}
    blobs = []
    return document, json.dumps(encode(document, blobs)), blobs


def _lead(criteria_list):
    # Texts the index holds as they are.
    return leading_name(criteria_list, lambda name, value: type(name) is str and type(value) is str
                        and index_value(value) == value)


_ENTRY = "SELECT seq FROM entries WHERE collection = ? AND name = ? AND value = ?"
# Enough to tell a key from a value most documents share, for the price of a few index steps.
_PROBE_LIMIT = 32


def _candidates(connection, collection, indexed):
    """The query of the candidate rows, in first-save order.

    SQLite cannot know which criterion is the narrow one (the model name, not the domain that
    every record shares), so the one with the fewest entries, counted up to a bound, leads and
    the others are checked on its documents.
    """
    if not indexed:
        return "SELECT doc_id, data FROM documents WHERE collection = ? ORDER BY rowid", [collection]
    if len(indexed) > 1:
        counts = ", ".join([f"(SELECT count(*) FROM ({_ENTRY} LIMIT {_PROBE_LIMIT}))"] * len(indexed))
        probe = [part for name, value in indexed for part in (collection, name, value)]
        sizes = connection.execute(f"SELECT {counts}", probe).fetchone()
        indexed = [entry for _, entry in sorted(zip(sizes, indexed), key=lambda pair: pair[0])]
    (name, value), others = indexed[0], indexed[1:]
    sql = (
        "SELECT d.doc_id, d.data FROM entries AS e"
        " JOIN documents AS d ON d.collection = e.collection AND d.doc_id = e.doc_id"
        " WHERE e.collection = ? AND e.name = ? AND e.value = ?"
    )
    parameters = [collection, name, value]
    for name, value in others:
        sql += (
            " AND EXISTS (SELECT 1 FROM entries AS o WHERE o.collection = e.collection"
            " AND o.name = ? AND o.value = ? AND o.seq = e.seq)"
        )
        parameters += [name, value]
    return sql + " ORDER BY e.seq", parameters
