"""The review of a working copy's baseline file against the one stored at a git ref.

With `--catalogue git:REF:PATH` a pull request is judged against the file as the ref stores it;
the pull request's own copy of PATH is never used. It may still change that copy, and a reviewer
should know when it does more than a publish of its code would: each entry of the working copy
must be the ref's, or what a publish of this tree into a copy of the ref's catalogue stores
(the versions it adds may differ in their time, user, host and message). Every other difference
is one finding to review, naming the section of the file and the entry. An unreadable working
copy is one finding quoting why; none of it is ever an error of the command: the file is the
pull request's, reported, not trusted.
"""
import json
import os

from ..errors import CatalogueError
from ..gate.registry import BY_ID
from ..formats.json_text import read_json
from ..model.schema import BASELINE_NESTING_LIMIT, check_baseline_layout
from ..model.texts import shown
from ..store.baseline_engine import open_baseline
from ..store.git_ref import SIZE_LIMIT, in_checkout, is_git_address, parse_git_address, read_blob, working_copy
from .backup import baseline_text

BASELINE_EDITED = "BASELINE_EDITED"  # the rule of each difference (see the registry)
BASELINE_IN_CHECKOUT = "BASELINE_IN_CHECKOUT"  # the rule of a configured baseline the pull request holds
# What differs between two publishes of one tree: who made a version, when, and what they said.
_VOLATILE = ("time", "user", "host", "message")


def review_baseline(spec, publish_into):
    """The findings of the working copy's file of a `git:REF:PATH` catalogue; none for another
    address, a file the working copy does not have, or one equal to the ref's.

    `publish_into(catalogue)` publishes the run's tree into a writable copy of the ref's catalogue.
    """
    if not isinstance(spec, str) or not is_git_address(spec):
        return []
    _, path = parse_git_address(spec)
    working = working_copy(spec)
    if not os.path.isfile(working):
        return []
    with open(working, "rb") as file:
        data = file.read(SIZE_LIMIT + 1)
    _, stored = read_blob(spec)
    if data == stored:
        return []
    try:
        mine = read_json(path, BASELINE_NESTING_LIMIT, data)
        check_baseline_layout(mine, path)
    except CatalogueError as error:
        return [_finding("", path, f"{path} is not read as a baseline: {error}")]
    scratch = open_baseline(f"a copy of {spec}", None, stored, writable=True)
    publish_into(scratch)
    expected = json.loads(baseline_text(scratch))
    return list(_differences(path, spec, mine, json.loads(stored), expected))


def review_configured(config, spec):
    """The finding of a configuration whose catalogue `spec` is a file of the checkout (none for
    a git: address, a server, a file git does not track): judged against it, a pull request
    could approve its own break by rewriting it, or by naming a file of its own."""
    if config is None or not isinstance(spec, str) or is_git_address(spec):
        return []
    path = spec if os.path.isfile(spec) else spec.rpartition("#")[0]
    if not path or not os.path.isfile(path) or not in_checkout(path):
        return []
    return [{"level": BY_ID[BASELINE_IN_CHECKOUT].level, "rule": BASELINE_IN_CHECKOUT, "model": config.path,
             "field": None, "file": config.path,
             "message": f"{config.key('catalogue')} is {shown(spec)}, a file of this checkout: a pull request"
                        " can rewrite it, so the gate proves nothing against it; give git:REF:PATH, as"
                        f" git:origin/main:{shown(path)}"}]


def _differences(path, spec, mine, ref, expected):
    for key in ("format", "version", "collection"):
        if mine[key] != ref[key]:
            yield _finding("", path, f"{path}: {json.dumps(key)} is {shown(str(mine[key]))}, not"
                               f" {shown(str(ref[key]))} as in {spec}")
    for section, key_of, what in _SECTIONS:
        at = f"{path}, {json.dumps(section)}"
        theirs, published = _by_key(ref[section], key_of), _by_key(expected[section], key_of)
        ours = _by_key(mine[section], key_of)
        for key, item in ours.items():
            if item == theirs.get(key) or (key not in theirs and _same_new(item, published.get(key))):
                continue
            if key in published and item == published[key]:
                continue
            told = "is not" if key not in theirs else "differs from the ref's entry and is not"
            yield _finding(_model(key), path, f"{at}: {what(item)} {told} what a publish of this tree adds to {spec}")
        for key, item in theirs.items():
            if key not in ours:
                yield _finding(_model(key), path, f"{at}: {what(item)} of {spec} is gone")
    if mine["mode_changes"] not in (ref["mode_changes"], expected["mode_changes"]):
        yield _finding("", path, f"{path}, \"mode_changes\": the recorded changes of the modes differ from {spec}'s")


def _by_key(items, key_of):
    return {key_of(item): item for item in items}


def _same_new(item, published):
    """A version the publish adds, made by someone else at another time."""
    if published is None:
        return False
    strip = lambda entry: {key: value for key, value in entry.items() if key not in _VOLATILE}  # noqa: E731
    return strip(item) == strip(published)


def _model(key):
    return key[1] or key[0]


def _version_text(item):
    waived = f", waived {', '.join(item['waived'])}" if item["waived"] else ""
    reason = f", reason {json.dumps(item['reason'], ensure_ascii=False)}" if item["reason"] is not None else ""
    return (f"version {item['number']} of {shown(item['domain'])}/{shown(item['model'])}"
            f" (lineage {item['lineage']}{waived}{reason})")


def _mode_text(item):
    where = shown(item["domain"]) + (f"/{shown(item['model'])}" if item["model"] else "")
    return f"the mode {shown(item['mode'])} of {where}"


_SECTIONS = (
    ("models", lambda item: (item["domain"], item["name"]),
     lambda item: f"the record of {shown(item['domain'])}/{shown(item['name'])}"),
    ("versions", lambda item: (item["domain"], item["model"], item["number"]), _version_text),
    ("modes", lambda item: (item["domain"], item["model"]), _mode_text),
)


def _finding(model, path, message):
    """A finding of the file at `path` (relative to the repository's top), about `model`'s entry."""
    return {"level": BY_ID[BASELINE_EDITED].level, "rule": BASELINE_EDITED, "model": model, "field": None, "message": message,
            "file": path}
