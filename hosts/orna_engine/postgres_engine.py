"""A storage engine that keeps records in a PostgreSQL database.

Each stored document is one row of the table `orna_documents`: its collection, its identifier,
its place in first-save order, the document as `jsonb` in the tagged encoding of `codec`, and
its byte strings as a `bytea[]` (the JSON holds only each one's number seq). One row per
document makes a save a single statement: the document and its byte strings are written
together or not at all. Nothing stored is code: a row is decoded without running anything it
holds.

A GIN index on the documents serves `load` and `find`: the criteria whose values are texts or
None narrow the rows on the server, and only those candidates are decoded and tested in Python
with the same equality as RamEngine.

The driver, psycopg, is imported only when an engine is bound to a server, so that nothing
else needs it.
"""
import contextlib
import json

from .codec import decode, encode
from .storage import ConnectionCache, StorageError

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
    "CREATE INDEX IF NOT EXISTS orna_documents_data ON orna_documents USING gin (data jsonb_path_ops)",
)

# Serialises the creation of the tables by processes that first use one database at once:
# CREATE TABLE IF NOT EXISTS alone can still fail when two of them race.
_SCHEMA_LOCK = 0x6F726E61

# A document whose top level is a tagged mapping (a key "$" or keys that are not texts) has no
# top-level entries the index could match, so it is always a candidate.
_SELECT = """
    SELECT data, blobs FROM orna_documents
    WHERE collection = %s AND (data @> %s::jsonb OR data @> '{"$": "dict"}')
    ORDER BY place
"""


def _driver():
    try:
        import psycopg
    except ImportError as error:
        raise ImportError('PostgresEngine needs the driver psycopg: pip install "./hosts[postgres]"') from error
    return psycopg


def _connect(dsn):
    # Every statement commits on its own: each call of the engine is one statement.
    connection = _driver().connect(dsn, autocommit=True)
    with connection.transaction():
        connection.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
        for statement in _SCHEMA:
            connection.execute(statement)
    return connection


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


def _first_line(error):
    return (str(error).strip() or type(error).__name__).splitlines()[0]


def _index_filter(criteria):
    """The criteria the index can apply exactly: texts and None compare the same in JSON and Python.

    Numbers are left to Python, where 1 == 1.0 == True, unlike in JSON, and so are texts with the
    character NUL, which the server cannot hold and so no stored document has.
    """
    return json.dumps({
        name: value for name, value in criteria.items()
        if type(name) is str and (value is None or isinstance(value, str) and "\x00" not in value)
    })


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

    @classmethod
    def at(cls, dsn):
        """A new engine class bound to the database that the connection string `dsn` names."""
        server = _server_name(dsn)
        return type(cls.__name__, (cls,), {"__module__": cls.__module__, "dsn": dsn, "server": server})

    @classmethod
    @contextlib.contextmanager
    def _connection(cls):
        """The connection of this process and thread; a failure to reach the server becomes StorageError."""
        if cls.dsn is None:
            raise TypeError("PostgresEngine is bound to no database: use PostgresEngine.at(dsn)")
        psycopg = _driver()
        try:
            yield _connections.get(cls.dsn)
        except psycopg.DataError as error:
            # Texts with the character NUL, which the server's text and JSON cannot hold.
            raise ValueError(f"PostgreSQL cannot hold this value: {_first_line(error)}") from error
        except (psycopg.OperationalError, psycopg.InterfaceError) as error:
            lost = _connections.drop(cls.dsn)
            if lost is not None:
                lost.close()
            raise StorageError(f"PostgreSQL server ({cls.server}) unavailable: {_first_line(error)}") from error

    @classmethod
    def save(cls, collection, doc_id, data):
        if not isinstance(doc_id, str):
            raise TypeError(f"PostgresEngine identifiers are texts, not {type(doc_id).__name__}")
        blobs = []
        # The server's JSON has no NaN or infinity: refuse them here rather than store something else.
        text = json.dumps(encode({"_id": doc_id, **data}, blobs), allow_nan=False)
        with cls._connection() as connection:
            # One statement, so one transaction: the document and its byte strings land together.
            # An update keeps the row's place, so loads meet documents in the order they were first saved.
            connection.execute(
                "INSERT INTO orna_documents (collection, doc_id, data, blobs) VALUES (%s, %s, %s::jsonb, %s::bytea[])"
                " ON CONFLICT (collection, doc_id) DO UPDATE SET data = excluded.data, blobs = excluded.blobs",
                (collection, doc_id, text, blobs),
            )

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
    def _matches(cls, collection, criteria, first):
        found = []
        with cls._connection() as connection:
            # Rows are converted as they are read: a load stops decoding at its first match.
            for stored, blobs in connection.execute(_SELECT, (collection, _index_filter(criteria))):
                data = decode(stored, blobs.__getitem__)
                if all(name in data and data[name] == value for name, value in criteria.items()):
                    found.append(data)
                    if first:
                        break
        return found

    @classmethod
    def collections(cls):
        """Names of the collections that hold documents, in the order they were first written."""
        with cls._connection() as connection:
            rows = connection.execute("SELECT collection FROM orna_documents GROUP BY collection ORDER BY min(place)")
            return [name for (name,) in rows]

    @classmethod
    def clear(cls):
        with cls._connection() as connection:
            connection.execute("DELETE FROM orna_documents")
