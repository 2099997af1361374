"""A catalogue as the commands hold it, the read snapshot of a command, and reading its store.

Every read of a store goes through `read`, so an engine's failure is one line naming the store;
within `reading()`, every store a command opens is read in one snapshot.
"""
import contextlib
import contextvars
from dataclasses import dataclass

from orna_models.model import DataModel

from ..errors import CatalogueError

# The collection of a new catalogue in a file or on a server. The engines name a class's collection
# after the class, and `Catalogue` is what the README and the example call theirs: so what the
# command line writes into a new store, their class reads, and the reverse.
DEFAULT_COLLECTION = "Catalogue"

# While a command runs: the stack that holds the read snapshot of each store it opens.
_READING = contextvars.ContextVar("orna_reading", default=None)


@dataclass(frozen=True)
class Catalogue:
    label: str  # how messages name it (a server address without its password)
    record_class: type  # the DataModel subclass whose engine holds the records
    collection: str = DEFAULT_COLLECTION  # the engine's collection of those records


def record_class(engine, collection):
    """The DataModel subclass whose records are those of `collection` on `engine`."""
    # A class of any name reads the collection it is told to (the engines read `_meta`).
    return type(DataModel)("Catalogue", (DataModel,), {
        "__module__": __name__, "_engine": engine, "_meta": {"collection_name": collection}})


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


def read_in_snapshot(label, engine):
    """Inside `reading()`, the engine's snapshot (when it has one) is held until the block ends."""
    stack = _READING.get()
    begin = getattr(engine, "snapshot", None)
    if stack is not None and callable(begin):
        read(label, lambda: stack.enter_context(begin()))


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
