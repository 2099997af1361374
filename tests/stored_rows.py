"""The rows of a catalogue as an attacker with access to the store edits them: on a SQLite file with
sqlite3, on the PostgreSQL server with psycopg, behind the engine's back.

`Rows.sql` takes a statement over the tables `{documents}` (collection, doc_id, data) and
`{entries}` (collection, name, value, doc_id) that both engines keep under their own names, with
`?` for each parameter. `snapshot` is every row of the store, to show that a refusal
stored nothing.
"""
import contextlib
import sqlite3

import pytest

from orna_engine import PostgresEngine, SqliteEngine

_TABLES = {"file": {"documents": "documents", "entries": "entries"},
           "server": {"documents": "orna_documents", "entries": "orna_entries"}}


class Rows:
    def __init__(self, kind, target):
        self.kind, self.target = kind, target
        self.engine = SqliteEngine.at(target) if kind == "file" else PostgresEngine.at(target)

    def sql(self, statement, parameters=()):
        """Runs one statement in a transaction of its own; the number of rows it changed."""
        statement = statement.format(**_TABLES[self.kind])
        if self.kind == "file":
            with contextlib.closing(sqlite3.connect(self.target)) as connection, connection:
                return connection.execute(statement, parameters).rowcount
        import psycopg

        with psycopg.connect(self.target) as connection:
            return connection.execute(statement.replace("?", "%s"), parameters).rowcount

    def snapshot(self):
        """Every stored row, in a stable order."""
        if self.kind == "file":
            with contextlib.closing(sqlite3.connect(self.target)) as connection:
                return sorted(repr(row) for table in ("documents", "blobs", "entries")
                              for row in connection.execute(f"SELECT * FROM {table}"))
        import psycopg

        with psycopg.connect(self.target) as connection:
            return sorted(repr(row) for statement in ("SELECT collection, doc_id, data::text, blobs FROM orna_documents",
                                                      "SELECT collection, doc_id, name, value FROM orna_entries")
                          for row in connection.execute(statement))


def empty_rows(request, tmp_path, name="store.db"):
    """Rows of a new catalogue: a file path in `tmp_path`, or the test module's server database
    emptied (`request.param` says which)."""
    if request.param == "file":
        return Rows("file", str(tmp_path / name))
    rows = Rows("server", request.getfixturevalue("postgres_dsn"))
    rows.engine.clear()
    return rows


# The mark of a test that runs on a catalogue file and on the server: its module's fixture `rows`
# returns `empty_rows(request, tmp_path)`.
on_file_and_server = pytest.mark.parametrize("rows", ["file", "server"], indirect=True)
