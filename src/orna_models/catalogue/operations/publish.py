"""`publish` and `restore`: store a tree only when its history's compatibility mode accepts it.

A publish describes the live tree, then in one engine transaction (the catalogue's write lock on
the file, a lock on the server) reads the heads, modes and stored records, asks the gate, and
either stores the records that differ plus one version for each model whose fingerprint is new,
or stores nothing. Concurrent publishers therefore take turns, and a process killed in the middle
leaves its version and its records all stored or none.
"""
import dataclasses
import functools
import socket
from dataclasses import dataclass, field

from ..errors import CatalogueError, store_failure
from ..formats.tree_file import build_records
from ..gate.collisions import collisions
from ..gate.compare import Comparisons, by_name, compare_trees
from ..gate.lineage import projection_text
from ..gate.stored_data import SAFE_LEVEL, check_stored_data
from ..gate.verdict import Compared, compared_with, gate
from ..gate.waivers import waiver_of
from ..model.canonical import NotCanonical, canonical_text
from ..model.description import describe_record, description, require_readable, tree_fingerprint
from ..model.ledger import LiveReaders, live_readers
from ..model.live import dump_order, still_defines
from ..model.modes import BACKWARD, effective_mode
from ..model.schema import export_document
from ..model.versions import Entry, Head, Version, user_name, utc_now
from ..store.access import read, snapshot
from ..store.history import Store, held_at, lineages_compared, summarised, summary_after
from ..store.open import catalogue_for, data_store
from ..store.records import StoredRecords, not_held, require_domain
from ..store.verifications import verified_findings
from .drift import find_drift
from .scopes import NOT_SCOPED, scopes


@dataclass
class ModelOutcome:
    """One model whose fingerprint is new to its history: what the gate said and what was recorded."""

    domain: str
    name: str
    mode: str
    fingerprint: str
    previous: object  # the head's number, or None for a model without history
    number: int  # the version it gets (or would get)
    lineage: int
    compared: list
    offences: list
    waived: list
    on_data: list = field(default_factory=list)  # offences accepted: no stored document breaks under them
    data: object = None  # the scan of the stored documents (OnData), when one was made
    declared: dict = field(default_factory=dict)  # offence index -> the declared Waiver that lets it through
    reason: object = None  # what its version records of why its waived offences were let through
    skipped: tuple = ()  # scopes.Skipped: versions the mode names that the gate did not compare with
    readers: object = None  # the ledger's snapshot, with --readers live

    def as_json(self):
        return {"domain": self.domain, "model": self.name, "mode": self.mode, "fingerprint": self.fingerprint,
                "previous": self.previous, "version": self.number, "lineage": self.lineage,
                "compared": self.compared,
                "offences": [self._offence(item, waiver=self.declared.get(index))
                             for index, item in enumerate(self.offences)],
                "waived": self.waived, "accepted_on_data": [self._offence(item, accepted=True) for item in self.on_data],
                "skipped": [item.as_json() for item in self.skipped], "readers": self.readers}

    def _offence(self, item, accepted=False, waiver=None):
        finding = self.data.finding(item) if self.data is not None else None
        entry = {**item.as_json(), **({"data": finding.as_json()} if finding is not None else {})}
        if waiver is not None:
            entry["waived"] = waiver.reason
        if accepted:  # nothing to do: the stored documents accept it, and its level says so
            del entry["hint"], entry["remedy"]
            entry["rule_level"], entry["level"] = entry["level"], SAFE_LEVEL
        return entry


@dataclass
class OnData:
    """What a scan of the application's stored documents found of the offences of a publish."""

    store: str  # how messages name the store
    time: str
    findings: dict  # the canonical text of an offence's change -> its DataFinding
    migration: object = None  # the plan and run of a recorded migration verification the findings come from

    def finding(self, offence):
        return self.findings.get(canonical_text(offence.change.as_json()))

    def accepts(self, offence):
        """Refused backward only, by a rule the stored documents decide, and none of them breaks."""
        finding = self.finding(offence)
        return finding is not None and finding.safe and tuple(offence.directions) == (BACKWARD,)

    def record(self, offences):
        """What a version records of the offences it was accepted with on data."""
        scanned = [self.finding(item).scanned for item in offences]
        return {"store": self.store, "time": self.time, "documents": max(scanned),
                "rules": sorted({item.change.rule for item in offences}),
                **({"migration": self.migration} if self.migration is not None else {})}


@dataclass
class PublishReport:
    domain: str
    root: str
    tree_fingerprint: object
    dry_run: bool
    models: list = field(default_factory=list)  # ModelOutcome of each model with a new fingerprint
    changes: list = field(default_factory=list)  # against the stored records, as `check` gives them
    drift: list = field(default_factory=list)
    reason: object = None
    restores: object = None
    unused_reason: object = None  # a reason given where nothing breaks: not stored
    imported: object = None  # the file an import through the gate came from
    withheld: bool = False  # it passed, but another domain of the same publish was refused: nothing stored
    roots: list = field(default_factory=list)  # the name of each root of its tree (`root` is them as text)

    @property
    def offences(self):
        return [item for model in self.models for item in model.offences]

    @property
    def undeclared(self):
        """The offences no declared waiver lets through."""
        return [item for model in self.models for index, item in enumerate(model.offences)
                if index not in model.declared]

    @property
    def refused(self):
        return bool(self.undeclared) and self.reason is None

    @property
    def status(self):
        if self.refused:
            return "refused"
        return "unchanged" if not self.models and not self.changes else "published"

    def as_json(self):
        return {
            "domain": self.domain, "root": self.root, "status": self.status, "dry_run": self.dry_run,
            "tree_fingerprint": self.tree_fingerprint, "reason": self.reason, "restores": self.restores,
            "unused_reason": self.unused_reason, "imported": self.imported,
            "models": [item.as_json() for item in self.models],
            "changes": [item.as_json() for item in self.changes],
            "drift": [item.as_json() for item in self.drift],
        }


@dataclass(frozen=True)
class _Candidate:
    """What a publish offers: descriptions in dump order, their records, and how to pin held classes."""

    models: list
    records: dict  # key -> the record to save
    tree_fingerprint: object
    shared: dict  # the field descriptions made for `models`, reused in describing the stored records
    restores: object = None
    roots: tuple = ()  # the model names of the roots it was offered as, the union of their trees

    @property
    def root(self):
        return self.models[-1]

    @property
    def root_names(self):
        """The names of its roots: those it was offered as, else its root's."""
        return list(dict.fromkeys(self.roots)) or [self.root.name]


@dataclass(frozen=True)
class PublishRequest:
    """One publish through the gate, made once from the arguments of `publish`, `restore` or an import.

    What is offered, where, and how: everything below the public functions reads it from here.
    """

    catalogue: object  # the open Catalogue
    candidate: _Candidate
    message: object = None
    dry_run: bool = False
    allow_breaking: object = None  # the reason that lets offences through, or None
    new: bool = False  # a first publish into the catalogue or the domain is meant
    on_data: object = None  # OnData: the offences as tried on the application's stored documents
    imported: object = None  # the file an import through the gate comes from
    waivers: tuple = ()  # the declared waivers (gate.waivers.Waiver): each lets exactly its offence through
    readers: object = None  # LiveReaders: judge forward against the versions live readers use alone


def publish(cls, catalogue, domain="", message=None, dry_run=False, allow_breaking=None, new=False, data=None,
            sample=None, waivers=(), readers=None):
    """Publishes the tree `cls` reaches; see the module's description.

    `cls` may be a list of root classes: the union of their trees is published as one, each model
    once, in one transaction (the report names every root). `waivers` are the declared waivers
    (`gate.waivers.Waiver`): each lets exactly its offence through with its reason.

    `catalogue` is a Catalogue or the text that names one (as --catalogue takes). A catalogue file
    that does not exist, or a root domain the catalogue does not hold, is most often a typo that
    would pass as a first publish: it raises CatalogueError unless `new` says a first publish is meant.

    With `data`, the engine of the store of the application's documents (or a pair (label, engine),
    the label naming the store in the version's record), the offences are
    tried on those documents first (at most `sample` of a collection): one refused backward only,
    by a rule the documents decide, that no stored document breaks under in a full scan, is
    accepted, and its version records that it was accepted on data. Without `data`, the same is
    taken from a `migrate verify` the catalogue records of this very tree.

    With `readers`, "live" or "live:WINDOW" (or a model.ledger.LiveReaders, whose `now` a test
    sets), the forward direction is judged only against the versions the ledger has a live use of
    within the window, and each model's latest; the backward direction against every version.
    Each new version records the ledger as it was read.
    """
    roots = list(cls) if isinstance(cls, (list, tuple)) else [cls]
    report, = publish_domains({domain: roots}, catalogue, message, dry_run, allow_breaking, new, data, sample,
                              waivers, readers)
    return report


def publish_domains(domains, catalogue, message=None, dry_run=False, allow_breaking=None, new=False, data=None,
                    sample=None, waivers=(), readers=None):
    """Publishes the union of the trees of each domain's root classes (`domains`: domain -> classes).

    Every domain is judged, then stored, in one transaction: none is stored unless every one
    passes, and a failure while storing one leaves none stored. The passing domains of a refused
    publish are reported `withheld`. A report each, in the order of `domains`; the rest as `publish`.
    """
    _check_reason(allow_breaking)
    readers = _readers(readers)
    catalogue = catalogue_for(catalogue, new)
    requests = []
    for domain, roots in domains.items():
        roots = list(roots)
        request = PublishRequest(catalogue, _union(roots, catalogue.record_class, domain), message, dry_run,
                                 allow_breaking, new, waivers=tuple(waivers), readers=readers)
        if data is not None:
            request = dataclasses.replace(request, on_data=_scan(roots, request, data, sample))
        else:
            found = verified_findings(catalogue, request.candidate.tree_fingerprint)
            request = dataclasses.replace(request, on_data=found and OnData(*found))
        requests.append(request)
    return _publish(requests)


def _readers(readers):
    if readers is None or isinstance(readers, LiveReaders):
        return readers
    try:
        return live_readers(readers)
    except ValueError as error:
        raise CatalogueError(f"--readers: {error}") from None


def _scan(roots, request, data, sample):
    """The offences of the candidate as a dry run finds them, tried on the stored documents.

    The scan runs before the publish takes the catalogue's write lock, so a long one holds up no
    writer; the publish then judges again under the lock and accepts only what was scanned.
    """
    first, = _publish([dataclasses.replace(request, message=None, dry_run=True, allow_breaking=None, waivers=())])
    changes = [item.change for item in first.offences]
    label, engine = data_store(data)
    time = utc_now()
    found = {}
    for root in roots:  # a model several roots hold is tried on the documents of each
        for index, finding in read(label, check_stored_data, root, changes, engine, sample).items():
            found[index] = found[index].joined(finding) if index in found else finding
    return OnData(label, time, {canonical_text(changes[index].as_json()): finding for index, finding in found.items()})


def restore(catalogue, domain, model, number, message=None, dry_run=False, allow_breaking=None):
    """Makes version `number` of a model current again, through the gate, as a new version."""
    _check_reason(allow_breaking)
    catalogue = catalogue_for(catalogue, False)
    store = Store(catalogue)
    heads = store.heads_of([domain])
    store.check_histories([(domain, model)], heads)
    if not heads:
        raise CatalogueError(not_held(catalogue, domain, "it has no history to restore from"))
    entry = store.entry(domain, model, number)
    where = f"version {number} of {domain}/{model}"
    document = export_document(domain, model, tree_fingerprint([description(entry.version.model)]),
                               [{**entry.version.model, "fingerprint": entry.version.fingerprint}])
    record, = build_records(document, catalogue.record_class, where)
    restored = description(entry.version.model)
    candidate = _Candidate([restored], {restored.key: record}, entry.version.tree_fingerprint, {}, number)
    report, = _publish([PublishRequest(catalogue, candidate, message, dry_run, allow_breaking, True)])
    return report


def import_document(document, catalogue, path, message=None, dry_run=False, allow_breaking=None):
    """An import of a checked file through the gate, when the catalogue has history of its models.

    Replacing records that have history with a breaking set would pass unseen until the next
    `history` called it drift: such an import is a publish of the file's tree, judged and recorded
    as one. None when none of the file's models has history (a plain import stores them).
    """
    _check_reason(allow_breaking)
    domains = {model["domain"] for model in document["models"]}
    # An engine that cannot search holds no history: publishing reads heads by search.
    searchable = callable(getattr(catalogue.record_class._engine, "find", None))
    heads = Store(catalogue).heads_of(domains) if searchable else {}
    Store(catalogue).check_histories([(model["domain"], model["name"]) for model in document["models"]], heads)
    if not any((model["domain"], model["name"]) in heads for model in document["models"]):
        if allow_breaking is not None:
            raise CatalogueError(f"--allow-breaking goes with an import into history; {catalogue.label}"
                                 f" has no history of the models of {path}")
        return None
    candidate = _offered(build_records(document, catalogue.record_class, path), document["fingerprint"])
    report, = _publish([PublishRequest(catalogue, candidate, message, dry_run, allow_breaking, True, imported=path)])
    return report


def _check_reason(allow_breaking):
    if allow_breaking is not None and not allow_breaking.strip():
        raise CatalogueError("--allow-breaking takes a reason, recorded with the versions it lets through;"
                             " it is blank")


def _dump(cls, record_class, domain):
    try:
        return list(record_class.dump_models(cls, None, domain).values())
    except ValueError as error:
        hint = " (give --domain)" if str(error).startswith("Domain Name is mandatory") else ""
        raise CatalogueError(f"{error}{hint}") from None
    except Exception as error:  # the user's classes fail to describe: theirs to fix, in one line
        raise CatalogueError(f"cannot describe {cls.__name__}: {type(error).__name__}: {error}") from None


def _union(roots, record_class, domain):
    """The candidate of the union of the trees of `roots`, each model once."""
    shared, found, names = {}, {}, []
    for root in roots:
        for record in _dump(root, record_class, domain):
            model = _describe(record, shared)
            other = found.setdefault(model.key, (model, record))[0]
            if other.fingerprint != model.fingerprint:
                raise CatalogueError(f"{model.key_text}: two classes of one name in one publish, {other.module}."
                                     f"{model.name} and {model.module}.{model.name} (in the tree of {root.__name__}):"
                                     " rename one or give it another domain")
        names.append(model.name)  # a dump ends with its root
    models = [model for model, _ in found.values()]
    return _Candidate(models, {key: record for key, (_, record) in found.items()}, tree_fingerprint(models), shared,
                      roots=tuple(names))


def _offered(records, fingerprint):
    """The candidate of `records`, described, the tree of the given fingerprint."""
    shared = {}
    models = [_describe(record, shared) for record in records]
    return _Candidate(models, {model.key: record for model, record in zip(models, records)}, fingerprint, shared)


def _describe(record, shared):
    try:
        described = describe_record(record, shared)
        require_readable([described])
    except NotCanonical as error:
        raise CatalogueError(f"cannot publish: {error}") from None
    return described


def _publish(requests):
    """The requests of one catalogue, each of one domain, published together: a report each."""
    first = requests[0]
    named = ", ".join(f"{request.candidate.root.domain}/{', '.join(request.candidate.root_names)}"
                      for request in requests)
    with store_failure(f"publish {named} in {first.catalogue.label}"):
        return _judge_and_store(first.catalogue, first.dry_run, requests)


def _judge_and_store(catalogue, dry_run, requests):
    """Judges every request, then stores them all or none, in one transaction."""
    store = Store(catalogue)
    with snapshot(catalogue) if dry_run else store.transaction():
        judged = [_judge_request(request, store) for request in requests]
        reports = [report for report, _ in judged]
        if any(report.refused for report in reports):
            for report in reports:
                report.withheld = not report.refused and report.status != "unchanged"
            return reports
        if not dry_run:
            for request, (report, (heads, current)) in zip(requests, judged):
                _store(request, store, report, heads, current)
    return reports


def _judge_request(request, store):
    """What the gate says of one request: its report, and the heads and current records it judged."""
    catalogue, candidate = request.catalogue, request.candidate
    root = candidate.root
    report = PublishReport(root.domain, ", ".join(candidate.root_names), candidate.tree_fingerprint,
                           request.dry_run, reason=request.allow_breaking, restores=candidate.restores,
                           imported=request.imported, roots=candidate.root_names)
    heads = store.heads_of(model.domain for model in candidate.models)
    stored = StoredRecords(catalogue, candidate.shared)
    stored.preload(model.key for model in candidate.models)
    current = {model.key: stored.get(*model.key, known=model) for model in candidate.models}
    require_domain(catalogue, root.domain, request.new, any(key[0] == root.domain for key in heads)
                   or any(model is not None and model.domain == root.domain for model in current.values()))
    heads.update(store.check_histories([model.key for model in candidate.models], heads))
    # One memo for every comparison of the publish: the stored record is most often in history too.
    compare = Comparisons()
    report.changes = compare_trees(candidate.models, current, [], stored.get, compare)
    report.drift = find_drift(store, heads, current)
    collided = collisions(candidate.models, current, heads, stored.all, still_defines)
    report.models = _judge(request, store, heads, current, compare, collided, stored)
    if not report.undeclared:
        report.reason, report.unused_reason = None, request.allow_breaking
    return report, (heads, current)


def _judge(request, store, heads, current, compare, collided, stored_records):
    """The outcome of each model whose fingerprint its history does not have as the latest."""
    models, on_data = request.candidate.models, request.on_data
    modes = {domain: store.modes_of(domain) for domain in {model.domain for model in models}}
    fresh = [model for model in models if heads.get(model.key) is None
             or heads[model.key].fingerprint != model.fingerprint or model.key in collided]
    chosen_modes = {model.key: effective_mode(modes[model.domain], model.name) for model in fresh}
    scoped = scopes(store.catalogue, store, fresh, heads, chosen_modes, request.readers)
    by_summary = {model.key for model in fresh if heads.get(model.key) is not None
                  and heads[model.key].summary is not None
                  and not scoped.get(model.key, NOT_SCOPED).scope.few(chosen_modes[model.key])}
    store.read_summaries(heads[key] for key in by_summary)  # the tables of every one of them, in one call
    lineages, of_pairs = {}, {}
    for model in fresh:
        head, mode = heads.get(model.key), chosen_modes[model.key]
        found = scoped.get(model.key, NOT_SCOPED)
        scope = found.scope
        if model.key in by_summary:
            lineages[model.key] = summarised(store, head)
        elif head is not None:
            kept = found.judged if scope.few(mode) and found.judged is not None else scope.kept(head.contents, mode)
            chosen = [pair for pair in compared_with([_Pair(*pair) for pair in kept], mode)
                      if scope.directions(mode, pair.number, pair.fingerprint, head.fingerprint)]
            known = {item.fingerprint: item for item in (model, current[model.key]) if item is not None}
            of_pairs[model.key] = [(pair.number, pair.fingerprint) for pair in chosen], known
        elif current[model.key] is not None:
            # Records stored before any publish stand for the documents written under them.
            stored = current[model.key]
            lineages[model.key] = [Compared("current", stored.fingerprint, stored,
                                            functools.partial(stored_records.get, model.domain))]
    for key, compared in lineages_compared(store, of_pairs).items():
        lineages[key] = [dataclasses.replace(item, held=held_at(store, *key, item.number)) for item in compared]
    outcomes = []
    tree = by_name(models)

    def held(name):
        # A restored model holds the classes at their current records.
        return tree[name] if name in tree else stored_records.get(models[-1].domain, name)

    verdicts = gate(fresh, lineages, chosen_modes, compare, held, {key: item.scope for key, item in scoped.items()})
    for model, verdict in zip(fresh, verdicts):
        head = heads.get(model.key)
        scope = scoped.get(model.key, NOT_SCOPED)
        # A collision is refused whatever the mode; its hint names the mode in force.
        collision = collided.get(model.key)
        offences = [*verdict.offences, *([dataclasses.replace(collision, mode=verdict.mode)] if collision else [])]
        accepted = [item for item in offences if on_data is not None and on_data.accepts(item)]
        offences = [item for item in offences if item not in accepted]
        # Only what is stored is waived: a refusal waives nothing and starts no lineage. What the
        # stored documents accept starts none either: the versions before it stay compared with.
        # A declared waiver lets its one offence through; --allow-breaking every other.
        declared = {index: found for index, item in enumerate(offences)
                    if (found := waiver_of(request.waivers, model.domain, item.change)) is not None}
        through = [index for index in range(len(offences))
                   if index in declared or request.allow_breaking is not None]
        waived = sorted({offences[index].change.rule for index in through})
        reasons = [declared[index].reason if index in declared else request.allow_breaking for index in through]
        lineage = (head.lineage + bool(waived)) if head else 1
        outcomes.append(ModelOutcome(model.domain, model.name, verdict.mode, model.fingerprint,
                                     head.number if head else None, head.number + 1 if head else 1, lineage,
                                     verdict.compared, offences, waived, accepted, on_data, declared,
                                     "; ".join(dict.fromkeys(reasons)) or None, scope.skipped, scope.readers))
    return outcomes


@dataclass(frozen=True)
class _Pair:
    number: int
    fingerprint: str


def _store(request, store, report, heads, current):
    """Saves the records that differ, then a version and a head for each model with a new fingerprint."""
    candidate = request.candidate
    for model in candidate.models:
        if current[model.key] is not model:
            record = candidate.records[model.key]
            record._id = record.calculate_id()
            record.save()
    numbers = {key: (head.domain, head.number) for key, head in heads.items()}
    numbers.update({(item.domain, item.name): (item.domain, item.number) for item in report.models})
    by_name = {model.name: model.key for model in candidate.models}
    by_key = {model.key: model for model in candidate.models}
    origin = {"user": user_name(), "host": socket.gethostname(), "message": request.message}
    time = utc_now()
    written = []
    store.read_fingerprints(heads.get((item.domain, item.name)) for item in report.models)
    store.read_summaries(heads.get((item.domain, item.name)) for item in report.models)
    for item in report.models:
        model = by_key[(item.domain, item.name)]
        held = {}
        for field_description in model.fields:
            name = field_description.held_class()
            key = by_name.get(name, (model.domain, name))
            if name is not None and key in numbers:
                held[name] = list(numbers[key])
        tree = {reached.name: list(numbers[reached.key])
                for reached in _reached(model, by_key, by_name) if reached.key in numbers}
        version = Version(item.number, item.fingerprint, model.as_json(), report.tree_fingerprint, time, origin,
                          item.lineage, item.waived, item.reason if item.waived else None, candidate.restores,
                          item.data.record(item.on_data) if item.on_data else None, item.readers)
        head = heads.get(model.key)
        continued = head if head is not None and head.lineage == item.lineage else None
        kept = continued.contents if continued is not None else ()
        pairs = (*(pair for pair in kept if pair[1] != item.fingerprint), (item.number, item.fingerprint))
        summary = summary_after(store, continued, Entry(item.domain, item.name, version, held),
                                tuple(projection_text(field_description) for field_description in model.fields))
        made = Head(item.domain, item.name, item.number, item.fingerprint, item.lineage,
                    pairs if summary is None else (), summary, item.number if continued is None else continued.since)
        written.append((Entry(item.domain, item.name, version, held, made.digest, tree), made))
    store.write(written)


def _reached(model, by_key, keys):
    """The classes of the candidate that `model` holds, however deep, in dump order."""
    def child_of(node, item):
        return by_key.get(keys.get(item.held_class(), (node.domain, item.held_class())))
    return dump_order(model, lambda node: node.fields, child_of)[:-1]
