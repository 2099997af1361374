"""`site`: a page of every domain and model of a catalogue, for a browser."""
from ...model.live import document_class
from ...operations.site import catalogue_page, write_site
from ...store.open import open_catalogue
from .. import options
from ..output import print_json
from ..status_codes import OK

NAME = "site"
SUMMARY = "write a page of every domain and model of a catalogue, for a browser"
EXAMPLES = ("site --catalogue catalogue.db -o site",)


def add_arguments(parser):
    options.json_flag(parser)
    options.catalogue(parser)
    parser.add_argument("-o", "--output", metavar="DIR", required=True,
                        help="the folder that gets index.html (or a file ending in .html)")
    parser.add_argument("--check", metavar="MODULE:CLASS", help="show a check of this class against the catalogue")
    parser.add_argument("--domain", default="", help="data domain of checked classes that declare none")


def run(args, out):
    catalogue = open_catalogue(args.catalogue)
    checked = document_class(args.check) if args.check else None
    path = write_site(catalogue_page(catalogue, checked, args.domain), args.output)
    if args.json:
        print_json({"catalogue": catalogue.label, "page": path}, out)
    else:
        print(f"wrote {path}", file=out)
    return OK
