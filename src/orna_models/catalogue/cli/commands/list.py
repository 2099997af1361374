"""`list`: every stored model of a catalogue, one row each."""
from ...errors import CatalogueError
from ...model.texts import plural
from ...store.open import open_catalogue
from ...store.records import StoredRecords
from .. import options
from ..output import print_json
from ..status_codes import OK
from ..tables import fingerprint_text, print_table

NAME = "list"
SUMMARY = "list every stored model"
EXAMPLES = ("list --catalogue catalogue.db --domain sales",)


def add_arguments(parser):
    options.json_flag(parser)
    options.catalogue(parser)
    parser.add_argument("--domain", help="only the models of this domain")


def run(args, out):
    source = open_catalogue(args.catalogue)
    try:
        models = StoredRecords(source).all(args.domain)
    except NotImplementedError:
        raise CatalogueError(f"the engine of {source.label} cannot list its records") from None
    rows = [{"domain": m.domain, "name": m.name, "kind": m.kind, "fields": len(m.fields),
             "fingerprint": m.fingerprint, **({"problems": m.problems} if m.problems else {})} for m in models]
    if args.json:
        print_json({"catalogue": source.label, "collection": source.collection, "models": rows}, out)
        return OK
    table = [("domain", "model", "kind", "fields", "fingerprint")]
    table += [(r["domain"], r["name"], r["kind"], str(r["fields"]),
               fingerprint_text(r["fingerprint"]) + _unreadable(r)) for r in rows]
    print_table(table, out, keep={1, 2, 3, 4})
    print(f"{plural(len(rows), 'model')} in the collection {source.collection}", file=out)
    return OK


def _unreadable(row):
    """The mark after the fingerprint of a listed model whose stored parameters cannot be read."""
    return f"  unreadable: {row['problems'][0]}" if "problems" in row else ""
