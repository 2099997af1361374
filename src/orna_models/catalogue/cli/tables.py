"""Output for people on a terminal: aligned tables that fit it, and lines cut to its width.

Only a terminal is fitted: what a table cuts there is whole in `--json`, so tables are free to
shorten. Output to a pipe or a file is a log that someone reads later or a tool searches, so it
keeps every character.
"""
import shutil

from ..model.texts import one_line, value_text

FINGERPRINT = 12  # characters of a fingerprint shown to people: enough to tell trees apart by eye
NARROWEST = 6  # a column that gives up characters keeps at least these
GAP = "  "


def cell(value):
    """A canonical value for a table cell; an absent one is empty."""
    return "" if value is None else value_text(value)


def fingerprint_text(fingerprint):
    """A fingerprint as people see it: its first characters."""
    return fingerprint[:FINGERPRINT]


def shorten(text, width):
    """`text` in at most `width` characters, a cut marked with `…`."""
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"


def terminal_width(out):
    """Columns of the terminal `out` writes to (COLUMNS when set), or None when it is no terminal."""
    return shutil.get_terminal_size().columns if out.isatty() else None


def print_line(text, out):
    """One line of text for people, cut to the terminal's width."""
    text, width = one_line(text), terminal_width(out)
    print(text if width is None else shorten(text, width), file=out)


def print_table(rows, out, indent="", keep=(), first=()):
    """Rows of texts as aligned columns that fit a terminal; the first row is the header.

    Columns whose index is in `keep` are never cut; those in `first` give up characters before
    the others, and within each group the widest give them up first. The last column is not padded.
    Each cell is shown on one line (`one_line`), whatever stored text it holds.
    """
    rows = [[one_line(text) for text in row] for row in rows]
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    room = terminal_width(out)
    if room is not None:
        widths = _fit(widths, room - len(indent), keep, first)
    for row in rows:
        cells = [shorten(text, width) for text, width in zip(row, widths)]
        padded = [text.ljust(width) for text, width in zip(cells[:-1], widths)]
        print(indent + GAP.join([*padded, cells[-1]]).rstrip(), file=out)


def _fit(widths, room, keep, first):
    """Column widths within `room`, cutting the columns of `first`, then the others not kept."""
    room -= len(GAP) * (len(widths) - 1)
    rest = [i for i in range(len(widths)) if i not in keep and i not in first]
    for group in (first, rest):
        widths = _capped(widths, room, group)
    return widths


def _capped(widths, room, group):
    """`widths` with one cap on the columns of `group`, as high as lets the total fit `room`."""
    def capped(cap):
        return [min(width, cap) if i in group else width for i, width in enumerate(widths)]

    cap = max((widths[i] for i in group), default=0)
    while cap > NARROWEST and sum(capped(cap)) > room:
        cap -= 1
    return capped(cap)


def print_models(models, out):
    """Each model with its settings and a table of its fields."""
    for model in models:
        print_line(f"{model.name}  domain={model.domain}  kind={model.kind}", out)
        print_line(f"  fingerprint: {fingerprint_text(model.fingerprint)}", out)
        print_line(f"  module: {model.module}", out)
        print_line(f"  parent: {model.parent}", out)
        for name, value in model.settings.items():
            print_line(f"  {name}: {value_text(value)}", out)
        rows = [("field", "class", "description", "parameters")]
        for item in model.fields:
            params = value_text(item.params)
            if item.is_list:
                params = f"item {params}  list {value_text(item.list_params)}"
            rows.append((item.name, item.field_class, value_text(item.description), params))
        print_table(rows, out, indent="    ", keep={0})
        for problem in model.problems:
            print(f"  problem: {one_line(problem)}", file=out)
        print(file=out)
