"""`mode`: the compatibility mode of a domain or a model, shown, set, unset or rechecked against its history."""

from ...errors import CatalogueError, store_failure
from ...model.modes import MODES, effective_mode
from ...model.texts import one_line
from ...store.history import Store, held_versions, replay
from ...store.open import open_catalogue
from ...store.records import StoredRecords, require_domain
from .. import findings, options
from ..options import Mistake
from ..output import print_json
from ..status_codes import FINDINGS, OK
from ..tables import print_table

NAME = "mode"
SUMMARY = "show or set the compatibility mode of a domain or a model"
EXAMPLES = ("mode sales --catalogue catalogue.db",
            'mode sales full-transitive --catalogue catalogue.db --message "clients read old orders"',
            "mode sales Order --unset --catalogue catalogue.db",
            "mode sales Order full --recheck --catalogue catalogue.db")


def add_arguments(parser):
    options.json_flag(parser)
    parser.add_argument("domain", metavar="DOMAIN", help="data domain")
    parser.add_argument("rest", metavar="[MODEL] [MODE]", nargs="*", help=f"a model, a mode ({', '.join(MODES)})")
    parser.add_argument("--unset", action="store_true",
                        help="remove the mode set on the model (or the domain): the domain's or the default holds")
    parser.add_argument("--message", metavar="TEXT", help="why: recorded with the change of the mode")
    parser.add_argument("--recheck", action="store_true",
                        help="replay the history under the mode and report the versions it would have refused")
    options.catalogue(parser)
    options.after_parsing(parser, _model_and_mode)


def _model_and_mode(args):
    """Splits [MODEL] [MODE] into `args.model` and `args.mode` (each None when not given), and checks
    that the options go with them."""
    rest = args.rest
    if len(rest) > 2:
        raise Mistake("mode takes DOMAIN [MODEL] [MODE]")
    if rest and rest[-1] in MODES:
        args.model, args.mode = (rest[0] if len(rest) == 2 else None), rest[-1]
    elif len(rest) == 2:
        raise Mistake(f"unknown mode {rest[1]!r}: use one of {', '.join(MODES)}")
    else:
        args.model, args.mode = (rest[0] if rest else None), None
    if args.unset and (args.mode is not None or args.recheck):
        raise Mistake("--unset takes no MODE and no --recheck")
    if args.message is not None and (args.recheck or (args.mode is None and not args.unset)):
        raise Mistake("--message goes with a change of the mode: a MODE or --unset")


def run(args, out):
    store = Store(open_catalogue(args.catalogue))
    _require_names(store, args.domain, args.model)
    if args.recheck:
        return _recheck(store, args.domain, args.model, args.mode, args.json, out)
    if args.mode is not None or args.unset:
        _set_mode(store, args.domain, args.model, args.mode, args.message)
    _print_modes(store.modes_of(args.domain), args.domain, args.model, args.json, out)
    return OK


def _require_names(store, domain, model):
    """A mode is for a domain and a model the catalogue holds: a typo would set one nothing reads."""
    catalogue = store.catalogue
    heads = store.heads_of([domain])
    store.check_histories([] if model is None else [(domain, model)], heads)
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


def _print_modes(modes, domain, model, as_json, out):
    rows = [("domain", "model", "mode", "set on")]
    if model is not None:
        rows.append((domain, model, effective_mode(modes, model), _set_on(modes, model)))
    else:
        rows.append((domain, "", effective_mode(modes, ""), _set_on(modes, "")))
        rows += [(domain, name, found, "model") for name, found in sorted(modes.items()) if name]
    if as_json:
        print_json({"modes": [dict(zip(("domain", "model", "mode", "set_on"), row)) for row in rows[1:]]}, out)
    else:
        print_table(rows, out)


def _set_on(modes, model):
    if model and model in modes:
        return "model"
    return "domain" if "" in modes else "default"


def _recheck(store, domain, model, mode, as_json, out):
    modes = store.modes_of(domain)
    names = [model] if model is not None else sorted(name for _, name in store.heads_of([domain]))
    refused = []
    held = held_versions(store)  # the classes the versions held, each read once for every model
    for name in names:
        chosen = mode or effective_mode(modes, name)
        for version, offences in replay(store.entries(domain, name), chosen, held):
            refused.append((name, chosen, version, offences))
    if as_json:
        print_json({"domain": domain, "refused": [
            {"model": name, "mode": chosen, "version": version.number, "offences": [o.as_json() for o in offences]}
            for name, chosen, version, offences in refused]}, out)
        return FINDINGS if refused else OK
    if not refused:
        print(f"every version of {domain}{'/' + model if model else ''} passes its mode", file=out)
        return OK
    for name, chosen, version, offences in refused:
        print(one_line(f"{domain}/{name} version {version.number} would have been refused under {chosen}:"), file=out)
        findings.print_findings(findings.of_changes(offences), out)
    return FINDINGS
