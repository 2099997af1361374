"""A whole catalogue in one text file: a baseline that needs no database.

`export --all` writes every record of a catalogue, every published version (its time, origin,
lineage, waivers and the versions of the classes it held) and every mode into one canonical
JSON file, laid out for review: each model and each version on lines of its own (a line an
entry, a line a field of its content), each mode on one line, and the records of a list apart by
a line holding only a comma, so a change adds, removes or alters the lines of what changed and
never touches a neighbour's. (Files of the earlier layout, a version on one line, read alike.)

Read, the file is checked whole like an imported file (its text, its layout against
`schema.BASELINE_SCHEMA`, every record against its fingerprint). As a catalogue it is held in a
read-only engine (`store.baseline_engine`); imported into a new catalogue, its documents are
stored in one transaction of its engine (`operations.backup`).
"""
import contextlib
import os
import re
from dataclasses import asdict, dataclass

from ..errors import CatalogueError
from ..gate.summary import SUMMARISED_FROM, summarise
from ..gate.summary import row as summary_row
from ..model.canonical import NotCanonical, canonical_text, encodable, sha256
from ..model.schema import (BASELINE_NAME, BASELINE_NESTING_LIMIT, BASELINE_VERSION, baseline_layout_error,
                            check_baseline_layout, where)
from ..model.texts import shown
from ..model.versions import (Entry, Head, ModeChange, Retirement, Version, lineage_damage, lineage_start,
                              retirement_damage)
from .json_text import line, model_lines, read_json
from .tree_file import built_records, checked_records

# How much of a file is read to tell what it is.
_PEEK = 256
# A baseline file starts with its format name, as export writes it; an exported tree starts
# with the name of its own format.
_BASELINE_START = re.compile(rb'\A\s*\{\s*"format"\s*:\s*"' + re.escape(BASELINE_NAME.encode()) + rb'"')


def is_json_text(path):
    """True when the file at `path` starts as JSON text does: a baseline file (or a damaged one, or
    an exported tree), never a database file, which starts otherwise."""
    return _start(path).lstrip(b" \t\r\n").startswith(b"{")


def is_baseline(path):
    """True when the file at `path` starts as a baseline file does (its format name first)."""
    return bool(_BASELINE_START.match(_start(path)))


def _start(path):
    """The first bytes of the file, read without closing a descriptor of a file this process holds.

    Closing any descriptor of a file drops every lock the process holds on it (POSIX): a peek at
    a store file this process has a connection to would let another process take the file for
    unused and delete its write-ahead log under the connection, whose saves then go nowhere it
    reads. A descriptor this process has open on the file already is read where it is.
    """
    try:
        held = _held_descriptor(path)
        if held is not None:
            with contextlib.suppress(OSError):  # one open for writing only: read the usual way
                return os.pread(held, _PEEK, 0)
        with open(path, "rb") as file:
            return file.read(_PEEK)
    except OSError:
        return b""


def _held_descriptor(path):
    """A descriptor this process has open on the file at `path`, where the system lists them."""
    try:
        wanted = os.stat(path)
        names = os.listdir("/proc/self/fd")
    except OSError:
        return None
    for name in names:
        with contextlib.suppress(OSError):  # closed meanwhile
            found = os.stat(f"/proc/self/fd/{name}")
            if (found.st_dev, found.st_ino) == (wanted.st_dev, wanted.st_ino):
                return int(name)
    return None


# ---- reading ----


@dataclass(frozen=True)
class Baseline:
    """What a checked baseline file holds, ready to be stored."""

    collection: str
    records: list  # DataModel records of `record_class`, checked against their fingerprints
    entries: list  # versions.Entry of every version
    heads: list  # versions.Head of every model with history
    modes: list  # (domain, model or "", mode)
    mode_changes: list  # versions.ModeChange of every recorded change of a mode
    retirements: list  # versions.Retirement of every retirement of versions


def read_baseline(path, record_class, proven=False, data=None):
    """The checked contents of the baseline file at `path`, its records made by `record_class(collection)`.

    With `proven`, the records are also described and must describe exactly the file's models, as
    an import proves (a file that export wrote always passes; reading it as a catalogue spares
    the work, as the commands describe every record they read). With `data`, the file's bytes
    read elsewhere, `path` only names them.
    """
    document = read_json(path, BASELINE_NESTING_LIMIT, data)
    check_baseline_layout(document, path)
    # Read as a catalogue, the file needs none of the code; an import proves it against the code.
    build = checked_records if proven else lambda *args: (built_records(*args, code_optional=True), None)
    records, _ = build(document["models"], record_class(document["collection"]), path)
    entries = [_entry(item, path) for item in document["versions"]]
    modes = [(item["domain"], item["model"], item["mode"]) for item in document["modes"]]
    if len(set((domain, model) for domain, model, _ in modes)) != len(modes):
        raise CatalogueError(f"{path}: a mode is set twice for the same domain or model")
    changes = [ModeChange(**item) for item in document["mode_changes"]]
    unrecorded = mode_record_damage(modes, changes)
    if unrecorded is not None:
        raise CatalogueError(f"{path}: {unrecorded}")
    retirements = [Retirement(**item) for item in document.get("retirements", [])]
    heads = _heads(entries, path)
    unfounded = retirement_damage(retirements, {head.key: head.number for head in heads})
    if unfounded is not None:
        raise CatalogueError(f"{path}: {unfounded}")
    return Baseline(document["collection"], records, entries, heads, modes, changes, retirements)


def _entry(item, path):
    """The history entry of one version line; its model's text is checked again whenever it is read."""
    content = dict(item["content"])
    fingerprint = content.pop("fingerprint")
    label = f"{path}: version {item['number']} of {shown(item['domain'])}/{shown(item['model'])}"
    try:
        text = canonical_text(content)
    except NotCanonical as error:
        raise CatalogueError(f"{label}: {error}") from None
    if sha256(text) != fingerprint:
        raise CatalogueError(f"{label}: the fingerprint does not match its content")
    held, tree = (_pins(item[key], label) if key in item else None for key in ("held", "tree"))
    version = Version(
        number=item["number"], fingerprint=fingerprint, model=content, tree_fingerprint=item["tree_fingerprint"],
        time=item["time"], origin={"user": item["user"], "host": item["host"], "message": item["message"]},
        lineage=item["lineage"], waived=list(item["waived"]), reason=item["reason"], restores=item["restores"],
        on_data=item.get("on_data"), readers=item.get("readers"),
    )
    return Entry(item["domain"], item["model"], version, held, tree=tree)


def _pins(listed, label):
    pins = {name: [domain, number] for name, domain, number in listed}
    if len(pins) != len(listed):
        raise CatalogueError(f"{label}: a held class is listed twice")
    return pins


def _heads(entries, path):
    """The head of each model's history, as the publishes that wrote its versions left it."""
    series = {}
    for entry in entries:
        series.setdefault((entry.domain, entry.name), []).append(entry)
    heads = []
    for (domain, name), found in sorted(series.items()):
        found.sort(key=lambda entry: entry.version.number)
        label = f"{path}: the history of {shown(domain)}/{shown(name)}"
        if [entry.version.number for entry in found] != list(range(1, len(found) + 1)):
            raise CatalogueError(f"{label} has gaps or a version twice")
        if any(later.version.lineage < earlier.version.lineage for earlier, later in zip(found, found[1:])):
            raise CatalogueError(f"{label} goes back to an earlier lineage")
        damage = lineage_damage([entry.version for entry in found])
        if damage is not None:
            raise CatalogueError(f"{label} is damaged: {damage}")
        heads.append(head_of(domain, name, found))
    return heads


def head_of(domain, name, found):
    """Latest number and content, and the latest version of each content of the current lineage
    with their summary, from the entries of a model's versions in order."""
    latest = found[-1].version
    contents = {}
    for entry in found:
        if entry.version.lineage == latest.lineage:
            contents.pop(entry.version.fingerprint, None)
            contents[entry.version.fingerprint] = entry
    summary = summarise([summary_row(entry.version.number, entry.version.fingerprint, entry.version.model,
                                     entry.held) for entry in contents.values()]
                        ) if len(contents) >= SUMMARISED_FROM else None
    pairs = () if summary is not None else tuple(
        (entry.version.number, fingerprint) for fingerprint, entry in contents.items())
    return Head(domain, name, latest.number, latest.fingerprint, latest.lineage, pairs, summary,
                lineage_start([entry.version for entry in found]))


def mode_record_damage(modes, changes):
    """What is wrong between the modes set ((domain, model or "", mode)) and the recorded changes of
    modes (oldest first), or None: each mode set is the one its latest change set, and a mode
    whose latest change unset it is set no more."""
    latest = {(change.domain, change.model): change.mode for change in sorted(changes, key=lambda item: item.time)}
    for domain, model, mode in modes:
        if latest.get((domain, model)) != mode:
            return f"the mode of {_place(domain, model)} is {mode}, but no recorded change set it"
    held = {(domain, model) for domain, model, _ in modes}
    for (domain, model), mode in latest.items():
        if mode is not None and (domain, model) not in held:
            return (f"the latest recorded change of the mode of {_place(domain, model)} set {mode}, but no mode"
                    " is set there")
    return None


def _place(domain, model):
    return f"{shown(domain)}/{shown(model)}" if model else shown(domain)


# ---- writing ----


def baseline_text(label, collection, models, entries, modes, mode_changes, retirements=()):
    """The baseline file of a whole catalogue: its records' descriptions, the entries of every
    version, its modes ((domain, model or "", mode)), mode changes and retirements (a section
    left out when there are none, as files written before retirements read); the same catalogue
    gives the same bytes.

    The models' parameters are readable (see `require_readable`); raises NotCanonical for a
    catalogue the file cannot hold as it is otherwise.
    """
    document = {
        "format": BASELINE_NAME, "version": BASELINE_VERSION, "collection": collection,
        "models": [{**model.content, "fingerprint": model.fingerprint} for model in models],
        "versions": [_version_json(entry) for entry in entries],
        "modes": [{"domain": domain, "model": model, "mode": mode} for domain, model, mode in modes],
        "mode_changes": [asdict(change) for change in mode_changes],
        **({"retirements": [asdict(item) for item in retirements]} if retirements else {}),
    }
    error = baseline_layout_error(document)
    if error is not None:
        place, message = error
        raise NotCanonical(f"{label}: {where(place)}: {message}")
    head = [f"  {line(key)}: {line(document[key])}," for key in ("format", "version", "collection")]
    sections = [
        _section("models", [model_lines(model) for model in models], ","),
        _section("versions", [_version_lines(item) for item in document["versions"]], ","),
        _section("modes", [f"    {line(item)}" for item in document["modes"]], ","),
        _section("mode_changes", [f"    {line(item)}" for item in document["mode_changes"]],
                 "," if retirements else ""),
        *([_section("retirements", [f"    {line(item)}" for item in document["retirements"]], "")]
          if retirements else []),
    ]
    return encodable("{\n" + "\n".join(head + sections) + "\n}\n")


def _section(name, items, end):
    if not items:
        return f'  "{name}": []{end}'
    return f'  "{name}": [\n' + "\n    ,\n".join(items) + f"\n  ]{end}"


def _version_lines(item):
    """A version on lines of its own: one an entry, and its content as a model is written."""
    lines = [f"      {line(key)}: {line(value)}," for key, value in item.items() if key != "content"]
    content = [f"        {line(key)}: {line(value)}," for key, value in item["content"].items()
               if key not in ("fields", "fingerprint")]
    fields = ",\n".join(f"          {canonical_text(field)}" for field in item["content"]["fields"])
    content.append(f'        "fields": [\n{fields}\n        ],' if fields else '        "fields": [],')
    content.append(f'        "fingerprint": {line(item["content"]["fingerprint"])}')
    lines.append('      "content": {\n' + "\n".join(content) + "\n      }")
    return "    {\n" + "\n".join(lines) + "\n    }"


def _version_json(entry):
    version = entry.version
    return {
        "domain": entry.domain, "model": entry.name, "number": version.number, "time": version.time,
        "user": version.origin["user"], "host": version.origin["host"], "message": version.origin["message"],
        "lineage": version.lineage, "waived": list(version.waived), "reason": version.reason,
        "restores": version.restores, "tree_fingerprint": version.tree_fingerprint,
        "held": [[name, *pin] for name, pin in sorted(entry.held.items())],
        **({"tree": [[name, *pin] for name, pin in sorted(entry.tree.items())]} if entry.tree is not None else {}),
        **({"on_data": version.on_data} if version.on_data is not None else {}),
        **({"readers": version.readers} if version.readers is not None else {}),
        "content": {**version.model, "fingerprint": version.fingerprint},
    }
