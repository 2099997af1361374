"""`migrate run`, `migrate revert` and `migrate status`: a plan carried out on the data store, batch by batch.

A run reads each collection of the plan in identifier order (`scan_by_id`), from the checkpoint
on, one batch at a time, each inside a transaction of its own. A transaction holds the store's
write lock from its start, so the batch reads what is stored now and no writer's update lands
between that read and its write: the operations are applied to what is stored, and a writer's
update is kept, never written over. A document already in the new shape is left unwritten. The
transaction writes the batch's documents, their archive and failures, and the run's checkpoint
together: a run killed anywhere resumes, with the same command, after the last batch that
landed, and repeats at most the one that did not.

A document the operations cannot take is left as it is and named (identifier, place, why); a
new identifier or collection that another document holds already is named the same way. The
transaction also reads the run's record back: a run reverted, or advanced by another process
meanwhile, stops there with nothing of the batch stored.
"""
import dataclasses
import itertools
import os
import sys
import threading
import time
from dataclasses import dataclass, field

from ..errors import CatalogueError, store_failure
from ..formats.plan_file import allowed_code
from ..gate.migration import identifier_of
from ..gate.migration_ops import apply_operations
from ..model.ledger import DEFAULT_WINDOW
from ..model.versions import utc_now
from ..store.access import snapshot
from ..store.migration_engine import require_migratable
from ..store.migration_runs import (ARCHIVE, FAILURES, NAMED, RUNS, ArchiveBatch, CollectionState, RunState,
                                    archive_record, archived_of, document_digest, failure_of, record_id,
                                    records_of, run_named, runs_of, save_run, with_parts)
from ..store.open import data_store
from ..store.records import StoredRecords
from .migrate import imported_code
from .migrate_plans import plans_in_catalogue, require_revertible
from .migrate_writers import require_no_old_writers

BATCH = 1000
# How many archive records a revert reads at a time: each holds up to a batch of the run's documents.
ARCHIVE_PAGE = 8
# How many failures a report holds; `migrate status` and the store hold every one.
REPORTED = 1000


@dataclass
class RunReport:
    run: RunState
    dry_run: bool
    store: str
    failures: list = field(default_factory=list)  # {"collection", "id", "path", "why"}, the first REPORTED
    changing: list = field(default_factory=list)  # a dry run's {"collection", "id"} it would change, the first REPORTED

    @property
    def complete(self):
        """Every document read is in the new shape: none was left as it was."""
        return self.run.failed == 0

    def as_json(self):
        return {"run": None if self.dry_run else self.run.id, "dry_run": self.dry_run, "store": self.store,
                "complete": self.complete, **{key: value for key, value in self.run.as_json().items() if key != "id"},
                "failures": self.failures, **({"changing": self.changing} if self.dry_run else {})}


def run_migration(plan, catalogue, data, batch=BATCH, rate=None, dry_run=False, keep_before=False, allow=(),
                  progress=None, window=DEFAULT_WINDOW, now=None, workers=1, in_parts=None):
    """Carries out `plan` (as `read_plan` gives it) on the data store; a RunReport.

    `catalogue` holds the versions the plan migrates from, which must still be the current ones;
    `data` is the engine of the application's documents (or a pair (label, engine)); `allow`
    names the code of the plan (hooks, classes computing identifiers) this run may import, which
    must be all of it; `rate` caps the documents read a second; `progress`, when given, is called
    with the run after each batch. A plan that contracts is not run while the catalogue's ledger
    holds a writer of a version before its target seen within `window` before `now`
    (`migrate_writers`). A run of `workers` above 1 is carried out by `in_parts`, each collection
    in that many processes (`migrate_workers`, whose `run_migration` checks the number and comes
    here); a dry run reads in this one.
    """
    if batch < 1 or (rate is not None and rate <= 0):
        raise CatalogueError("--batch and --rate take a number above 0")
    if workers != 1 and in_parts is None:
        raise CatalogueError("a run in several workers goes through migrate_workers.run_migration")
    label, engine = data_store(data)
    require_migratable(engine, label)
    require_current(plan, catalogue)
    _require_apart(plan, catalogue, engine)
    code = _code(plan, allow)
    if not dry_run:
        require_no_old_writers(plan, catalogue, "run", window, now)
    with store_failure(f"migrate {label}"):
        run = _dry_run(plan, keep_before) if dry_run else _started(plan, label, engine, keep_before, workers)
    report = RunReport(run, dry_run, label)
    landed = ("nothing was stored" if dry_run else "the batch in progress was not stored, those before it stand:"
              f" the same command resumes run {run.id}")
    with store_failure(f"migrate {label}", landed):
        if run.workers > 1:
            in_parts(plan, report, engine, code, batch, rate, progress, label)
        else:
            _Runner(plan, report, engine, code, batch, rate, progress).run()
    if not dry_run:
        report.failures = _failures(label, engine, run.id)
    return report


def require_current(plan, catalogue):
    """Refuses a plan whose from-versions are no longer the catalogue's current records."""
    domain = plan["domain"]
    with snapshot(catalogue):
        records = StoredRecords(catalogue)
        keys = [(domain, model["name"]) for model in plan["models"]]
        records.preload(keys)
        current = {key: records.get(*key) for key in keys}
    for model in plan["models"]:
        stored = current[domain, model["name"]]
        now = None if stored is None else stored.fingerprint
        if now != model["from"]:
            shown = "no record" if now is None else f"version {now[:12]}…"
            was = "none" if model["from"] is None else f"{model['from'][:12]}…"
            raise CatalogueError(f"the plan migrates {domain}/{model['name']} from {was}, but {catalogue.label} now"
                                 f" holds {shown}: the plan is out of date; make it again with migrate plan")


def _require_apart(plan, catalogue, engine):
    """Refuses a plan naming a collection of the catalogue, when the catalogue's store is the data store."""
    held = catalogue.record_class._engine
    paths = [getattr(each, "path", None) for each in (held, engine)]
    same = held is engine or (None not in paths and os.path.realpath(paths[0]) == os.path.realpath(paths[1])) or (
        getattr(held, "dsn", None) is not None and getattr(held, "dsn", None) == getattr(engine, "dsn", None))
    if not same:
        return
    base = catalogue.record_class.get_collection_name(held)
    for entry in plan["collections"]:
        for name in [entry["collection"], *(op["to"] for op in entry["operations"] if op["kind"] == "move")]:
            if name == base or name.startswith(f"{base}."):
                raise CatalogueError(f"the plan names {name}, a collection of the catalogue {catalogue.label}, which"
                                     " is the data store too: a migration never changes the catalogue's records")


def _code(plan, allow):
    """Name -> callable for each name of the plan's code: identifiers computed by a class, or the hook."""
    names = allowed_code(plan, set(allow))
    classes = {operation["class"] for entry in plan["collections"] for operation in entry["operations"]
               if operation["kind"] == "rekey"}
    code = {}
    for name in names:
        found = imported_code(name)
        code[name] = identifier_of(found) if name in classes and isinstance(found, type) else found
    return code


def _dry_run(plan, keep_before):
    return RunState(None, plan["fingerprint"], "running", keep_before, utc_now(), collections=_collections(plan))


def _collections(plan):
    """A new run's state of each collection of the plan, in its order, with where its documents go."""
    return [CollectionState(entry["collection"], to=next((operation["to"] for operation in entry["operations"]
                                                           if operation["kind"] == "move"), entry["collection"]))
            for entry in plan["collections"]]


def _started(plan, label, engine, keep_before, workers=1):
    """The run of the plan left unfinished, resumed; else a new one, recorded."""
    runs = runs_of(label, engine, plan["fingerprint"])
    unfinished = [run for run in runs if run.state == "running"]
    if unfinished:
        run = unfinished[-1]
        if [(item.collection, item.to) for item in run.collections] != [(item.collection, item.to)
                                                                         for item in _collections(plan)]:
            raise CatalogueError(f"a damaged migration run record in {label}: run {run.id} does not hold the"
                                 " collections of its plan")
        if run.keep_before != keep_before:
            given = "with" if run.keep_before else "without"
            raise CatalogueError(f"run {run.id} of this plan was started {given} --keep-before and has not finished:"
                                 f" resume it with the same command")
        if run.workers != workers:
            raise CatalogueError(f"run {run.id} of this plan was started with --workers {run.workers} and has not"
                                 f" finished: resume it with --workers {run.workers}, its parts are cut for that many")
        return run
    run = RunState(f"{plan['fingerprint'][:12]}-{len(runs) + 1}", plan["fingerprint"], "running", keep_before,
                   utc_now(), collections=_collections(plan), workers=workers)
    with engine.transaction():
        if engine.load_ids(RUNS, [run.id])[0] is not None:
            raise CatalogueError(f"run {run.id} was started by another process meanwhile")
        save_run(engine, run)
    return run


def _failures(label, engine, run_id):
    found = []
    for document in records_of(label, engine, FAILURES, run_id, BATCH):
        collection, doc_id, path, why = failure_of(document, label)
        found.append({"collection": collection, "id": doc_id, "path": path, "why": why})
        if len(found) == REPORTED:
            break
    return found


class _Runner:
    def __init__(self, plan, report, engine, code, batch, rate, progress):
        self.plan, self.report, self.engine, self.code = plan, report, engine, code
        self.run_state, self.batch, self.rate, self.progress = report.run, batch, rate, progress
        self.began = time.monotonic()
        self.read = 0  # documents read by this session, for the rate

    def run(self):
        seconds = self.run_state.seconds
        for entry, state in zip(self.plan["collections"], self.run_state.collections):
            while not state.done:
                self._batch_on_any_stack(entry, state)
                self.run_state.seconds = seconds + time.monotonic() - self.began
                if self.progress is not None:
                    self.progress(self.run_state)
                self._throttle()
        if not self.report.dry_run:
            self.run_state.state, self.run_state.finished = "finished", utc_now()
            with self.engine.transaction():
                self._still_ours(None, None)
                save_run(self.engine, self.run_state)

    def _batch_on_any_stack(self, entry, state):
        before, read, reported = dataclasses.replace(state), self.read, (len(self.report.failures),
                                                                         len(self.report.changing))
        try:
            self._batch(entry, state)
        except RecursionError:
            # A document nesting nearly as deep as the store reads at all decodes on a roomier stack
            # only (the engine leaves a RecursionError to its caller): the batch again, there, where
            # the operations leave that document, named. What the first try counted is undone.
            vars(state).update(vars(before))
            self.read = read
            del self.report.failures[reported[0]:], self.report.changing[reported[1]:]
            _on_roomy_stack(self._batch, entry, state)

    def _throttle(self):
        if self.rate is not None:
            time.sleep(max(0.0, self.read / self.rate - (time.monotonic() - self.began)))

    def _batch(self, entry, state):
        if self.report.dry_run:
            self._batch_read_only(entry, state)
            return
        previous = state.last
        # Read inside the batch's transaction, which holds the store's write lock from its start:
        # what it reads is what is stored now, and no writer's update lands between that read and
        # the batch's write, so nothing needs reading again.
        with self._transaction(entry):
            self._still_ours(state, previous)
            items = self._page(entry["collection"], state.last, state.upto)
            if items:
                batch = _BatchWork(entry, state, self.run_state, self.code)
                batch.tried(items)
                batch.write(self.engine)
                state.last = items[-1][0]
            else:
                state.done = True
            self._checkpoint(state)
        self.read += len(items)

    def _batch_read_only(self, entry, state):
        """A dry run's batch: what the operations would make of it, nothing written."""
        items = self._page(entry["collection"], state.last, state.upto)
        self.read += len(items)
        if not items:
            state.done = True
            return
        batch = _BatchWork(entry, state, self.run_state, self.code)
        batch.tried(items)
        batch.collisions_in_store(self.engine)
        self.report.failures.extend(batch.named()[:REPORTED - len(self.report.failures)])
        self.report.changing.extend({"collection": entry["collection"], "id": write[0]}
                                    for write in batch.writes[:REPORTED - len(self.report.changing)])
        state.last = items[-1][0]

    def _transaction(self, entry):
        return self.engine.transaction()

    def _checkpoint(self, state):
        """Inside the batch's transaction: where the run stands, in its record."""
        save_run(self.engine, self.run_state)

    def _page(self, collection, after, upto=None):
        """(identifier, document or None, why it cannot be read) of the next batch of the collection
        (of its part up to `upto`, when given)."""
        items = []

        def damaged(doc_id, reason):
            items.append((doc_id, None, reason))

        bound = {} if upto is None else {"upto": upto}  # the one-worker run asks nothing more of an engine
        scan = self.engine.scan_by_id(collection, self.batch, after=after, damaged=damaged, **bound)
        try:
            for document in itertools.islice(scan, self.batch):
                items.append((document.get("_id"), document, None))
        finally:
            scan.close()
        return items

    def _still_ours(self, state, previous):
        """Inside the transaction: the stored run is as this process left it, or nothing is written."""
        run = self.run_state
        inner = still_running(run.id, self.engine.load_ids(RUNS, [run.id])[0])
        if state is not None:
            checkpoints = {item.get("collection"): item.get("last") for item in inner.get("collections") or ()
                           if isinstance(item, dict)}
            if checkpoints.get(state.collection) != previous:
                raise CatalogueError(f"run {run.id} is being run by another process: stopped, nothing of the batch"
                                     " stored")


def still_running(run_id, stored):
    """The inner record of the run as `stored` holds it, unless it is gone or no longer running."""
    if stored is None:
        raise CatalogueError(f"run {run_id} is no longer recorded in the data store: stopped")
    inner = stored.get("run") if isinstance(stored, dict) else None
    if not isinstance(inner, dict) or inner.get("state") != "running":
        raise CatalogueError(f"run {run_id} was {inner.get('state') if isinstance(inner, dict) else 'damaged'}"
                             " meanwhile: stopped, nothing of the batch stored")
    return inner


# The levels of calls a batch may take on its roomier stack, beyond the interpreter's usual limit.
ROOM = 1000


def _on_roomy_stack(function, *arguments):
    """`function(*arguments)` in a thread of its own, of a fresh stack and a higher limit of calls."""
    errors = []

    def call():
        try:
            function(*arguments)
        except BaseException as error:  # given back to the caller's thread
            errors.append(error)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + ROOM)
    try:
        thread = threading.Thread(target=call, name="orna-migrate-batch")
        thread.start()
        thread.join()
    finally:
        sys.setrecursionlimit(limit)
    if errors:
        raise errors[0]


class _BatchWork:
    """One batch of one collection: what the operations make of its documents, and what it writes."""

    def __init__(self, entry, state, run, code):
        self.entry, self.state, self.run, self.code = entry, state, run, code
        self.operations = entry["operations"]
        moves = [operation["to"] for operation in self.operations if operation["kind"] == "move"]
        self.collection = entry["collection"]
        self.to = moves[0] if moves else self.collection
        self.failures = []  # (doc_id, path, why)
        self.writes = []  # (doc_id, stored document, Outcome, new identifier)

    def tried(self, items):
        """The operations on each (identifier, document or None, why) read: a write, a failure, or nothing."""
        self.state.scanned += len(items)
        for doc_id, document, unreadable in items:
            if document is None:
                self.failures.append((doc_id, "(document)", f"the store cannot read it: {unreadable}"))
                continue
            outcome = apply_operations(self.operations, document, self.code)
            if outcome.failure is not None:
                _, where, why = outcome.failure
                self.failures.append((doc_id, where or "(document)", why))
            elif outcome.changed or self.to != self.collection:
                self.writes.append((doc_id, document, outcome, outcome.document.get("_id")))
        self._collisions_in_batch()
        self.state.failed += len(self.failures)
        self.state.changed += len(self.writes)

    def _collisions_in_batch(self):
        seen = {}
        kept = []
        for write in self.writes:
            doc_id, _, _, new_id = write
            first = seen.setdefault(new_id, doc_id)
            if first != doc_id:
                self.failures.append((doc_id, "_id", f"its new identifier {new_id!r} is that of {first!r} too"))
            else:
                kept.append(write)
        self.writes = kept

    def named(self):
        return [{"collection": self.collection, "id": doc_id, "path": path, "why": why}
                for doc_id, path, why in self.failures]

    def write(self, engine):
        """Inside the transaction: the documents, the old ones taken away, the archive, the failures."""
        self.collisions_in_store(engine)
        engine.save_many(self.to, [(new_id, _data(outcome.document)) for _, _, outcome, new_id in self.writes])
        for doc_id, _, _, new_id in self.writes:
            if (self.to, new_id) != (self.collection, doc_id):
                engine.remove(self.collection, doc_id)
        archive = self._archive()
        if archive is not None:
            engine.save(ARCHIVE, *archive)
        if self.failures:
            engine.save_many(FAILURES, [(record_id(self.run.id, self.collection, doc_id),
                                         {"run": self.run.id, "failure": {"collection": self.collection, "id": doc_id,
                                                                          "path": path, "why": why}})
                                        for doc_id, path, why in self.failures])

    def collisions_in_store(self, engine):
        """A new place another document holds already: that document is named, and left."""
        moving = [write for write in self.writes if (self.to, write[3]) != (self.collection, write[0])]
        if not moving:
            return
        held = engine.load_ids(self.to, [new_id for _, _, _, new_id in moving])
        taken = {id(write) for write, there in zip(moving, held) if there is not None}
        for write in moving:
            if id(write) in taken:
                where = f" in {self.to}" if self.to != self.collection else ""
                self.failures.append((write[0], "_id", f"its new identifier {write[3]!r} is held{where} by another"
                                                       " document already"))
        self.writes = [write for write in self.writes if id(write) not in taken]
        self.state.changed -= len(taken)
        self.state.failed += len(taken)

    def _archive(self):
        """(identifier, record) of the batch's archive, or None when it archives nothing.

        One record holds the whole batch, so the archive costs a save a batch whatever the batch's
        size; its identifier is that of the record of its first document.
        """
        keep = self.run.keep_before
        kept = [write for write in self.writes if keep or write[2].archive]
        if not kept:
            return None
        batch = ArchiveBatch(
            self.collection, self.to, [doc_id for doc_id, _, _, _ in kept], [new_id for _, _, _, new_id in kept],
            [item for position, (_, _, outcome, _) in enumerate(kept) for index, where, value in outcome.archive
             for item in (position, index, where, value)],
            [document for _, document, _, _ in kept] if keep else None,
            [document_digest({"_id": new_id, **_data(outcome.document)}) for _, _, outcome, new_id in kept]
            if keep else None)
        return record_id(self.run.id, self.collection, batch.ids[0]), archive_record(self.run.id, batch)


def _data(document):
    data = dict(document)
    data.pop("_id", None)
    return data


# Revert.

@dataclass
class RevertReport:
    run: RunState
    store: str
    restored: int = 0
    conflicts: list = field(default_factory=list)  # {"collection", "id", "why"}: left as they are now

    def as_json(self):
        return {"run": self.run.id, "store": self.store, "state": self.run.state, "restored": self.restored,
                "conflicts": self.conflicts}


def revert_migration(run_id, data, batch=ARCHIVE_PAGE, catalogue=None):
    """Gives back every document the run changed as it was before, where no one has changed it since.

    Only a run made with `keep_before` kept the previous states. A document changed since the run
    (its digest is not the one the run wrote) is left, named as a conflict; the run is marked
    reverted once none is left. The archive is read `batch` records at a time, and each record
    (one batch of the run) given back in one transaction. With the `catalogue`, a run whose plan's
    target it holds as current is refused (`migrate_plans.require_revertible`).
    """
    label, engine = data_store(data)
    require_migratable(engine, label)
    run = run_named(label, engine, run_id)
    if catalogue is not None:
        require_revertible(catalogue, run)
    if not run.keep_before:
        raise CatalogueError(f"run {run_id} kept no previous states of the documents it changed: only a run made"
                             " with --keep-before can be reverted")
    if run.state == "reverted":
        raise CatalogueError(f"run {run_id} was reverted already")
    report = RevertReport(run, label)
    with store_failure(f"revert run {run_id} in {label}", "the documents given back before stand: the same"
                       " command goes on"):
        # Documents nesting nearly as deep as the store reads decode and hash on a roomier stack only,
        # as the run that archived them did.
        _on_roomy_stack(_revert_archive, label, engine, run, batch, report)
        if not report.conflicts:
            with engine.transaction():
                # A run still going on wrote batches after this revert read its record: marked
                # reverted, it would stop, and what it wrote since could never be given back.
                if run_named(label, engine, run_id) != run:
                    raise CatalogueError(f"run {run_id} went on while it was reverted: revert it again once it"
                                         " has stopped")
                run.state = "reverted"
                save_run(engine, run)
    return report


def _revert_archive(label, engine, run, batch, report):
    """Each archive record of the run, `batch` at a time, given back where the run wrote."""
    places = {(item.collection, item.to) for item in run.collections}
    for document in records_of(label, engine, ARCHIVE, run.id, batch):
        archived = archived_of(document, label)
        if (archived.collection, archived.to) not in places:  # no record of the run: nothing of it written
            report.conflicts.extend({"collection": archived.to, "id": to_id,
                                     "why": "its archive record names collections the run did not migrate"}
                                    for to_id in archived.to_ids)
            continue
        if archived.before is None or archived.after is None:  # the run kept every previous state
            raise CatalogueError(f"a damaged migration archive record in {label}: {document['_id']!r}")
        _revert_batch(engine, document["_id"], archived, report)


def _digest_or_none(document):
    """The digest of a document as stored now; None (changed since) for one nesting deeper than any run wrote."""
    try:
        return document_digest(document)
    except RecursionError:
        return None


def _revert_batch(engine, key, batch, report):
    """The documents of one archive record given back, and the record saying which, in one transaction."""
    waiting = [position for position in range(len(batch.ids)) if position not in batch.reverted]
    if not waiting:
        return
    with engine.transaction():
        now = engine.load_ids(batch.to, [batch.to_ids[position] for position in waiting])
        for position, current in zip(waiting, now):
            doc_id, to_id = batch.ids[position], batch.to_ids[position]
            moved = (batch.to, to_id) != (batch.collection, doc_id)
            # A digest of None stands for a document no canonical text holds: never taken as unchanged.
            after = batch.after[position]
            if current is None or after is None or _digest_or_none(current) != after:
                report.conflicts.append({"collection": batch.to, "id": to_id,
                                         "why": "it is gone" if current is None else "it was changed since the run"})
                continue
            if moved and engine.load_ids(batch.collection, [doc_id])[0] is not None:
                report.conflicts.append({"collection": batch.collection, "id": doc_id,
                                         "why": "another document holds its old identifier now"})
                continue
            if moved:
                engine.remove(batch.to, to_id)
            engine.save(batch.collection, doc_id, _data(batch.before[position]))
            batch.reverted.add(position)
            report.restored += 1
        engine.save(ARCHIVE, key, archive_record(report.run.id, batch))


# Status.

@dataclass
class StatusReport:
    store: str
    runs: list  # (RunState, the first failures named)
    plans: dict = None  # with a catalogue: fingerprint -> migrate_plans.PlanInCatalogue, or None when unknown

    def as_json(self):
        return {"store": self.store, "runs": [{**run.as_json(), "failures": failures, **self._plan(run)}
                                              for run, failures in self.runs]}

    def _plan(self, run):
        if self.plans is None:
            return {}
        placed = self.plans[run.plan]
        return {"catalogue": None if placed is None else placed.as_json()}


def migration_status(data, catalogue=None):
    """The runs recorded in the data store, oldest first, each with its counts and first failures;
    with the `catalogue`, what it says of each run's plan."""
    label, engine = data_store(data)
    require_migratable(engine, label)
    runs = []
    for run in runs_of(label, engine):
        run = with_parts(label, engine, run)
        failures = []
        for document in records_of(label, engine, FAILURES, run.id, NAMED):
            collection, doc_id, path, why = failure_of(document, label)
            failures.append({"collection": collection, "id": doc_id, "path": path, "why": why})
            if len(failures) == NAMED:
                break
        runs.append((run, failures))
    plans = None if catalogue is None else plans_in_catalogue(catalogue, [run.plan for run, _ in runs])
    return StatusReport(label, runs, plans)

