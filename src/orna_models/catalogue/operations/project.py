"""The gate over a whole project: every root of every domain in one run, one report, one verdict.

The roots come from the command line (several targets, MODULE:CLASS or MODULE) or from the
project's configuration (`[tool.orna_models]` in pyproject.toml, see `formats.project_config`),
with the catalogue's address and the declared waivers. A check compares every root's tree
with the stored records, each change of a model that several roots hold once; a publish judges
the union of the trees of each domain as one candidate, each model once, and stores every domain
in one transaction, nothing unless every one passes. With a `git:REF:PATH` catalogue, the
working copy's PATH is reviewed against the ref's (`baseline_review`); waivers that matched
nothing are reported.
"""
import os
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..formats.project_config import read_config
from ..formats.tree_file import trees_json
from ..gate.compare import compare_trees
from ..gate.registry import BREAKING, LEVELS
from ..gate.stored_data import SAFE_LEVEL, check_stored_data
from ..gate.waivers import WAIVED_LEVEL, unused, unused_finding, waiver_of
from ..model.canonical import canonical_text
from ..model.live import live_tree, roots_of
from ..store.access import read
from ..store.open import catalogue_for, open_catalogue
from ..store.records import StoredRecords
from .baseline_review import review_baseline, review_configured
from .check import check
from .drift import tree_drift
from .publish import publish_domains

DEFAULT_CONFIG = "pyproject.toml"


@dataclass(frozen=True)
class Root:
    domain: str
    target: str  # MODULE:CLASS of the class
    cls: type


@dataclass(frozen=True)
class Project:
    roots: tuple  # Root, each class of a domain once
    catalogue: object  # the configuration's catalogue address, or None
    waivers: tuple  # gate.waivers.Waiver
    config: object = None  # the ProjectConfig read, or None

    @property
    def domains(self):
        """Domain -> its root classes, in the order they were named."""
        found = {}
        for root in self.roots:
            found.setdefault(root.domain, []).append(root.cls)
        return found

    def names(self):
        """(domains, roots): each as text, as a report of the run names them."""
        return (", ".join(dict.fromkeys(root.domain for root in self.roots)),
                ", ".join(dict.fromkeys(root.cls.__name__ for root in self.roots)))

    def live_tree(self):
        """The models of every root's live tree, root after root."""
        return [model for root in self.roots for model in live_tree(root.cls, root.domain)]


def load_project(targets=(), domain="", config=None, instead="MODULE:CLASS or MODULE"):
    """The roots, catalogue and waivers of a run.

    `targets` (MODULE:CLASS or MODULE) are the command line's, in `domain`; without them the
    domains of the configuration: the file `config`, or else pyproject.toml of the working
    directory. An explicit `config` gives its catalogue and waivers to targets too. `instead` is
    what the command takes in place of a configuration, as the error of finding none says.
    """
    found = None
    if config is not None:
        found = read_config(config)
    elif not targets and os.path.isfile(DEFAULT_CONFIG):
        found = read_config(DEFAULT_CONFIG, required=False)
    if targets:
        named = [(domain, target, "") for target in targets]
    elif found is not None and found.domains:
        named = [(name, target, f" ({found.key('domains', name)})")
                 for name, listed in found.domains.items() for target in listed]
    else:
        raise CatalogueError(f"give {instead}, or the roots of each domain in [tool.orna_models.domains]"
                             f" of {config or DEFAULT_CONFIG}")
    roots = {}
    for name, target, where in named:
        for dotted, cls in roots_of(target, where):
            roots.setdefault((name, cls), Root(name, dotted, cls))
    return Project(tuple(roots.values()), found and found.catalogue, found.waivers if found else (), found)


def catalogue_address(project, given):
    """The catalogue of the run: the command line's, else the configuration's (None: the environment's)."""
    return given if given is not None else project.catalogue


# ---- check ----


@dataclass
class ProjectChange:
    """One change of a check over several roots, however many of their trees hold its model."""

    domain: str
    change: object
    data: object = None  # the DataFinding of the stored documents, when they were read
    waiver: object = None  # the declared Waiver that accepts it

    def finding(self):
        """The change as a finding: its level the rule's, or what the documents or a waiver made it
        (the rule's level then kept as `rule_level`)."""
        entry = self.change.as_json()
        if self.data is not None:
            entry["data"] = self.data.as_json()
            if self.data.safe:
                entry["rule_level"], entry["level"] = entry["level"], SAFE_LEVEL
        if self.waiver is not None:
            entry["rule_level"] = entry.get("rule_level", entry["level"])
            entry["level"], entry["waived"] = WAIVED_LEVEL, self.waiver.reason
        return entry

    def counts(self, fail_on):
        if self.waiver is not None:
            return False
        if fail_on == "any":
            return True
        safe = self.data is not None and self.data.safe
        return self.change.level in LEVELS[:LEVELS.index(fail_on) + 1] and not safe


@dataclass
class ProjectCheck:
    catalogue: str
    reports: list  # CheckReport of each root
    changes: list  # ProjectChange
    drift: list
    unused: list = field(default_factory=list)  # declared waivers that matched no change
    review: list = field(default_factory=list)  # findings of the working copy's baseline file

    @property
    def in_sync(self):
        return not self.changes

    def fails(self, fail_on="any"):
        return any(item.counts(fail_on) for item in self.changes)

    def findings(self):
        """The findings of the run: its changes, then the working copy's, then the spent waivers."""
        return ([item.finding() for item in self.changes] + self.review
                + [unused_finding(waiver) for waiver in self.unused])

    def as_json(self):
        return {"catalogue": self.catalogue, "in_sync": self.in_sync, "breaking": self.fails(BREAKING),
                "roots": [{"domain": report.domain, "root": report.root, "in_sync": report.in_sync,
                           "live_fingerprint": report.live_fingerprint,
                           "stored_fingerprint": report.stored_fingerprint} for report in self.reports],
                "changes": [item.finding() for item in self.changes],
                "drift": [item.as_json() for item in self.drift], "review": self.review,
                "unused_waivers": [unused_finding(waiver) for waiver in self.unused]}


def check_project(project, catalogue=None, new=False, data=None, sample=None):
    """Every root's tree against the stored records of `catalogue` (an address or a Catalogue)."""
    source = catalogue if not isinstance(catalogue, (str, type(None))) else open_catalogue(
        catalogue_address(project, catalogue))
    reports = [check(root.cls, source, root.domain, new=new, data=data, sample=sample) for root in project.roots]
    merged = _merged([(report.domain, report.changes, report.data) for report in reports], project.waivers)
    drift = {}
    for report in reports:
        for item in tree_drift(source, report.domain, report.root):
            drift.setdefault((item.domain, item.name, item.version), item)
    used = {item.waiver for item in merged if item.waiver is not None}
    result = ProjectCheck(source.label, reports, merged, list(drift.values()), unused(project.waivers, used))
    address = catalogue_address(project, catalogue) if isinstance(catalogue, (str, type(None))) else None
    result.review = (_configured(project, catalogue)
                     + review_baseline(address, lambda scratch: publish_project(project, scratch, new=True)))
    return result


def _merged(found, waivers=()):
    """The changes of every root, (domain, changes, data by change index) each, as ProjectChange:
    a change of a model several roots hold once, with what the documents of each said of it."""
    merged = {}
    for domain, changes, data in found:
        for index, change in enumerate(changes):
            key = domain, canonical_text(change.as_json())
            scanned = data.get(index)
            if key not in merged:
                merged[key] = ProjectChange(domain, change, scanned, waiver_of(waivers, domain, change))
            elif scanned is not None:
                item = merged[key]
                item.data = scanned if item.data is None else item.data.joined(scanned)
    return list(merged.values())


# ---- diff ----


@dataclass
class ProjectDiff:
    catalogue: str
    roots: list  # (Root, the number of changes of its tree)
    changes: list  # ProjectChange

    def as_json(self):
        return {"catalogue": self.catalogue, "a": "current", "b": "live",
                "roots": [{"domain": root.domain, "root": root.cls.__name__, "target": root.target,
                           "changes": count} for root, count in self.roots],
                "changes": [item.finding() for item in self.changes]}


def diff_project(project, catalogue=None, data=None, sample=None):
    """Each root's stored records (`current`) against its live tree, each change once.

    With `data`, (label, engine) of the application's documents, each change is tried on the
    documents of every root whose tree it is in.
    """
    source = open_catalogue(catalogue_address(project, catalogue))
    stored = StoredRecords(source)
    found, roots = [], []
    for root in project.roots:
        live = live_tree(root.cls, root.domain)
        old = stored.tree(root.domain, live[-1].name).models
        # The classes a model holds are part of what it reads and writes: the trees are compared whole.
        changes = compare_trees(live, {model.key: model for model in old}, old)
        scanned = {} if data is None else read(data[0], check_stored_data, root.cls, changes, data[1], sample)
        found.append((root.domain, changes, scanned))
        roots.append((root, len(changes)))
    return ProjectDiff(source.label, roots, _merged(found))


# ---- export ----


def export_project(project):
    """Each root's live tree, root after root, as one JSON document (see `formats.tree_file.trees_json`)."""
    return trees_json([live_tree(root.cls, root.domain) for root in project.roots])


# ---- publish ----


@dataclass
class ProjectPublish:
    catalogue: object  # the Catalogue published into
    dry_run: bool
    reports: list  # PublishReport of each domain
    unused: list = field(default_factory=list)
    review: list = field(default_factory=list)

    @property
    def refused(self):
        return any(report.refused for report in self.reports)

    @property
    def status(self):
        if self.refused:
            return "refused"
        return "unchanged" if all(report.status == "unchanged" for report in self.reports) else "published"

    def extra_findings(self):
        """What the run found beside the gate's verdicts: the working copy's file, the spent waivers."""
        return self.review + [unused_finding(waiver) for waiver in self.unused]

    def as_json(self):
        return {"catalogue": self.catalogue.label, "status": self.status, "dry_run": self.dry_run,
                "reports": [{**report.as_json(), "root": report.roots, "withheld": report.withheld}
                            for report in self.reports],
                "review": self.review,
                "unused_waivers": [unused_finding(waiver) for waiver in self.unused]}


def publish_project(project, catalogue=None, message=None, dry_run=False, allow_breaking=None, new=False,
                    data=None, sample=None, readers=None):
    """Publishes the union of the trees of each domain's roots; see the module's description.

    Every domain is judged and stored in one transaction: none is stored unless all pass, and a
    failure while storing one leaves none stored. `readers` is publish's, for every domain.
    """
    address = catalogue_address(project, catalogue) if isinstance(catalogue, (str, type(None))) else None
    target = catalogue_for(address if address is not None else catalogue, new)
    reports = publish_domains(project.domains, target, message, dry_run, allow_breaking, new=new, data=data,
                              sample=sample, waivers=project.waivers, readers=readers)
    used = {waiver for report in reports for model in report.models for waiver in model.declared.values()}
    result = ProjectPublish(target, dry_run, reports, unused(project.waivers, used))
    result.review = (_configured(project, catalogue)
                     + review_baseline(address, lambda scratch: publish_project(project, scratch, new=True)))
    return result


def _configured(project, given):
    """The finding of a catalogue the configuration names in the checkout, when the command line named none."""
    return review_configured(project.config, project.catalogue) if given is None else []
