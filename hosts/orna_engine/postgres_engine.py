"""A storage engine that keeps records in a PostgreSQL database.

Each stored document is one row of the table `orna_documents`: its collection, its identifier,
its place in first-save order, the document as `jsonb` in the tagged encoding of `codec`, and
its byte strings as a `bytea[]` (the JSON holds only each one's number seq). Nothing stored is
code: a row is decoded without running anything it holds.

The table `orna_entries` indexes the top-level entries of each document whose values are short
texts, as the catalogue's keys are. `load` and `find` take their candidates from it through the
criterion that the fewest documents share, and test only those in Python, with the same
equality as RamEngine; criteria it cannot serve are left to that test. Only the engine writes
the entries, in the transaction that writes their document (a foreign key would add a third to
the cost of a save and guard nothing more).

The driver, psycopg, is imported only when an engine is bound to a server, so that nothing
else needs it.
"""
import contextlib
import json
import os

from .codec import decode, encode, too_deep
from .storage import ConnectionCache, DamagedRecord, StorageError, check_owner, leading_name

__all__ = ["PostgresEngine"]

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS orna_documents (
        collection text NOT NULL,
        doc_id text NOT NULL,
        place bigint GENERATED ALWAYS AS IDENTITY,
        data jsonb NOT NULL,
        blobs bytea[] NOT NULL,
        PRIMARY KEY (collection, doc_id)
    )""",
    "CREATE INDEX IF NOT EXISTS orna_documents_place ON orna_documents (collection, place)",
    """CREATE TABLE IF NOT EXISTS orna_entries (
        collection text NOT NULL,
        doc_id text NOT NULL,
        name text NOT NULL,
        value text NOT NULL,
        PRIMARY KEY (collection, doc_id, name)
    )""",
    "CREATE INDEX IF NOT EXISTS orna_entries_value ON orna_entries (collection, name, value)",
)

# Serialises the creation of the tables by processes that first use one database at once:
# CREATE TABLE IF NOT EXISTS alone can still fail when two of them race.
_SCHEMA_LOCK = 0x6F726E61
# The catalogue's write lock, taken by every write until its transaction ends: writers run one
# at a time, as on the file, so what a transaction reads stays true until it commits.
_WRITE_LOCK = 0x6F726E62
_LOCK = "SELECT pg_advisory_xact_lock(%s)"
# Shared, the write lock lets the holders run beside each other and every other writer before or after them.
_SHARED_LOCK = "SELECT pg_advisory_xact_lock_shared(%s)"
_ENDED = "the transaction was rolled back by an earlier failure"
_LOST = "the snapshot was lost with its connection"
# A snapshot: one state of the database for every read of the block, and no write in it.
_BEGIN_READING = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"

# Longer texts are not indexed: an index row must stay well below the server's page size.
_INDEXED_LENGTH = 200

# Counting the documents that share a criterion stops here: enough to tell a key from a value
# that most documents share, for the price of a few index steps.
_PROBE_LIMIT = 32

_SELECT_ALL = "SELECT doc_id, data, blobs FROM orna_documents WHERE collection = %(collection)s ORDER BY place"

# The primary key's index serves these, in the order of the identifiers' collation. The bounds of
# a scan go in the braces: none, after the last row read, up to the last of a range.
_IDS_FROM = "SELECT doc_id, data, blobs FROM orna_documents WHERE collection = %s{} ORDER BY doc_id LIMIT %s"
# The last identifier of each part: ntile makes parts of sizes that differ by one at most.
_SPLIT = ("SELECT max(doc_id) FROM (SELECT doc_id, ntile(%s) OVER (ORDER BY doc_id) AS part FROM orna_documents"
          " WHERE collection = %s) AS parts GROUP BY part ORDER BY part")
_BY_IDS = "SELECT doc_id, data, blobs FROM orna_documents WHERE collection = %s AND doc_id = ANY(%s::text[])"

_SELECT_BY_ENTRY = f"""
    WITH wanted AS (
        SELECT name, value FROM unnest(%(names)s::text[], %(values)s::text[]) AS wanted (name, value)
    ), rarest AS (
        SELECT name, value FROM wanted
        ORDER BY (SELECT count(*) FROM (
            SELECT FROM orna_entries e
            WHERE e.collection = %(collection)s AND e.name = wanted.name AND e.value = wanted.value
            LIMIT {_PROBE_LIMIT}
        ) AS probe)
        LIMIT 1
    )
    SELECT d.doc_id, d.data, d.blobs
    FROM rarest
    JOIN orna_entries e ON e.collection = %(collection)s AND e.name = rarest.name AND e.value = rarest.value
    JOIN orna_documents d ON d.collection = e.collection AND d.doc_id = e.doc_id
    ORDER BY d.place
"""

_SELECT_BY_VALUES = """
    SELECT e.value, d.doc_id, d.data, d.blobs
    FROM orna_entries e
    JOIN orna_documents d ON d.collection = e.collection AND d.doc_id = e.doc_id
    WHERE e.collection = %s AND e.name = %s AND e.value = ANY(%s::text[])
    ORDER BY d.place
"""

_UPSERT = """
    INSERT INTO orna_documents (collection, doc_id, data, blobs) VALUES (%s, %s, %s::jsonb, %s::bytea[])
    ON CONFLICT (collection, doc_id) DO UPDATE SET data = excluded.data, blobs = excluded.blobs
"""


def _driver():
    try:
        import psycopg
    except ImportError as error:
        raise ImportError('PostgresEngine needs the driver psycopg: pip install "./hosts[postgres]"') from error
    return psycopg


def _connect(dsn):
    # Each statement outside an explicit transaction commits on its own.
    connection = _driver().connect(dsn, autocommit=True)
    try:
        _as_text(connection)
        _create_tables(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _as_text(connection):
    """Documents come from the server as their JSON text, which `_decode` reads row by row.

    The driver's own reading of `jsonb` would fail a whole fetch at the first row that Python's
    JSON cannot take (an integer of more digits than it converts), before any row is decoded.
    """
    psycopg = _driver()
    connection.adapters.register_loader("jsonb", psycopg.types.string.TextLoader)


def _create_tables(connection):
    # A role that may use the tables but not create any still connects once they exist: the
    # server checks the right to create even for CREATE TABLE IF NOT EXISTS.
    exists = "SELECT to_regclass('orna_documents') IS NOT NULL AND to_regclass('orna_entries') IS NOT NULL"
    if connection.execute(exists).fetchone()[0]:
        return
    with connection.transaction():
        connection.execute(_LOCK, (_SCHEMA_LOCK,))
        for statement in _SCHEMA:
            connection.execute(statement)


_connections = ConnectionCache(_connect)


def _server_name(dsn):
    """The connection parameters of `dsn` without its password, to name the server in messages."""
    psycopg = _driver()
    try:
        params = psycopg.conninfo.conninfo_to_dict(dsn)
    except psycopg.ProgrammingError:
        # Not chained: the driver's message may quote the string, password and all.
        raise ValueError("not a PostgreSQL connection string") from None
    params.pop("password", None)
    return psycopg.conninfo.make_conninfo(**params)


def _idle(connection):
    """Whether the connection is outside any transaction."""
    return connection.info.transaction_status == _driver().pq.TransactionStatus.IDLE


def _first_line(error):
    return (str(error).strip() or type(error).__name__).splitlines()[0]


def _indexed(name, value):
    """Whether the entry `name`: `value` is one that `orna_entries` holds.

    Texts only: they compare the same in SQL and in Python, where numbers do not (1 == 1.0 ==
    True). A text with the character NUL is none the server could store.
    """
    return (
        type(name) is str and type(value) is str
        and len(name) <= _INDEXED_LENGTH and len(value) <= _INDEXED_LENGTH
        and "\x00" not in name and "\x00" not in value
    )


def _lead(criteria_list):
    return leading_name(criteria_list, _indexed)


def _in_one_pipeline(connection, statements):
    """Sends the (statement, parameters) pairs in one round trip; the first failure is raised at the end.

    The failure is held until the pipeline has ended: one raised inside the driver's pipeline
    block makes the block's end fail again, which the driver logs on stderr.
    """
    psycopg = _driver()
    failure = None
    try:
        with connection.pipeline():
            try:
                for statement, parameters in statements:
                    connection.execute(statement, parameters)
            except psycopg.Error as error:
                failure = error
    except psycopg.Error as error:
        failure = failure or error
    if failure is not None:
        raise failure


def _saving(collection, doc_id, data):
    """The statements that store one document, replacing the one of that identifier."""
    if not isinstance(doc_id, str):
        raise TypeError(f"PostgresEngine identifiers are texts, not {type(doc_id).__name__}")
    document = {"_id": doc_id, **data}
    blobs = []
    # The server's JSON has no NaN or infinity: refuse them here rather than store something else.
    text = json.dumps(encode(document, blobs), allow_nan=False)
    entries = [(name, value) for name, value in document.items() if _indexed(name, value)]
    return [
        # An update keeps the row's place, so loads meet documents in the order they were first saved.
        (_UPSERT, (collection, doc_id, text, blobs)),
        ("DELETE FROM orna_entries WHERE collection = %s AND doc_id = %s", (collection, doc_id)),
        ("INSERT INTO orna_entries (collection, doc_id, name, value)"
         " SELECT %s, %s, name, value FROM unnest(%s::text[], %s::text[]) AS entry (name, value)",
         (collection, doc_id, [name for name, _ in entries], [value for _, value in entries])),
    ]


class PostgresEngine:
    """Storage in a PostgreSQL database: collection name -> {id: stored document}.

    Like RamEngine it is used as a class, never instantiated. `at(dsn)` gives a subclass bound
    to one database. Each process and thread keeps one connection to it, opened on first use;
    every call commits before it returns, so other processes see every completed save. A call
    that fails because the server cannot be reached raises StorageError, and the next call
    connects again. Identifiers are texts.
    """

    dsn = None
    server = None
    # Shared transactions of several connections run at once.
    concurrent_writers = True

    @classmethod
    def at(cls, dsn):
        """A new engine class bound to the database that the connection string `dsn` names."""
        server = _server_name(dsn)
        return type(cls.__name__, (cls,), {"__module__": cls.__module__, "dsn": dsn, "server": server})

    @classmethod
    @contextlib.contextmanager
    def transaction(cls, shared=False):
        """All saves of this thread inside the block land together at its end, or none if it raises.

        It holds the catalogue's write lock from its start, so the writes of other connections
        run before or after it, never between its statements. A `shared` one holds the lock
        shared: shared transactions of other connections run beside it, every other write before
        or after; it is for writers each of which writes only rows it read with `load_ids`
        (which locks them) or keys of its own, as the parts of a migration do.
        """
        if cls.dsn in _connections.transactions():
            yield  # joins the outer transaction
            return
        owner = os.getpid()
        try:
            with cls._connection(write=True) as connection:
                connection.execute("BEGIN")
                _connections.transactions().add(cls.dsn)
                if shared:
                    _connections.shared().add(cls.dsn)
                connection.execute(_SHARED_LOCK if shared else _LOCK, (_WRITE_LOCK,))
            yield
            check_owner(owner, f"PostgreSQL server ({cls.server})")
            with cls._connection() as connection:
                # The server answers COMMIT in a failed transaction by rolling it back, silently.
                if connection.info.transaction_status != _driver().pq.TransactionStatus.INTRANS:
                    raise StorageError(f"PostgreSQL server ({cls.server}): {_ENDED}")
                connection.execute("COMMIT")
        except BaseException:
            if os.getpid() == owner:  # a forked child leaves the parent's session alone
                cls._roll_back()
            raise
        finally:
            _connections.transactions().discard(cls.dsn)
            _connections.shared().discard(cls.dsn)

    @classmethod
    @contextlib.contextmanager
    def snapshot(cls):
        """The reads of this thread inside the block see the database as it was at the first of them.

        One REPEATABLE READ, READ ONLY transaction of the server, begun by the first read and kept
        to the block's end; it takes no lock, so writers go on. Inside a transaction (or another
        snapshot) it joins that one. A write inside it ends the view; the next read begins a new
        one, which holds the write.
        """
        if cls.dsn is None:
            raise TypeError("PostgresEngine is bound to no database: use PostgresEngine.at(dsn)")
        if cls.dsn in _connections.transactions() or cls.dsn in _connections.snapshots():
            yield  # the reads are already of one state
            return
        _connections.snapshots()[cls.dsn], owner = False, os.getpid()
        try:
            yield
        finally:
            if os.getpid() == owner and _connections.snapshots().pop(cls.dsn, False):
                cls._roll_back()

    @classmethod
    def _reading(cls, connection):
        """Begins this thread's snapshot on the connection at the first read inside its block."""
        snapshots = _connections.snapshots()
        if snapshots.get(cls.dsn) is False and cls.dsn not in _connections.transactions():
            connection.execute(_BEGIN_READING)
            snapshots[cls.dsn] = True

    @classmethod
    def _end_reading(cls, connection):
        """Ends the view of this thread's snapshot before a write, which it could not hold."""
        snapshots = _connections.snapshots()
        if snapshots.get(cls.dsn) and cls.dsn not in _connections.transactions():
            snapshots[cls.dsn] = False
            connection.execute("COMMIT")

    @classmethod
    def _roll_back(cls):
        """Ends a failed transaction; the caller sees the failure that ended it, not this one's."""
        try:
            with cls._connection() as connection:
                if not _idle(connection):
                    connection.execute("ROLLBACK")
        except Exception:
            lost = _connections.drop(cls.dsn)
            if lost is not None:
                lost.close()

    @classmethod
    @contextlib.contextmanager
    def _connection(cls, write=False):
        """The connection of this process and thread; losing the server becomes StorageError.

        A write ends the view of this thread's snapshot first; a read inside a snapshot's block
        begins it.
        """
        if cls.dsn is None:
            raise TypeError("PostgresEngine is bound to no database: use PostgresEngine.at(dsn)")
        psycopg = _driver()
        connection = None
        try:
            connection = _connections.get(cls.dsn)
            if cls.dsn in _connections.transactions() and _idle(connection):
                # A new connection: the one of the open transaction was lost with the server.
                raise StorageError(f"PostgreSQL server ({cls.server}): {_ENDED}")
            if _connections.snapshots().get(cls.dsn) and _idle(connection):
                raise StorageError(f"PostgreSQL server ({cls.server}): {_LOST}")
            if write:
                cls._end_reading(connection)
            else:
                cls._reading(connection)
            yield connection
        except psycopg.Error as error:
            if connection is None or connection.closed:  # a lost connection is closed too
                _connections.drop(cls.dsn)
                if connection is not None:
                    connection.close()
                raise StorageError(f"PostgreSQL server ({cls.server}) unavailable: {_first_line(error)}") from error
            if isinstance(error, (psycopg.DataError, psycopg.errors.ProgramLimitExceeded)):
                raise ValueError(f"PostgreSQL cannot hold this value: {_first_line(error)}") from error
            raise

    @classmethod
    def save(cls, collection, doc_id, data):
        cls._write(_saving(collection, doc_id, data))

    @classmethod
    def save_many(cls, collection, documents):
        """Saves each (doc_id, data) pair as `save` does, all of them in one transaction and one round trip.

        Inside an open transaction the batch is one savepoint of it: a failed save leaves nothing
        of the batch.
        """
        cls._write([statement for doc_id, data in documents for statement in _saving(collection, doc_id, data)])

    @classmethod
    def remove(cls, collection, doc_id):
        """Removes the document stored under `doc_id` and its index rows, if there is one."""
        cls._write([
            ("DELETE FROM orna_entries WHERE collection = %s AND doc_id = %s", (collection, doc_id)),
            ("DELETE FROM orna_documents WHERE collection = %s AND doc_id = %s", (collection, doc_id)),
        ])

    @classmethod
    def _write(cls, statements):
        """The (statement, parameters) pairs under the write lock, in one round trip: a transaction
        of their own, or a savepoint of this thread's open transaction, which a failure undoes alone."""
        with cls._connection(write=True) as connection:
            nested = not _idle(connection)
            # A shared transaction holds the lock already and must not wait for the others' to take it whole.
            lock = [] if cls.dsn in _connections.shared() else [(_LOCK, (_WRITE_LOCK,))]
            try:
                _in_one_pipeline(connection, [
                    ("SAVEPOINT orna_save" if nested else "BEGIN", None),
                    *lock,
                    *statements,
                    ("RELEASE SAVEPOINT orna_save" if nested else "COMMIT", None),
                ])
            except BaseException:
                cls._undo_save(connection, nested)
                raise

    @classmethod
    def _undo_save(cls, connection, nested):
        """Takes back a failed save; an open transaction goes on as it was before the save.

        Should the server not answer, the open transaction's own end finds it gone.
        """
        if not nested:
            cls._roll_back()
            return
        with contextlib.suppress(_driver().Error):
            if not connection.closed:
                connection.execute("ROLLBACK TO SAVEPOINT orna_save")

    @classmethod
    def load(cls, collection, criteria):
        """First stored document whose entries equal all the criteria, or None."""
        found = cls._matches(collection, criteria, first=True)
        return found[0] if found else None

    @classmethod
    def find(cls, collection, criteria):
        """Every stored document whose entries equal all the criteria, in first-save order."""
        return cls._matches(collection, criteria, first=False)

    @classmethod
    def load_many(cls, collection, criteria_list):
        """For each criteria of the list, in its order, what `load` gives for it, in one statement.

        When every criteria has an indexed text under one name (a model name), one query takes
        the candidates of all of them from the index; otherwise each is looked up as `load` does.
        """
        criteria_list = list(criteria_list)
        found = [None] * len(criteria_list)
        lead = _lead(criteria_list)
        if lead is None:
            return [cls.load(collection, criteria) for criteria in criteria_list]
        waiting = {}
        for position, criteria in enumerate(criteria_list):
            waiting.setdefault(criteria[lead], []).append(position)
        with cls._connection() as connection:
            rows = connection.execute(_SELECT_BY_VALUES, (collection, lead, list(waiting))).fetchall()
        for value, doc_id, stored, blobs in rows:
            open_ = [position for position in waiting.get(value, ()) if found[position] is None]
            if not open_:
                continue
            data = cls._decode(collection, doc_id, stored, blobs)
            for position in open_:
                if all(name in data and data[name] == value for name, value in criteria_list[position].items()):
                    found[position] = data
        return found

    @classmethod
    def _matches(cls, collection, criteria, first):
        indexed = [(name, value) for name, value in criteria.items() if _indexed(name, value)]
        params = {"collection": collection, "names": [name for name, _ in indexed],
                  "values": [value for _, value in indexed]}
        found = []
        with cls._connection() as connection:
            rows = connection.execute(_SELECT_BY_ENTRY if indexed else _SELECT_ALL, params)
            # Rows are converted as they are read: a load stops decoding at its first match.
            for doc_id, stored, blobs in rows:
                data = cls._decode(collection, doc_id, stored, blobs)
                if all(name in data and data[name] == value for name, value in criteria.items()):
                    found.append(data)
                    if first:
                        break
        return found

    @classmethod
    def scan(cls, collection, batch=1000, damaged=None):
        """Every stored document of `collection`, in first-save order, fetched `batch` at a time.

        The rows come through a server-side cursor on a connection of the scan's own, in a
        read-only transaction that sees one state of the database from its first row to its last.
        A row that does not decode raises DamagedRecord, or, given `damaged`, is passed to it as
        `damaged(doc_id, reason)` in its place among the documents, and the scan reads on.
        """
        psycopg = _driver()
        try:
            connection = psycopg.connect(cls.dsn, autocommit=True)
        except psycopg.Error as error:
            raise StorageError(f"PostgreSQL server ({cls.server}) unavailable: {_first_line(error)}") from error
        try:
            _as_text(connection)
            with connection.transaction():
                connection.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")
                if connection.execute("SELECT to_regclass('orna_documents') IS NULL").fetchone()[0]:
                    return
                with connection.cursor(name="orna_scan") as cursor:
                    cursor.itersize = batch
                    cursor.execute(_SELECT_ALL, {"collection": collection})
                    yield from cls._decoded(collection, cursor, damaged)
        except psycopg.Error as error:
            raise StorageError(f"PostgreSQL server ({cls.server}): scan of {collection!r} failed: {_first_line(error)}") from error
        finally:
            connection.close()

    @classmethod
    def scan_by_id(cls, collection, batch=1000, after=None, upto=None, damaged=None):
        """The documents of `collection` in the order of their identifiers, from the first after
        `after` (from the first of all when None) up to `upto` and including it (to the last when
        None), read `batch` rows at a time.

        The order is that of the identifiers' collation in the database: code point order under
        the C and C.UTF-8 collations. Each batch is a statement of its own on this thread's
        connection, inside its open transaction or snapshot when there is one (a transaction then
        sees its own saves), so a scan stopped anywhere resumes from the last identifier it gave
        and writers go on between batches. `damaged` is taken as `scan` takes it.
        """
        while True:
            bounds = ([] if after is None else [" AND doc_id > %s"]) + ([] if upto is None else [" AND doc_id <= %s"])
            values = ([] if after is None else [after]) + ([] if upto is None else [upto])
            with cls._connection() as connection:
                rows = connection.execute(_IDS_FROM.format("".join(bounds)), (collection, *values, batch)).fetchall()
            yield from cls._decoded(collection, rows, damaged)
            if len(rows) < batch:
                return
            after = rows[-1][0]

    @classmethod
    def split_ids(cls, collection, parts):
        """At most `parts` - 1 identifiers, ascending, each the last of a part of the collection in
        identifier order, the parts of sizes differing by one at most: one query of the server."""
        with cls._connection() as connection:
            rows = connection.execute(_SPLIT, (parts, collection)).fetchall()
        return [doc_id for (doc_id,) in rows[:-1]]

    @classmethod
    def _decoded(cls, collection, rows, damaged):
        """The documents of rows (doc_id, data, blobs); one that does not decode raises DamagedRecord,
        or goes to `damaged(doc_id, reason)` in its place."""
        for doc_id, stored, blobs in rows:
            try:
                document = cls._decode(collection, doc_id, stored, blobs)
            except DamagedRecord as error:
                if damaged is None:
                    raise
                damaged(doc_id, error.reason)
                continue
            yield document

    @classmethod
    def load_ids(cls, collection, doc_ids):
        """For each identifier, in its order, the document stored under it now, or None, in one statement.

        Inside a transaction the rows read are locked until it ends (SELECT ... FOR UPDATE): a
        writer that would change one waits for the transaction, so what it writes back from them
        loses no other writer's update.
        """
        doc_ids = list(doc_ids)
        locking = cls.dsn in _connections.transactions()
        with cls._connection() as connection:
            rows = connection.execute(_BY_IDS + (" FOR UPDATE" if locking else ""),
                                      (collection, list(dict.fromkeys(doc_ids)))).fetchall()
        found = {doc_id: cls._decode(collection, doc_id, stored, blobs) for doc_id, stored, blobs in rows}
        return [found.get(doc_id) for doc_id in doc_ids]

    @classmethod
    def _decode(cls, collection, doc_id, stored, blobs):
        """The document of a row, from the text of its `jsonb` and its byte strings."""

        def blob(seq):
            # An index of the list only: -1 or True would give some other byte string.
            value = blobs[seq] if type(seq) is int and 0 <= seq < len(blobs) else None
            if type(value) is not bytes:
                raise ValueError(f"byte string {seq!r} is missing")
            return value

        try:
            document = decode(json.loads(stored), blob)
            if not isinstance(document, dict):
                raise TypeError(f"the record is a {type(document).__name__}, not an object")
            if document.get("_id") != doc_id:  # a scan resumed from it would skip or repeat documents
                raise ValueError("the record's _id is not the identifier it is stored under")
        except KeyError as error:
            raise cls._damaged(collection, doc_id, f"no entry {error}") from error
        except RecursionError as error:
            # Deep in the caller's own recursion a sound row runs out of stack too: the caller's error.
            if not too_deep(stored):
                raise
            raise cls._damaged(collection, doc_id, str(error)) from error
        except (TypeError, ValueError) as error:
            raise cls._damaged(collection, doc_id, str(error)) from error
        return document

    @classmethod
    def _damaged(cls, collection, doc_id, reason):
        return DamagedRecord(f"PostgreSQL server ({cls.server}): document {doc_id!r} of collection {collection!r}"
                             f" is damaged ({reason})", reason)

    @classmethod
    def collections(cls):
        """Names of the collections that hold documents, in the order they were first written."""
        with cls._connection() as connection:
            rows = connection.execute("SELECT collection FROM orna_documents GROUP BY collection ORDER BY min(place)")
            return [name for (name,) in rows]

    @classmethod
    def clear(cls):
        with cls._connection(write=True) as connection, connection.transaction():
            connection.execute(_LOCK, (_WRITE_LOCK,))
            connection.execute("DELETE FROM orna_entries")
            connection.execute("DELETE FROM orna_documents")
