"""The commands of published history: publish, history, diff, restore and mode.

Each is a thin wrapper over `publish`, `history` and `compatibility`, registered by `cli` beside
the other commands. Exit status: 0 done (or nothing to do), 1 refused or different, 2 bad input.
"""
import functools
import json
from dataclasses import asdict

from . import findings
from .compatibility import MODES
from .history import Store, description, effective_mode, held_at, replay, tree_at, versions
from .publish import Drift, find_drift, publish, restore
from .render import fingerprint_text, print_table
from .rules import compare_models
from .source import CatalogueError, is_target, open_catalogue
from .trees import StoredRecords, document_class, live_tree


def register(command, key, target, catalogue):
    """Adds the commands to the parser through the helpers of `cli._parser`."""
    sub = command("publish", run_publish, "store a live tree if its history's compatibility mode accepts it")
    target(sub)
    catalogue(sub)
    _gated(sub)
    findings.add_format(sub)
    sub = command("history", run_history, "list the published versions of a model")
    key(sub)
    catalogue(sub)
    sub = command("diff", run_diff, "compare two versions of a model: numbers, current, or MODULE:CLASS")
    key(sub)
    sub.add_argument("a", metavar="A", help="a version number, 'current' (the stored records) or MODULE:CLASS")
    sub.add_argument("b", metavar="B", help="the same, compared with A")
    catalogue(sub)
    findings.add_format(sub)
    sub = command("restore", run_restore, "make an old version current again, through the gate")
    key(sub)
    sub.add_argument("number", metavar="N", type=int, help="the version to restore")
    catalogue(sub)
    _gated(sub)
    findings.add_format(sub)
    sub = command("mode", run_mode, "show or set the compatibility mode of a domain or a model")
    sub.add_argument("domain", metavar="DOMAIN", help="data domain")
    sub.add_argument("rest", metavar="[MODEL] [MODE]", nargs="*", help=f"a model, a mode ({', '.join(MODES)})")
    sub.add_argument("--recheck", action="store_true",
                     help="replay the history under the mode and report the versions it would have refused")
    catalogue(sub)


def _gated(sub):
    sub.add_argument("--message", metavar="TEXT", help="recorded with each new version")
    sub.add_argument("--dry-run", action="store_true", help="answer without storing anything")
    sub.add_argument("--allow-breaking", metavar="REASON",
                     help="store a refused change anyway, record REASON, start a new lineage")


def _print_json(value, out):
    json.dump(value, out, indent=2, ensure_ascii=False)
    print(file=out)


def run_publish(args, out):
    form = findings.chosen_format(args)
    catalogue = open_catalogue(args.catalogue, create=True)
    cls = document_class(args.target)
    report = publish(cls, catalogue, args.domain, args.message, args.dry_run, args.allow_breaking)
    return _report(report, catalogue, form, out, "publish", lambda: live_tree(cls, args.domain))


def run_restore(args, out):
    form = findings.chosen_format(args)
    catalogue = open_catalogue(args.catalogue)
    report = restore(catalogue, args.domain, args.model, args.number, args.message, args.dry_run,
                     args.allow_breaking)
    return _report(report, catalogue, form, out, "restore")


def drift(catalogue, domain, root):
    """The models of a stored tree whose records differ from their last published version."""
    store = Store(catalogue)
    heads = store.heads_of([domain])
    stored = StoredRecords(catalogue)
    if not heads or stored.get(domain, root) is None:
        return []
    return find_drift(store, heads, {model.key: model for model in stored.tree(domain, root).models})


def print_drift(found, out, note=""):
    for item in found:
        print(f"drift: the stored records of {item.domain}/{item.name} differ from its version {item.version}"
              f" (changed outside publish){note}", file=out)
        findings.print_findings(findings.of_drift([item]), out)


def _gate_findings(report):
    """What the gate judged: the offences, each marked waived when a reason let it through."""
    waived = {} if report.refused else {"waived": report.reason}
    offences = [finding for model in report.models for finding in findings.of_changes(model.offences, **waived)]
    return findings.of_drift(report.drift) + offences


def _report(report, catalogue, form, out, command, live=None):
    if form == "json":
        _print_json(report.as_json(), out)
        return 1 if report.refused else 0
    if form != "text":
        findings.print_format(form, command, report.domain, report.root, _gate_findings(report), out, live)
        return 1 if report.refused else 0
    print_drift(report.drift, out, "; publishing replaces them")
    would = "would be " if report.dry_run else ""
    where = f"{report.domain}/{report.root} in {catalogue.label}"
    if report.refused:
        print(f"refused: {where}; nothing {'would be ' if report.dry_run else ''}stored", file=out)
        findings.print_findings(findings.of_changes(report.offences), out)
        return 1
    if report.status == "unchanged":
        print(f"nothing to publish: {where} is at its published versions", file=out)
        return 0
    print(f"{would}published: {where}, tree fingerprint {fingerprint_text(report.tree_fingerprint)}", file=out)
    rows = [("model", "version", "lineage", "mode", "compared with", "waived")]
    for item in report.models:
        compared = ", ".join(map(str, item.compared)) or "-"
        rows.append((f"{item.domain}/{item.name}", str(item.number), str(item.lineage), item.mode, compared,
                     ", ".join(item.waived)))
    if report.models:
        print_table(rows, out)
    if report.changes:
        print("changes to the stored records:", file=out)
        findings.print_findings(findings.of_changes(report.changes), out)
    return 0


def run_history(args, out):
    catalogue = open_catalogue(args.catalogue)
    found = versions(catalogue, args.domain, args.model)
    stored = StoredRecords(catalogue).get(args.domain, args.model)
    if not found and stored is None:
        raise CatalogueError(f"no stored model {args.domain}/{args.model} in {catalogue.label}")
    changes = []
    if found and stored is not None and stored.fingerprint != found[-1].fingerprint:
        changes = compare_models(description(found[-1].model), stored)
    if args.json:
        _print_json({"domain": args.domain, "model": args.model, "versions": [asdict(item) for item in found],
                     "drift": [item.as_json() for item in changes]}, out)
        return 0
    rows = [("version", "time", "lineage", "fingerprint", "origin", "restores", "waived", "note")]
    for item in found:
        origin = f"{item.origin['user']}@{item.origin['host']}"
        note = " / ".join(text for text in (item.origin["message"], item.reason) if text)
        rows.append((str(item.number), item.time, str(item.lineage), fingerprint_text(item.fingerprint), origin,
                     "" if item.restores is None else str(item.restores), ", ".join(item.waived), note))
    if found:
        print_table(rows, out, keep={0, 1, 2, 3})
    else:
        print(f"{args.domain}/{args.model} has no published version yet: its first publish makes version 1",
              file=out)
    if changes:
        print_drift([Drift(args.domain, args.model, found[-1].number, changes)], out)
    return 0


def run_diff(args, out):
    form = findings.chosen_format(args)
    catalogue = open_catalogue(args.catalogue)
    old, new = (_side(catalogue, args.domain, args.model, side) for side in (args.a, args.b))
    changes = compare_models(old, new)
    if form == "json":
        _print_json({"domain": args.domain, "model": args.model, "a": args.a, "b": args.b,
                     "changes": [item.as_json() for item in changes]}, out)
    elif form != "text":
        live = next((side for side in (args.b, args.a) if is_target(side)), None)
        findings.print_format(form, "diff", args.domain, args.model, findings.of_changes(changes), out,
                              live and (lambda: live_tree(document_class(live), args.domain)))
    elif changes:
        findings.print_findings(findings.of_changes(changes), out)
    else:
        print(f"no differences: {args.domain}/{args.model} at {args.a} and at {args.b}", file=out)
    return 1 if changes else 0


def _side(catalogue, domain, model, side):
    """The description of one side of a diff."""
    if side.isdigit():
        return description(Store(catalogue).entry(domain, model, int(side)).version.model)
    if side == "current":
        stored = StoredRecords(catalogue).get(domain, model)
        if stored is None:
            raise CatalogueError(f"no stored model {domain}/{model} in {catalogue.label}")
        return stored
    if is_target(side):
        for live in live_tree(document_class(side), domain):
            if live.key == (domain, model):
                return live
        raise CatalogueError(f"{side} does not reach {domain}/{model}")
    raise CatalogueError(f"expected a version number, 'current' or MODULE:CLASS, got {side!r}")


def stored_version(catalogue, domain, model, number):
    """The models of a published version's tree, for `export --stored ... --version N`."""
    return [description(item.version.model) for item in tree_at(catalogue, domain, model, number)]


def run_mode(args, out):
    model, mode = _mode_arguments(args.rest)
    catalogue = open_catalogue(args.catalogue, create=mode is not None and not args.recheck)
    store = Store(catalogue)
    if args.recheck:
        return _recheck(store, args.domain, model, mode, args, out)
    if mode is not None:
        store.set_mode(args.domain, model, mode)
    modes = store.modes_of(args.domain)
    rows = [("domain", "model", "mode", "set on")]
    if model is not None:
        rows.append((args.domain, model, effective_mode(modes, model), _set_on(modes, model)))
    else:
        rows.append((args.domain, "", effective_mode(modes, ""), _set_on(modes, "")))
        rows += [(args.domain, name, found, "model") for name, found in sorted(modes.items()) if name]
    if args.json:
        _print_json({"modes": [dict(zip(("domain", "model", "mode", "set_on"), row)) for row in rows[1:]]}, out)
    else:
        print_table(rows, out)
    return 0


def _mode_arguments(rest):
    if len(rest) > 2:
        raise CatalogueError("mode takes DOMAIN [MODEL] [MODE]")
    if rest and rest[-1] in MODES:
        return (rest[0] if len(rest) == 2 else None), rest[-1]
    if len(rest) == 2:
        raise CatalogueError(f"unknown mode {rest[1]!r}: use one of {', '.join(MODES)}")
    return (rest[0] if rest else None), None


def _set_on(modes, model):
    if model and model in modes:
        return "model"
    return "domain" if "" in modes else "default"


def _recheck(store, domain, model, mode, args, out):
    modes = store.modes_of(domain)
    names = [model] if model is not None else sorted(name for _, name in store.heads_of([domain]))
    refused = []
    for name in names:
        chosen = mode or effective_mode(modes, name)
        held = functools.partial(held_at, store, domain, name)
        for version, offences in replay(versions(store.catalogue, domain, name), chosen, held):
            refused.append((name, chosen, version, offences))
    if args.json:
        _print_json({"domain": domain, "refused": [
            {"model": name, "mode": chosen, "version": version.number, "offences": [o.as_json() for o in offences]}
            for name, chosen, version, offences in refused]}, out)
        return 1 if refused else 0
    if not refused:
        print(f"every version of {domain}{'/' + model if model else ''} passes its mode", file=out)
        return 0
    for name, chosen, version, offences in refused:
        print(f"{domain}/{name} version {version.number} would have been refused under {chosen}:", file=out)
        findings.print_findings(findings.of_changes(offences), out)
    return 1
