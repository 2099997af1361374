"""A catalogue file this process may read but not write: everything reads it, only a write fails, saying why."""
import contextlib
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

import pytest

from conftest import store_tree
from orna_engine import SqliteEngine
from orna_engine.sqlite_engine import _connections

APP = '''
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
from orna_fields import StringField


class Address(EmbeddedDocument):
    city = StringField(description="City", required=True)


class Order(Document):
    number = StringField(description="Number", required=True)
    address = EmbeddedDocumentField(document_type=Address, description="Address")
'''

READER = '''
from orna_engine import SqliteEngine, StorageError
from orna_models.model import DataModel

class Catalogue(DataModel):
    _engine = SqliteEngine.at(PATH)

engine = Catalogue._engine
print(engine.collections(), sorted(record.model_name for record in Catalogue.find()))
order = Catalogue.get_class("sales", "Order")
print(sorted(order._fields), order._fields["address"].document_type_class.__name__)
for write in (lambda: engine.save("Catalogue", "new", {}), Catalogue.get_sample().save, engine.clear):
    try:
        write()
    except StorageError as error:
        print(error)
    else:
        print("written")
'''


def unprivileged_python():
    """A command that runs this interpreter's Python as the user nobody, if there is a way."""
    if os.getuid() != 0 or shutil.which("runuser") is None:
        pytest.skip("dropping rights needs root and runuser")
    # The interpreter the tests run may sit where nobody cannot reach it (under /root): the
    # system's interpreter of the same version, given this one's packages, does as well.
    packages = sysconfig.get_paths()["purelib"]
    for python in (sys.executable, f"/usr/bin/python{sys.version_info.major}.{sys.version_info.minor}"):
        command = ["runuser", "-u", "nobody", "--", python, "-c",
                   f"import site; site.addsitedir({packages!r}); import orna_models.model, orna_engine"]
        if subprocess.run(command, capture_output=True, cwd="/").returncode == 0:
            return ["runuser", "-u", "nobody", "--", python, "-c", f"import site; site.addsitedir({packages!r})\n"]
    pytest.skip("no interpreter that the user nobody may run")


def as_nobody(python, code, **names):
    prelude = "".join(f"{name} = {value!r}\n" for name, value in names.items())
    command = [*python[:-1], python[-1] + prelude + textwrap.dedent(code)]
    return subprocess.run(command, capture_output=True, text=True, cwd="/", timeout=120)


def orna_as_nobody(python, *args):
    return as_nobody(python, "import runpy, sys\nsys.argv = ['orna_models', *ARGS]\n"
                             "runpy.run_module('orna_models', run_name='__main__', alter_sys=True)", ARGS=list(args))


def snapshot(folder):
    return {name: hashlib.sha256((folder / name).read_bytes()).hexdigest() for name in sorted(os.listdir(folder))}


@pytest.fixture
def folder():
    """A folder outside pytest's own (which nobody may not enter), removed after the test."""
    path = tempfile.mkdtemp(prefix="orna-read-only-")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    os.chmod(path, 0o700)
    shutil.rmtree(path)


# How the file comes to be read-only, and whether its writer still has it open (its journal
# files beside it, which the reader may read but not write).
SITUATIONS = {
    "shipped read-only in a read-only folder": (0o444, 0o555, False),
    "read-only in a folder anyone may write": (0o444, 0o777, False),
    "another user's file, in use by its owner": (0o644, 0o755, True),
}


@pytest.mark.parametrize("situation", SITUATIONS)
def test_every_reader_reads_it_and_only_a_write_fails_saying_it_is_read_only(folder, situation):
    python = unprivileged_python()
    file_mode, folder_mode, in_use = SITUATIONS[situation]
    code = folder / "code"
    code.mkdir()
    (code / "app.py").write_text(APP)
    store = folder / "store"
    store.mkdir()
    path = store / "catalogue.db"
    store_tree(code, "app:Order", path, "sales")
    owner = SqliteEngine.at(path)
    with contextlib.ExitStack() as cleanup:
        if in_use:
            owner.save("Other", "k", {"v": 1})  # keeps the connection, and so the journal files, open
            cleanup.callback(lambda: _connections.drop(str(path)).close())
        os.chmod(path, file_mode)
        os.chmod(store, folder_mode)
        cleanup.callback(os.chmod, store, 0o755)
        before = snapshot(store)

        proc = as_nobody(python, READER, PATH=str(path))
        assert proc.returncode == 0, proc.stderr
        collections, fields, *writes = proc.stdout.splitlines()
        assert collections == ("['Catalogue', 'Other'] ['Address', 'Order']" if in_use
                               else "['Catalogue'] ['Address', 'Order']")
        assert fields == "['address', 'number'] Address"
        assert len(writes) == 3 and all(
            line.startswith(f"catalogue file {path}") and "read-only" in line for line in writes
        ), writes

        for args in (["list", "--catalogue", str(path)], ["show", "sales", "Order", "--catalogue", str(path)],
                     ["verify", "sales", "Order", "--catalogue", str(path)],
                     ["export", "--stored", "sales", "Order", "--catalogue", str(path), "--format", "json"]):
            proc = orna_as_nobody(python, *args)
            assert proc.returncode == 0, (args, proc.stderr)
            assert "Order" in proc.stdout
        assert snapshot(store) == before
        assert stat.S_IMODE(os.stat(path).st_mode) == file_mode


def test_a_writer_that_appears_later_is_read_as_it_writes(folder):
    """A reader that had to open the file as unchanging opens it afresh once a writer has it."""
    python = unprivileged_python()
    path = folder / "catalogue.db"
    SqliteEngine.at(path).save("c", "k", {"v": 1})
    _connections.drop(str(path)).close()  # no journal files left beside it
    os.chmod(folder, 0o755)
    os.chmod(path, 0o644)
    script = '''
        import sys
        from orna_engine import SqliteEngine
        engine = SqliteEngine.at(PATH)
        print(engine.load("c", {"_id": "k"})["v"], flush=True)
        sys.stdin.readline()
        print(engine.load("c", {"_id": "k"})["v"], flush=True)
    '''
    prelude = f"PATH = {str(path)!r}\n"
    command = [*python[:-1], python[-1] + prelude + textwrap.dedent(script)]
    reader = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, cwd="/")
    try:
        assert reader.stdout.readline() == "1\n", reader.stderr.read()
        writer = SqliteEngine.at(path)
        writer.save("c", "k", {"v": 2})  # stays in the writer's journal, beside the file
        out, err = reader.communicate("\n", timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            reader.kill()
    assert out == "2\n", err


def test_a_read_only_file_of_the_earlier_format_says_it_must_be_opened_with_write_rights(folder):
    from test_sqlite_engine import write_old_file

    python = unprivileged_python()
    path = folder / "old.db"
    write_old_file(path, [("c", "a", '{"_id": "a"}', [])])
    os.chmod(path, 0o444)
    proc = as_nobody(python, '''
        from orna_engine import SqliteEngine, StorageError
        try:
            SqliteEngine.at(PATH).load("c", {})
        except StorageError as error:
            print(error)
    ''', PATH=str(path))
    assert proc.stdout == (f"catalogue file {path}: the file is read-only and of an earlier format;"
                           " open it once with the right to write it\n"), proc.stderr
