"""An import that fails halfway stores nothing: the catalogue stays as it was, byte for byte on a
file and record for record on a server, and the command says why in one line with exit 2."""
import contextlib
import hashlib
import os
import shutil
import subprocess

from conftest import run_orna
from orna_engine import PostgresEngine, SqliteEngine, StorageError
from orna_engine.sqlite_engine import _connections
from orna_models.catalogue.store.access import DEFAULT_COLLECTION
from test_file_read_only import folder, orna_as_nobody, unprivileged_python  # noqa: F401 (fixture)
from test_transactions_across_processes import own_server, small_disk  # noqa: F401 (fixtures)

# Forty models of 60 kB each: more than the small disk holds, so the import fails well inside.
BIG = '''
import random
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import ByteField, StringField

_noise = random.Random(7)
_parts = {}
for number in range(40):
    _parts[f"Part{number}"] = type(EmbeddedDocument)(f"Part{number}", (EmbeddedDocument,), {
        "__module__": __name__, "blob": ByteField(sample=_noise.randbytes(60_000)),
        "note": StringField(description=f"part {number}")})
globals().update(_parts)
Big = type(Document)("Big", (Document,), {
    "__module__": __name__, **{f"p{n}": EmbeddedDocumentField(document_type=_parts[f"Part{n}"]) for n in range(40)}})
'''

SMALL = '''
from orna_engine import Document
from orna_fields import StringField

class Small(Document):
    name = StringField(description="Name")
'''


def exported(folder, module, text, root):
    (folder / f"{module}.py").write_text(text)
    path = folder / f"{module}.json"
    proc = run_orna("export", f"{module}:{root}", "--domain", "d", "-o", str(path), cwd=folder)
    assert proc.returncode == 0, proc.stderr
    return path


def file_state(path):
    """The file's bytes once no connection of this process holds its journal, and its records."""
    connection = _connections.drop(os.path.abspath(path))
    if connection is not None:
        connection.close()
    records = SqliteEngine.at(path).find(DEFAULT_COLLECTION, {})
    _connections.drop(os.path.abspath(path)).close()
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest(), records


def refused(proc, fragment):
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stdout
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert lines[0].startswith("error: ") and fragment in lines[0], proc.stderr


def test_a_full_disk_halfway_leaves_the_file_byte_for_byte(small_disk, tmp_path):
    catalogue = str(small_disk / "catalogue.db")
    assert run_orna("import", str(exported(tmp_path, "small", SMALL, "Small")), "--catalogue", catalogue, "--new").returncode == 0
    before = file_state(catalogue)
    proc = run_orna("import", str(exported(tmp_path, "big", BIG, "Big")), "--catalogue", catalogue)
    refused(proc, "; nothing was stored")
    assert file_state(catalogue) == before


def test_a_read_only_file_is_left_as_it_was(folder, tmp_path):  # noqa: F811 (fixture)
    python = unprivileged_python()
    catalogue = str(folder / "catalogue.db")
    assert run_orna("import", str(exported(tmp_path, "small", SMALL, "Small")), "--catalogue", catalogue, "--new").returncode == 0
    before = file_state(catalogue)
    os.chmod(catalogue, 0o444)
    big = folder / "big.json"
    shutil.copy(exported(tmp_path, "big", BIG, "Big"), big)
    os.chmod(big, 0o644)
    proc = orna_as_nobody(python, "import", str(big), "--catalogue", catalogue)
    refused(proc, "read-only")
    assert file_state(catalogue) == before


def server_records(dsn):
    return sorted(repr(document) for document in PostgresEngine.at(dsn).find(DEFAULT_COLLECTION, {}))


def test_a_text_the_server_refuses_stores_nothing(postgres_dsn, tmp_path):
    PostgresEngine.at(postgres_dsn).clear()
    assert run_orna("import", str(exported(tmp_path, "small", SMALL, "Small")), "--catalogue", postgres_dsn, "--new").returncode == 0
    before = server_records(postgres_dsn)
    # The last model's description holds a NUL, which the server refuses after the others were sent.
    nul = tmp_path / "nul.json"
    text = exported(tmp_path, "big", BIG.replace('"part {number}"', '"part {number}" + ("\\0" if number == 39 else "")'),
                    "Big").read_text()
    nul.write_text(text)
    proc = run_orna("import", str(nul), "--catalogue", postgres_dsn)
    refused(proc, "; nothing was stored")
    assert server_records(postgres_dsn) == before


STOPPING = '''
import subprocess
from orna_engine import PostgresEngine
from orna_models.model import DataModel

class _Stopping(PostgresEngine.at({dsn!r})):
    saves = 0

    @classmethod
    def save(cls, collection, doc_id, data):
        cls.saves += 1
        if cls.saves == 5:  # the server goes away in the middle of the import
            subprocess.run(["bash", {script!r}, "stop", {folder!r}], check=True, capture_output=True)
        return super().save(collection, doc_id, data)

class DataModel(DataModel):
    _engine = _Stopping
'''


def test_a_server_stopped_halfway_stores_nothing(own_server, tmp_path):  # noqa: F811 (fixture)
    dsn, restart = own_server
    PostgresEngine.at(dsn).clear()
    assert run_orna("import", str(exported(tmp_path, "small", SMALL, "Small")), "--catalogue", dsn, "--new").returncode == 0
    before = server_records(dsn)
    script = os.path.join(os.path.dirname(__file__), "..", ".ci", "postgres.sh")
    server_folder = dsn.rpartition("host=")[2]
    (tmp_path / "stopping.py").write_text(STOPPING.format(dsn=dsn, script=script, folder=server_folder))
    big = exported(tmp_path, "big", BIG, "Big")
    proc = run_orna("import", str(big), "--catalogue", "stopping:DataModel", "--new", cwd=tmp_path)
    refused(proc, "; nothing was stored")
    restart()
    with contextlib.suppress(StorageError):  # this process's connection went with the server
        server_records(dsn)
    assert server_records(dsn) == before


PLAIN = '''
from orna_models.model import DataModel

class Plain:
    """An engine of the host's contract without transactions."""
    documents = {}

    @classmethod
    def save(cls, collection, doc_id, data):
        cls.documents[doc_id] = data

    @classmethod
    def load(cls, collection, criteria):
        return None

class DataModel(DataModel):
    _engine = Plain
'''


def test_an_engine_without_transactions_refuses_the_import(tmp_path):
    (tmp_path / "plain.py").write_text(PLAIN)
    proc = run_orna("import", str(exported(tmp_path, "small", SMALL, "Small")), "--catalogue", "plain:DataModel",
                    cwd=tmp_path)
    refused(proc, "the engine Plain of plain:DataModel cannot store several records as one")
