"""`python -m orna_models COMMAND`: look into a catalogue, compare it with the code.

Every command is a thin wrapper over a function of the package, so the command line and the
Python API cannot drift apart. Output is an aligned table for people (whole lines in a log) and
JSON with `--json`; the commands that judge a tree also print GitHub workflow commands and JUnit.
Bad input is one line on stderr and exit status 2.
"""
import argparse
import os
import sys

from ..errors import CatalogueError
from ..model.texts import one_line
from ..store.access import reading
from ..store.address import ENVIRONMENT, redact
from .commands import COMMANDS
from .options import Parser, error_format
from .output import emit_error
from .status_codes import BAD_INPUT, OK

CATALOGUE_NOTE = f"""\
A catalogue C is a catalogue file, a postgresql:// address, or MODULE:CLASS, a subclass of
DataModel in your code bound to your engine; FILE#COLLECTION names one of several catalogues in a
store. Without --catalogue, ${ENVIRONMENT} names it.
"""

EPILOG = f"""\
examples:
  python -m orna_models publish app.models:Order --catalogue catalogue.db --domain sales --new
  python -m orna_models publish app.models:Order --catalogue catalogue.db --domain sales
  python -m orna_models show sales Order --catalogue catalogue.db
  python -m orna_models history sales Order --catalogue catalogue.db
  python -m orna_models COMMAND --help     (each command's own examples)

{CATALOGUE_NOTE}publish is the gate before a deployment: it exits 0 when the tree may be deployed (and stores
it), 1 when its compatibility mode refuses it, and 2 on bad input; publish --dry-run asks the same
and stores nothing. check compares with the stored records only: it exits 0 when the catalogue is
in sync, 1 when it is stale (--fail-on review: only on changes to review or breaking; --fail-on
breaking: only on changes that break stored documents by their rule's level), and 2 on bad input.
"""


def main(argv=None, out=sys.stdout, err=sys.stderr):
    args = None
    try:
        args = parser().parse_args(argv)
        with reading():  # one state of each store for all of the command's reads
            return args.run(args, out)
    except CatalogueError as error:
        message = redact(str(error))
        if args is not None:
            emit_error(error_format(args), args.command, message, out, error.file, error.line)
        print(f"error: {one_line(message)}", file=err)
        return BAD_INPUT
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and let nothing flush into the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OK


def parser():
    """The parser of every command, each from its module in `commands`."""
    top = Parser(prog="python -m orna_models",
                 description="Look into a model catalogue and compare it with the code.",
                 epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    top.commands = commands.choices
    for command in COMMANDS:
        sub = commands.add_parser(command.NAME, help=command.SUMMARY, description=command.SUMMARY,
                                  epilog=_epilog(command.EXAMPLES),
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        command.add_arguments(sub)
        sub.set_defaults(run=command.run)
    return top


def _epilog(examples):
    lines = "".join(f"  python -m orna_models {line}\n" for line in examples)
    return f"examples:\n{lines}\n{CATALOGUE_NOTE}"
