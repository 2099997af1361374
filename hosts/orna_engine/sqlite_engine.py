"""A storage engine that keeps records in an SQLite file.

Each stored document is one row (collection, doc_id, data) of the table
`documents`, where data is JSON text in the tagged encoding of `codec`. A byte
string is kept as a real BLOB in the table `blobs`, keyed by
(collection, doc_id, seq), and the JSON holds only its number seq. Nothing
stored is code: a row is decoded without running anything it holds.
"""
import contextlib
import json
import os
import sqlite3

from .codec import decode, encode

__all__ = ["SqliteEngine"]

_SCHEMA = """
CREATE TABLE IF NOT EXISTS documents (
    collection TEXT NOT NULL,
    doc_id TEXT NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (collection, doc_id)
);
CREATE TABLE IF NOT EXISTS blobs (
    collection TEXT NOT NULL,
    doc_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    value BLOB NOT NULL,
    PRIMARY KEY (collection, doc_id, seq)
);
"""

class SqliteEngine:
    """Storage in an SQLite file: collection name -> {id: stored document}.

    Like RamEngine it is used as a class, never instantiated. `at(path)` gives
    a subclass bound to one file; each call opens its own connection and
    commits before it returns, so other engines and other processes on the same
    file see every completed save. Identifiers are texts.
    """

    path = None

    @classmethod
    def at(cls, path):
        """A new engine class bound to the SQLite file at `path`."""
        return type(cls.__name__, (cls,), {"__module__": cls.__module__, "path": os.path.abspath(path)})

    @classmethod
    @contextlib.contextmanager
    def _transaction(cls):
        if cls.path is None:
            raise TypeError("SqliteEngine is bound to no file: use SqliteEngine.at(path)")
        with contextlib.closing(sqlite3.connect(cls.path)) as connection:
            with connection:
                connection.executescript(_SCHEMA)
            with connection:
                yield connection

    @classmethod
    def save(cls, collection, doc_id, data):
        if not isinstance(doc_id, str):
            raise TypeError(f"SqliteEngine identifiers are texts, not {type(doc_id).__name__}")
        blobs = []
        text = json.dumps(encode({"_id": doc_id, **data}, blobs))
        key = (collection, doc_id)
        with cls._transaction() as connection:
            # An update keeps the row's place, so loads meet documents in the order they were first saved.
            connection.execute(
                "INSERT INTO documents (collection, doc_id, data) VALUES (?, ?, ?)"
                " ON CONFLICT (collection, doc_id) DO UPDATE SET data = excluded.data",
                (*key, text),
            )
            connection.execute("DELETE FROM blobs WHERE collection = ? AND doc_id = ?", key)
            connection.executemany(
                "INSERT INTO blobs (collection, doc_id, seq, value) VALUES (?, ?, ?, ?)",
                [(*key, seq, value) for seq, value in enumerate(blobs)],
            )

    @classmethod
    def load(cls, collection, criteria):
        """First stored document whose entries equal all the criteria, or None."""
        with cls._transaction() as connection:
            rows = connection.execute(
                "SELECT doc_id, data FROM documents WHERE collection = ? ORDER BY rowid", (collection,)
            )
            for doc_id, text in rows.fetchall():
                data = decode(json.loads(text), cls._blob_reader(connection, collection, doc_id))
                if all(name in data and data[name] == value for name, value in criteria.items()):
                    return data
        return None

    @classmethod
    def find(cls, collection, criteria):
        """Every stored document whose entries equal all the criteria, in first-save order."""
        found = []
        with cls._transaction() as connection:
            rows = connection.execute(
                "SELECT doc_id, data FROM documents WHERE collection = ? ORDER BY rowid", (collection,)
            )
            for doc_id, text in rows.fetchall():
                data = decode(json.loads(text), cls._blob_reader(connection, collection, doc_id))
                if all(name in data and data[name] == value for name, value in criteria.items()):
                    found.append(data)
        return found

    @classmethod
    def collections(cls):
        """Names of the collections that hold documents, in the order they were first written."""
        with cls._transaction() as connection:
            rows = connection.execute("SELECT collection FROM documents GROUP BY collection ORDER BY min(rowid)")
            return [name for (name,) in rows]

    @staticmethod
    def _blob_reader(connection, collection, doc_id):
        """`blob(seq)` for one document, reading its blobs once, on first use."""
        blobs = {}

        def blob(seq):
            if not blobs:
                blobs.update(connection.execute(
                    "SELECT seq, value FROM blobs WHERE collection = ? AND doc_id = ?", (collection, doc_id)
                ))
            return blobs[seq]

        return blob

    @classmethod
    def clear(cls):
        with cls._transaction() as connection:
            connection.execute("DELETE FROM documents")
            connection.execute("DELETE FROM blobs")
