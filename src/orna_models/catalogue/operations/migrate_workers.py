"""`migrate run --workers N`: each collection of the plan cut into parts of its identifiers, one
worker process a part.

When a collection's turn comes, the store names the identifiers that cut it into N parts of
about equal size (`split_ids`, one query), and the parts are recorded, each in a record of its
own (`orna_migration.parts`: its range, its checkpoint, its counts), in one transaction. A
worker streams its part in identifier order, batch by batch as a one-worker run does; each batch
is one transaction that writes the batch and the part's checkpoint, and reads back that record
alone (locked), so workers never read or write a record another writes. Their transactions are
shared ones: they run beside each other, and every other writer before or after them. A
collection whose documents get new identifiers or move is written one batch at a time across
the workers: two parts could otherwise give two documents the same new place at once.

The parts of one collection all end before the next collection is cut: a collection that a move
fills is cut once the move is done. Once they have, the run's record gets the sums of their
counts and the collection is done. Killed anywhere, the parent or any worker, the same command
resumes every unfinished part from its checkpoint, repeating at most one batch of each: the
workers die with their parent (or, where the system cannot say so, stop at their next batch).
A run resumed with another number of workers is refused: its parts are cut for the first.
"""
import ctypes
import multiprocessing
import multiprocessing.connection
import os
import signal
import time

from ..errors import CatalogueError, store_failure
from ..store.migration_runs import (PARTS, RUNS, CollectionState, part_checkpoint, parts_of, record_id, save_parts,
                                    save_run)
from ..store.open import data_store
from . import migrate_run
from .migrate_run import RunReport, _Runner, still_running

# The most worker processes a run takes: each holds a connection to the server.
MOST = 64
# Operations after which a document may land at a place another part writes too.
_MOVING = ("rekey", "move")


def run_migration(plan, catalogue, data, workers=1, **options):
    """`migrate_run.run_migration` in `workers` processes, each over a part of every collection
    (in this one alone when 1), once the store is found to take them; a RunReport."""
    label, engine = data_store(data)
    require_workers(workers, engine, label)
    return migrate_run.run_migration(plan, catalogue, (label, engine), workers=workers, in_parts=run_in_parts,
                                     **options)


def require_workers(workers, engine, label):
    """Refuses, in one line, a number of workers out of range or one the store cannot run beside each other."""
    if type(workers) is not int or not 1 <= workers <= MOST:
        raise CatalogueError(f"--workers takes a number from 1 to {MOST}")
    if workers == 1:
        return
    if not getattr(engine, "concurrent_writers", False):
        raise CatalogueError(f"--workers {workers}: {label} takes one writer at a time, so workers would only wait"
                             " for each other: run it without --workers")
    if not callable(getattr(engine, "split_ids", None)):
        raise CatalogueError(f"--workers {workers}: the engine of {label} cannot cut a collection into parts"
                             " (it has no split_ids): run it without --workers")


def run_in_parts(plan, report, engine, code, batch, rate, progress, label):
    """Carries out the plan over `report.run`, each collection in parts, one worker process a part."""
    run = report.run
    began, seconds = time.monotonic(), run.seconds
    parent = _Runner(plan, report, engine, code, batch, rate, None)
    for entry, state in zip(plan["collections"], run.collections):
        if state.done:
            continue
        parts = _parts(parent, label, run, entry["collection"])
        _Workers(parent, label, entry, state, dict(parts), progress, lambda: seconds + time.monotonic() - began).run()
        with engine.transaction():
            parent._still_ours(None, None)
            parts = [part for _, part in parts_of(label, engine, run.id, entry["collection"])]
            if not all(part.done for part in parts):
                raise CatalogueError(f"run {run.id}: a part of {entry['collection']} is not done after its worker"
                                     " ended: run the same command again to resume it")
            _summed(state, parts)
            state.done, run.seconds = True, seconds + time.monotonic() - began
            save_run(engine, run)
    run.seconds = seconds + time.monotonic() - began
    parent.run()  # every collection done: it records the run finished


def _parts(parent, label, run, collection):
    """The parts of the collection as stored; cut and recorded first when it has none yet."""
    engine = parent.engine
    with engine.transaction():
        parent._still_ours(None, None)
        parts = parts_of(label, engine, run.id, collection)
        if not parts:
            bounds = [None, *engine.split_ids(collection, run.workers), None]
            parts = [(index, CollectionState(collection, bounds[index], upto=bounds[index + 1]))
                     for index in range(len(bounds) - 1)]
            save_parts(engine, run.id, parts)
    return parts


def _summed(state, parts):
    state.scanned, state.changed, state.failed = (sum(getattr(part, name) for part in parts)
                                                  for name in ("scanned", "changed", "failed"))


class _Workers:
    """The worker processes of one collection's unfinished parts, watched until the last ends."""

    def __init__(self, parent, label, entry, state, parts, progress, seconds):
        self.parent, self.label, self.entry, self.state = parent, label, entry, state
        self.parts, self.progress, self.seconds = parts, progress, seconds
        self.failures = []

    def run(self):
        unfinished = [(index, part) for index, part in sorted(self.parts.items()) if not part.done]
        rate = None if self.parent.rate is None else self.parent.rate / max(1, len(unfinished))
        context = multiprocessing.get_context("fork")  # the plan's code, imported once, goes with it
        running = {}
        try:
            for index, part in unfinished:
                reader, writer = context.Pipe(duplex=False)
                process = context.Process(target=_work, args=(self.parent, rate, self.label, self.entry, index, part,
                                                              writer, os.getpid()), name=f"orna migrate part {index}")
                process.start()
                writer.close()
                running[reader] = (index, process)
            self._shown()
            while running:
                for reader in multiprocessing.connection.wait(list(running)):
                    self._heard(reader, running)
        finally:
            for reader, (_, process) in running.items():  # the parent is stopping: its workers with it
                process.kill()
                process.join()
                reader.close()
        if self.failures:
            more = len(self.failures) - 1
            raise CatalogueError(self.failures[0] + (f" (and {more} more stopped)" if more else ""))

    def _heard(self, reader, running):
        index, process = running[reader]
        try:
            kind, value = reader.recv()
        except EOFError:
            del running[reader]
            reader.close()
            process.join()
            if process.exitcode and not any(f"part {index + 1} " in failure for failure in self.failures):
                self.failures.append(self._ended(index, process.exitcode))
            return
        if kind == "counts":
            part = self.parts[index]
            part.scanned, part.changed, part.failed = value
            self._shown()
        else:
            self.failures.append(value)

    def _shown(self):
        _summed(self.state, self.parts.values())
        self.parent.run_state.seconds = self.seconds()
        if self.progress is not None:
            self.progress(self.parent.run_state)

    def _ended(self, index, code):
        how = f"was killed by {signal.Signals(-code).name}" if code < 0 and -code in signal.valid_signals() \
            else f"ended with status {code}"
        return (f"run {self.parent.run_state.id}: the worker of part {index + 1} of {self.entry['collection']} {how}:"
                " the other parts went on; run the same command again to resume it")


def _work(parent, rate, label, entry, index, part, writer, parent_pid):
    """A worker process: its part, batch by batch, each batch's counts sent to the parent."""
    _die_with(parent_pid)

    def sent(_run):
        if os.getppid() != parent_pid:  # the parent is gone, and no signal said so
            os._exit(1)
        writer.send(("counts", (part.scanned, part.changed, part.failed)))

    runner = _PartRunner(parent, rate, sent, entry, index, part)
    try:
        with store_failure(f"migrate {label}"):
            runner.run()
    except CatalogueError as error:
        writer.send(("failed", f"run {parent.run_state.id}, part {index + 1} of {entry['collection']}: {error}"))
        raise SystemExit(1) from None
    finally:
        writer.close()


def _die_with(parent_pid):
    """Asks the system to kill this process when its parent dies (Linux); elsewhere `sent` looks between batches."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent_pid:  # died before it was asked
        os._exit(1)


class _PartRunner(_Runner):
    """A one-worker runner over one part: its range, its checkpoint in its own record."""

    def __init__(self, parent, rate, progress, entry, index, part):
        super().__init__(parent.plan, RunReport(parent.run_state, False, parent.report.store), parent.engine,
                         parent.code, parent.batch, rate, progress)
        self.entry, self.index, self.part = entry, index, part
        self.key = record_id(parent.run_state.id, entry["collection"], index)
        self.shared = not any(operation["kind"] in _MOVING for operation in entry["operations"])

    def run(self):
        while not self.part.done:
            self._batch_on_any_stack(self.entry, self.part)
            self.progress(self.run_state)
            self._throttle()

    def _transaction(self, entry):
        return self.engine.transaction(shared=self.shared)

    def _checkpoint(self, state):
        save_parts(self.engine, self.run_state.id, [(self.index, state)])

    def _still_ours(self, state, previous):
        # The run's record read without a lock, which every part would take in turn: a writer that
        # changes it (a revert) takes the write lock whole, before or after this transaction.
        still_running(self.run_state.id, self.engine.load(RUNS, {"_id": self.run_state.id}))
        stored = self.engine.load_ids(PARTS, [self.key])[0]
        if stored is None or part_checkpoint(stored) != previous:
            raise CatalogueError(f"part {self.index + 1} of {self.entry['collection']} is being run by another"
                                 " process: stopped, nothing of the batch stored")
