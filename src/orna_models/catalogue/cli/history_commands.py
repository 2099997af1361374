"""The commands of published history: publish, history, diff, restore and mode.

Each is a thin wrapper over `operations.publish`, `store.history` and `model.modes`, registered by
`main` beside the other commands. Exit status: 0 done (or nothing to do), 1 refused or different, 2 bad input.
"""
import argparse
import functools
from dataclasses import asdict

from ..errors import CatalogueError, store_failure
from ..gate.compare import compare_models, compare_trees
from ..gate.stored_data import check_stored_data, tree_classes
from ..model.description import description
from ..model.live import document_class, dump_order, is_target, live_tree
from ..model.modes import MODES, effective_mode
from ..operations.drift import Drift
from ..operations.publish import publish, restore
from ..operations.rebuild import rebuild_version
from ..store.access import read
from ..store.history import Store, held_at, replay, tree_at, versions
from ..store.open import catalogue_for, open_catalogue, open_data_store
from ..store.records import StoredRecords, require_domain
from . import findings
from .output import print_json
from .tables import fingerprint_text, print_table


def register(command, key, target, catalogue):
    """Adds the commands to the parser through the helpers of `main._parser`."""
    sub = command("publish", run_publish, "store a live tree if its history's compatibility mode accepts it",
                  examples=("publish app.models:Order --catalogue catalogue.db --domain sales --new",
                            'publish app.models:Order --catalogue catalogue.db --domain sales --message "release 12"',
                            "publish app.models:Order --catalogue catalogue.db --domain sales --dry-run --json",
                            "publish app.models:Order --catalogue catalogue.db --domain sales --data orders.db"))
    target(sub)
    catalogue(sub)
    _gated(sub)
    new(sub, "the catalogue file or the domain may not exist yet: a first publish")
    data_options(sub)
    findings.add_format(sub)
    sub = command("history", run_history, "list the published versions of a model and the changes of its mode",
                  examples=("history sales Order --catalogue catalogue.db",
                            "history sales Order --catalogue catalogue.db --newest-first"))
    key(sub)
    catalogue(sub)
    sub.add_argument("--newest-first", action="store_true", help="list the latest version first")
    sub = command("diff", run_diff, "compare two versions of a model's tree: numbers, current, or MODULE:CLASS",
                  examples=("diff sales Order 1 2 --catalogue catalogue.db",
                            "diff sales Order 3 current --catalogue catalogue.db",
                            "diff sales Order current app.models:Order --catalogue catalogue.db"))
    key(sub)
    sub.add_argument("a", metavar="A", help="a version number, 'current' (the stored records) or MODULE:CLASS")
    sub.add_argument("b", metavar="B", help="the same, compared with A")
    catalogue(sub)
    data_options(sub)
    findings.add_format(sub)
    sub = command("restore", run_restore, "make an old version current again, through the gate",
                  examples=("restore sales Order 1 --catalogue catalogue.db --dry-run",
                            'restore sales Order 1 --catalogue catalogue.db --allow-breaking "roll back release 12"'))
    key(sub)
    sub.add_argument("number", metavar="N", type=int, help="the version to restore")
    catalogue(sub)
    _gated(sub)
    findings.add_format(sub)
    sub = command("mode", run_mode, "show or set the compatibility mode of a domain or a model",
                  examples=("mode sales --catalogue catalogue.db",
                            'mode sales full-transitive --catalogue catalogue.db --message "clients read old orders"',
                            "mode sales Order --unset --catalogue catalogue.db",
                            "mode sales Order full --recheck --catalogue catalogue.db"))
    sub.add_argument("domain", metavar="DOMAIN", help="data domain")
    sub.add_argument("rest", metavar="[MODEL] [MODE]", nargs="*", help=f"a model, a mode ({', '.join(MODES)})")
    sub.add_argument("--unset", action="store_true",
                     help="remove the mode set on the model (or the domain): the domain's or the default holds")
    sub.add_argument("--message", metavar="TEXT", help="why: recorded with the change of the mode")
    sub.add_argument("--recheck", action="store_true",
                     help="replay the history under the mode and report the versions it would have refused")
    catalogue(sub)


def new(sub, text):
    sub.add_argument("--new", action="store_true", help=text)


def data_options(sub):
    """--data and --sample: try data-dependent changes on the application's stored documents."""
    sub.add_argument("--data", metavar="STORE",
                     help="a store file or server address holding the application's documents: try each"
                          " data-dependent change on them")
    sub.add_argument("--sample", metavar="N", type=_positive,
                     help="with --data: read at most N documents a collection (the counts are then lower bounds)")


def _positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return int(text)


def data_store(args):
    """(label, engine) of --data, or None."""
    if args.sample is not None and args.data is None:
        raise CatalogueError("--sample goes with --data")
    return None if args.data is None else open_data_store(args.data)


def _gated(sub):
    sub.add_argument("--message", metavar="TEXT", help="recorded with each new version")
    sub.add_argument("--dry-run", action="store_true", help="answer without storing anything")
    sub.add_argument("--allow-breaking", metavar="REASON",
                     help="store a refused change anyway, record REASON, start a new lineage")


def run_publish(args, out):
    form = findings.chosen_format(args)
    catalogue = catalogue_for(args.catalogue, args.new)
    cls = document_class(args.targets[0])
    report = publish(cls, catalogue, args.domain, args.message, args.dry_run, args.allow_breaking, new=args.new,
                     data=data_store(args), sample=args.sample)
    return print_report(report, catalogue, form, out, "publish", lambda: live_tree(cls, args.domain))


def run_restore(args, out):
    form = findings.chosen_format(args)
    catalogue = catalogue_for(args.catalogue, False)
    report = restore(catalogue, args.domain, args.model, args.number, args.message, args.dry_run,
                     args.allow_breaking)
    return print_report(report, catalogue, form, out, "restore")


def print_drift(found, out, note=""):
    for item in found:
        print(f"drift: the stored records of {item.domain}/{item.name} differ from its version {item.version}"
              f" (changed outside publish){note}", file=out)
        findings.print_findings(findings.of_drift([item]), out)


def gate_findings(report):
    """What the gate judged: the offences, each marked waived when a reason let it through."""
    # A declared waiver's reason is its offence's own; --allow-breaking's covers the rest.
    waived = {} if report.refused or report.reason is None else {"waived": report.reason}
    offences = [{**waived, **finding} for finding in _offence_findings(report)]
    accepted = [finding for model in report.models for finding in model.as_json()["accepted_on_data"]]
    return findings.of_drift(report.drift) + offences + accepted


def _offence_findings(report):
    """The offences of a report as findings, with what the stored documents said of each."""
    return [finding for model in report.models for finding in model.as_json()["offences"]]


def print_report(report, catalogue, form, out, command, live=None):
    """What a publish, a restore or an import through the gate found; its exit status."""
    if form == "json":
        print_json(report.as_json(), out)
        return 1 if report.refused else 0
    if form != "text":
        findings.print_format(form, command, report.domain, report.root, gate_findings(report), out, live)
        return 1 if report.refused else 0
    print_drift(report.drift, out, "; publishing replaces them")
    would = "would be " if report.dry_run else ""
    where = f"{report.domain}/{report.root} in {catalogue.label}"
    if report.refused:
        print(f"refused: {where}; nothing {would}stored", file=out)
        findings.print_findings(_offence_findings(report), out)
        if report.restores is not None:
            print(f"to restore version {report.restores} anyway: give --allow-breaking REASON", file=out)
        return 1
    if report.unused_reason is not None:
        print("note: nothing breaks, so --allow-breaking was not used and its reason is not stored", file=out)
    if report.status == "unchanged":
        print(f"nothing to {'restore' if report.restores is not None else 'publish'}: {where} is at its"
              " published versions", file=out)
        return 0
    if report.restores is not None:
        made = ", ".join(f"version {item.number}" for item in report.models) or "no new version"
        print(f"{would}restored {report.domain}/{report.root} version {report.restores} as {made}"
              f" in {catalogue.label}", file=out)
    else:
        through = f" (imported from {report.imported})" if report.imported is not None else ""
        print(f"{would}published: {where}{through}, tree fingerprint {fingerprint_text(report.tree_fingerprint)}",
              file=out)
    rows = [("model", "version", "lineage", "mode", "compared with", "waived")]
    for item in report.models:
        compared = ", ".join(map(str, item.compared)) or "-"
        rows.append((f"{item.domain}/{item.name}", str(item.number), str(item.lineage), item.mode, compared,
                     ", ".join(item.waived)))
    if report.models:
        print_table(rows, out)
    for finding in _offence_findings(report):
        if finding.get("waived") is not None:  # a declared waiver: its offence and reason
            print(f"waived: {findings.line(finding)}", file=out)
    for item in report.models:
        for offence in item.as_json()["accepted_on_data"]:
            print(f"accepted on stored data: {findings.line(offence)}", file=out)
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
    store = Store(catalogue)
    mode_changes = [item for item in store.mode_changes_of(args.domain) if item.model in ("", args.model)]
    mode = effective_mode(store.modes_of(args.domain), args.model)
    changes = []
    if found and stored is not None and stored.fingerprint != found[-1].fingerprint:
        changes = compare_models(description(found[-1].model), stored)
    if args.newest_first:
        found, mode_changes = found[::-1], mode_changes[::-1]
    if args.json:
        print_json({"domain": args.domain, "model": args.model, "mode": mode,
                     "current": max((item.number for item in found), default=None),
                     "versions": [asdict(item) for item in found],
                     "mode_changes": [asdict(item) for item in mode_changes],
                     "drift": [item.as_json() for item in changes]}, out)
        return 0
    if found:
        print(f"{args.domain}/{args.model}: current version {max(item.number for item in found)}, mode {mode}",
              file=out)
        rows = [("version", "time", "lineage", "fingerprint", "origin", "restores", "waived", "note")]
        for item in found:
            origin = f"{item.origin['user']}@{item.origin['host']}"
            on_data = item.on_data and (f"accepted on data: {', '.join(item.on_data['rules'])}, none of"
                                        f" {item.on_data['documents']:,} documents in {item.on_data['store']} broke")
            note = " / ".join(text for text in (item.origin["message"], item.reason, on_data) if text)
            rows.append((str(item.number), item.time, str(item.lineage), fingerprint_text(item.fingerprint), origin,
                         "" if item.restores is None else str(item.restores), ", ".join(item.waived), note))
        print_table(rows, out, keep={0, 1, 2, 3})
    else:
        print(f"{args.domain}/{args.model} has no published version yet: its first publish makes version 1",
              file=out)
    if mode_changes:
        print("changes of the mode:", file=out)
        rows = [("time", "set on", "mode", "was", "origin", "message")]
        for item in mode_changes:
            rows.append((item.time, "model" if item.model else "domain", item.mode or "(unset)",
                         item.previous or "(unset)", f"{item.user}@{item.host}", item.message or ""))
        print_table(rows, out, keep={0, 1, 2, 3})
    if changes:
        print_drift([Drift(args.domain, args.model, max(item.number for item in found), changes)], out)
    return 0


def run_diff(args, out):
    form = findings.chosen_format(args)
    catalogue = open_catalogue(args.catalogue)
    old, new = (_side(catalogue, args.domain, args.model, side) for side in (args.a, args.b))
    # The classes a model holds are part of what it reads and writes: the trees are compared whole.
    changes = compare_trees(new, {model.key: model for model in old}, old)
    data = data_store(args)
    found = {} if data is None else read(data[0], check_stored_data,
                                         _side_class(catalogue, args.domain, args.model, args.b), changes, data[1],
                                         args.sample)
    shown = findings.of_changes(changes, data=found)
    if form == "json":
        print_json({"domain": args.domain, "model": args.model, "a": args.a, "b": args.b, "changes": shown}, out)
    elif form != "text":
        live = next((side for side in (args.b, args.a) if is_target(side)), None)
        findings.print_format(form, "diff", args.domain, args.model, shown, out,
                              live and (lambda: live_tree(document_class(live), args.domain)))
    elif changes:
        findings.print_findings(shown, out)
    else:
        print(f"no differences: {args.domain}/{args.model} at {args.a} and at {args.b}", file=out)
    return 1 if changes else 0


def _side(catalogue, domain, model, side):
    """The tree of one side of a diff, in dump order."""
    if side.isdigit():
        return [description(item.version.model) for item in tree_at(catalogue, domain, model, int(side))]
    if side == "current":
        return StoredRecords(catalogue).tree(domain, model).models
    if is_target(side):
        live = live_tree(document_class(side), domain)
        for index, item in enumerate(live):
            if item.key == (domain, model):
                return _subtree(live, index)
        raise CatalogueError(f"{side} does not reach {domain}/{model}")
    raise CatalogueError(f"expected a version number, 'current' or MODULE:CLASS, got {side!r}")


def _side_class(catalogue, domain, model, side):
    """The class of the side B of a diff, whose documents --data tries the changes on."""
    if side.isdigit():
        return rebuild_version(catalogue, domain, model, int(side))
    if side == "current":
        found = catalogue.record_class.get_class(domain, model, "", True)
    else:
        found = tree_classes(document_class(side)).get(model)
    if found is None:
        raise CatalogueError(f"{side} gives no class {domain}/{model} to try on stored documents")
    return found


def _subtree(models, index):
    """The models of a live tree that its model at `index` reaches, in dump order."""
    by_name = {item.name: item for item in models}
    return dump_order(models[index], lambda item: item.fields,
                      lambda holder, item: by_name.get(item.held_class()))


def stored_version(catalogue, domain, model, number):
    """The models of a published version's tree, for `export --stored ... --version N`."""
    return [description(item.version.model) for item in tree_at(catalogue, domain, model, number)]


def run_mode(args, out):
    model, mode = _mode_arguments(args.rest)
    if args.unset and (mode is not None or args.recheck):
        raise CatalogueError("--unset takes no MODE and no --recheck")
    if args.message is not None and (args.recheck or (mode is None and not args.unset)):
        raise CatalogueError("--message goes with a change of the mode: a MODE or --unset")
    catalogue = open_catalogue(args.catalogue)
    store = Store(catalogue)
    _require_names(store, args.domain, model)
    if args.recheck:
        return _recheck(store, args.domain, model, mode, args, out)
    if mode is not None or args.unset:
        _set_mode(store, args.domain, model, mode, args.message)
    modes = store.modes_of(args.domain)
    rows = [("domain", "model", "mode", "set on")]
    if model is not None:
        rows.append((args.domain, model, effective_mode(modes, model), _set_on(modes, model)))
    else:
        rows.append((args.domain, "", effective_mode(modes, ""), _set_on(modes, "")))
        rows += [(args.domain, name, found, "model") for name, found in sorted(modes.items()) if name]
    if args.json:
        print_json({"modes": [dict(zip(("domain", "model", "mode", "set_on"), row)) for row in rows[1:]]}, out)
    else:
        print_table(rows, out)
    return 0


def _require_names(store, domain, model):
    """A mode is for a domain and a model the catalogue holds: a typo would set one nothing reads."""
    catalogue = store.catalogue
    heads = store.heads_of([domain])
    require_domain(catalogue, domain, False, bool(heads) or (
        model is not None and StoredRecords(catalogue).get(domain, model) is not None),
        "a mode is set on a domain that holds models")
    if model is not None and (domain, model) not in heads and StoredRecords(catalogue).get(domain, model) is None:
        names = sorted({name for _, name in heads})
        raise CatalogueError(f"{catalogue.label} has no model {domain}/{model}"
                             f"{' (its models with history: ' + ', '.join(names) + ')' if names else ''}")


def _set_mode(store, domain, model, mode, message):
    with store_failure(f"set the mode of {domain}{'/' + model if model else ''} in {store.catalogue.label}"):
        with store.transaction():
            store.set_mode(domain, model, mode, message)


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
        print_json({"domain": domain, "refused": [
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
