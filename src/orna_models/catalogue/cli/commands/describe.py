"""`describe`: a live class and every class its fields reach, as the catalogue would store them."""
from ...model.description import tree_fingerprint
from ...model.live import document_class, live_tree
from .. import options
from ..output import print_json
from ..status_codes import OK
from ..tables import fingerprint_text, print_models
from ..trees import tree_json

NAME = "describe"
SUMMARY = "describe a class and every class its fields reach"
EXAMPLES = ("describe app.models:Order --domain sales",)


def add_arguments(parser):
    options.json_flag(parser)
    options.target(parser)


def run(args, out):
    models = live_tree(document_class(args.target), args.domain)
    if args.json:
        print_json(tree_json(models), out)
    else:
        print_models(models, out)
        print(f"tree fingerprint: {fingerprint_text(tree_fingerprint(models))}", file=out)
    return OK
