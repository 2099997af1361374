"""The options several commands share, and the checks of arguments that argparse cannot make alone.

An argument mistake reads one way, as argparse reports its own: one line on stderr,
"error: ... (see python -m orna_models COMMAND --help)", exit status 2. A check raises `Mistake`;
`Parser` runs each command's checks once its arguments are parsed, before anything is opened.
"""
import argparse
import os

from ..errors import CatalogueError
from ..model.ledger import DEFAULT_WINDOW, WINDOW_FORM, live_readers, parse_window
from ..model.live import is_target
from ..operations.project import DEFAULT_CONFIG, load_project
from ..store.address import ENVIRONMENT
from ..store.git_ref import is_git_address
from ..store.open import open_data_store
from .findings import FORMATS
from .status_codes import BAD_INPUT


class Mistake(Exception):
    """Arguments a command does not take together: reported by the parser of that command."""


class Parser(argparse.ArgumentParser):
    """A parser whose mistakes are one line, pointing to the help of the command they were given to."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.commands = {}  # of the top parser: each command's own parser, by name
        self.checks = []  # of a command's parser: functions of its parsed arguments that raise Mistake

    def error(self, message):
        self.exit(BAD_INPUT, f"error: {message} (see {self.prog} --help)\n")

    def parse_args(self, args=None, namespace=None):
        # argparse reports arguments no command takes from the top parser; the help of the
        # command they were given to is the one that says what it takes.
        parsed, extra = self.parse_known_args(args, namespace)
        command = self.commands.get(parsed.command, self)
        if extra:
            command.error(f"unrecognized arguments: {' '.join(extra)}")
        for check in command.checks:
            try:
                check(parsed)
            except Mistake as mistake:
                command.error(str(mistake))
        return parsed


def after_parsing(parser, check):
    """Runs `check(args)` on a command's parsed arguments; it raises Mistake on a bad combination."""
    parser.checks.append(check)


def json_flag(parser):
    """--json, offered only where the command prints something a tool would read."""
    parser.add_argument("--json", action="store_true", help="print JSON for tools")


def catalogue(parser):
    parser.add_argument("--catalogue", metavar="C", help="the catalogue: a file, a postgresql:// address,"
                        f" MODULE:CLASS, or FILE#COLLECTION (default: ${ENVIRONMENT})")


def key(parser):
    """DOMAIN MODEL: a stored model."""
    parser.add_argument("domain", metavar="DOMAIN", help="data domain of the model")
    parser.add_argument("model", metavar="MODEL", help="model name")


def target(parser):
    """MODULE:CLASS and the --domain of its classes."""
    parser.add_argument("target", metavar="MODULE:CLASS", help="the document class")
    parser.add_argument("--domain", default="", help="data domain of classes that declare none")


def targets(parser):
    """The roots of a run over a project (MODULE:CLASS or MODULE, any number), and the configuration
    that names them when none is given."""
    parser.add_argument("targets", metavar="TARGET", nargs="*",
                        help="MODULE:CLASS, or MODULE for every stored document class it and its submodules define"
                             " (default: the domains of [tool.orna_models] in pyproject.toml)")
    parser.add_argument("--domain", default="", help="data domain of classes that declare none")
    config(parser, "TARGET")


def config(parser, named):
    """--config: the file whose [tool.orna_models] names the roots when the command is given no `named`."""
    parser.add_argument("--config", metavar="PATH",
                        help=f"read [tool.orna_models] from PATH (default: pyproject.toml, when no {named} is given)")


def has_config(args):
    """Whether a command given none of its own roots has a configuration to read them from."""
    return args.config is not None or os.path.isfile(DEFAULT_CONFIG)


def over_project(args):
    """Whether a command of `targets` runs over a project: unless it was given one MODULE:CLASS and
    nothing else that names a project (--config, a git: catalogue), it runs as it always has."""
    one = len(args.targets) == 1 and is_target(args.targets[0])
    return not one or args.config is not None or is_git_address(args.catalogue or "")


def project(args):
    """The roots, catalogue and waivers of a run over a project."""
    return load_project(args.targets, args.domain, args.config)


def new(parser, text):
    """--new: what may not exist yet, said by `text`."""
    parser.add_argument("--new", action="store_true", help=text)


def gated(parser):
    """The options of a command that stores through the gate: publish and restore."""
    parser.add_argument("--message", metavar="TEXT", help="recorded with each new version")
    parser.add_argument("--dry-run", action="store_true", help="answer without storing anything")
    parser.add_argument("--allow-breaking", metavar="REASON",
                        help="store a refused change anyway, record REASON, start a new lineage")


def data_options(parser):
    """--data and --sample: try data-dependent changes on the application's stored documents."""
    parser.add_argument("--data", metavar="STORE",
                        help="a store file or server address holding the application's documents: try each"
                             " data-dependent change on them")
    parser.add_argument("--sample", metavar="N", type=positive,
                        help="with --data: read at most N documents a collection (the counts are then lower"
                             " bounds)")
    after_parsing(parser, _sample_needs_data)


def is_number(text):
    """A whole number in ASCII digits: `str.isdigit` also takes digits `int` refuses ("²")."""
    return text.isascii() and text.isdigit()


def positive(text):
    if not is_number(text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return int(text)


def _sample_needs_data(args):
    # Said without the pointer to --help, as it always has been: scripts and tests match the line whole.
    if args.sample is not None and args.data is None:
        raise CatalogueError("--sample goes with --data")


def data_store(args):
    """(label, engine) of --data, or None."""
    return None if args.data is None else open_data_store(args.data)


def readers(parser):
    """--readers live[:WINDOW]: the forward direction judged against the versions live readers use."""
    parser.add_argument("--readers", metavar="live[:WINDOW]", type=_checked(live_readers),
                        help="judge the forward direction only against the versions the ledger has a live use"
                             f" of within WINDOW ({WINDOW_FORM}; default {DEFAULT_WINDOW}), and the latest")


def window(parser, text):
    """--window WINDOW: how recent a use must be to be live."""
    parser.add_argument("--window", type=_checked(parse_window, keep=True), default=DEFAULT_WINDOW, metavar="WINDOW",
                        help=f"{text}: {WINDOW_FORM} (default {DEFAULT_WINDOW})")


def _checked(parse, keep=False):
    """An argparse type of `parse`, whose ValueError is argparse's mistake; the text itself with `keep`."""
    def checked(text):
        try:
            found = parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        return text if keep else found
    return checked


def format_option(parser):
    """`--format` on a command that prints findings (`--json` stays, meaning `--format json`)."""
    parser.add_argument("--format", choices=FORMATS, default=None,
                        help="text (default), json, github (workflow commands), junit (an XML report) or"
                             " markdown (a summary table)")
    parser.set_defaults(prints_findings=True)  # its errors, too, are printed in the form asked for
    after_parsing(parser, _one_format)


def _one_format(args):
    # Said without the pointer to --help, as it always has been: scripts and tests match the line whole.
    if args.json and args.format not in (None, "json"):
        raise CatalogueError(f"--json and --format {args.format} ask for two formats: give one")


def chosen_format(args):
    """text, json, github, junit or markdown: what --json or --format asks for."""
    return "json" if args.json else args.format or "text"


def error_format(args):
    """The form an error of the command is printed in besides its line on stderr: the form of its
    findings, for a command that prints findings (None before its arguments are parsed)."""
    return chosen_format(args) if getattr(args, "prints_findings", False) else None
