"""`show`: a stored model and every stored model its fields reach."""
from ...model.description import tree_fingerprint
from ...model.texts import one_line
from ...store.open import open_catalogue
from ...store.records import StoredRecords
from .. import options
from ..output import print_json
from ..status_codes import OK
from ..tables import fingerprint_text, print_models
from ..trees import tree_json

NAME = "show"
SUMMARY = "show a stored model and every stored model its fields reach"
EXAMPLES = ("show sales Order --catalogue catalogue.db",)


def add_arguments(parser):
    options.json_flag(parser)
    options.key(parser)
    options.catalogue(parser)


def run(args, out):
    tree = StoredRecords(open_catalogue(args.catalogue)).tree(args.domain, args.model)
    missing = [{"holder": m.holder, "field": m.field, "domain": m.domain, "model": m.name} for m in tree.missing]
    if args.json:
        print_json(tree_json(tree.models, missing=missing), out)
        return OK
    print_models([tree.models[-1], *tree.models[:-1]], out)  # the root first, then what it holds
    for m in tree.missing:
        print(one_line(f"missing: {m.holder}.{m.field} holds {m.domain}/{m.name}, which is not stored"), file=out)
    print(f"tree fingerprint: {fingerprint_text(tree_fingerprint(tree.models))}", file=out)
    return OK
