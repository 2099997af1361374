"""Diagrams of a tree: Graphviz DOT, a Mermaid class diagram, and SVG drawn by Graphviz's `dot`.

One node per model (its name, its kind, and its fields with their classes) and one edge per field
that holds another model, labelled with the field's name; the held end of a list's edge is
marked "*". A model a stored tree lacks is drawn as a node of kind "missing". Models and fields
appear in the order of the tree, so the same tree always gives the same text.
"""
import re
import shutil
import subprocess
from dataclasses import dataclass

from ..errors import CatalogueError
from ..model.description import require_readable

LIST_MARK = "*"
INSTALL_HINT = "install Graphviz (apt-get install graphviz, or see https://graphviz.org/download/)"

# Mermaid takes plain names as class identifiers; any other character becomes "_".
_MERMAID_UNSAFE = re.compile(r"[^A-Za-z0-9_]")
# Member and edge texts keep letters, digits and a few marks; Mermaid gives the rest meaning.
_MERMAID_TEXT_UNSAFE = re.compile(r"[^\w.\-]")
# Characters a DOT record label gives meaning to; a backslash makes them plain.
_RECORD_SPECIAL = re.compile(r'([\\{}|<>"])')


@dataclass(frozen=True)
class Edge:
    holder: str
    field: str
    held: str
    is_list: bool


def edges(models):
    """One edge per field that holds a model, in the order of the tree."""
    return [Edge(model.name, item.name, item.held_class(), item.is_list)
            for model in models for item in model.fields if item.held_class() is not None]


def missing_models(models):
    """Names of held models that are not in the tree, in the order their edges come."""
    names = {model.name for model in models}
    return list(dict.fromkeys(edge.held for edge in edges(models) if edge.held not in names))


def field_classes(item):
    """The class names of a field: its own, then a list field's item class when it is known."""
    names = [_class_name(item.field_class)]
    entry = item.item_field()
    if entry is not None:
        names.append(_class_name(entry.field_class))
    return names


def _class_name(dotted):
    return dotted.rpartition(".")[2]


def to_dot(models):
    """The tree as a Graphviz digraph: record nodes, edges from the holding model to the held one."""
    require_readable(models)
    lines = [
        f"digraph {_dot_id(models[-1].key_text)} {{",
        '  node [shape=record, fontname="Helvetica", fontsize=10];',
        '  edge [fontname="Helvetica", fontsize=9];',
    ]
    for model in models:
        rows = "".join(f"{_record_text(item.name)} : {_record_text(_dot_type(item))}\\l" for item in model.fields)
        label = f"{{{_record_text(model.name)}\\n«{model.kind}»|{rows}}}"
        lines.append(f'  {_dot_id(model.name)} [label="{label}"];')
    for name in missing_models(models):
        lines.append(f'  {_dot_id(name)} [label="{{{_record_text(name)}\\n«missing»}}", style=dashed];')
    for edge in edges(models):
        mark = f", headlabel={_dot_id(LIST_MARK)}" if edge.is_list else ""
        label = _dot_id(_one_line(edge.field))
        lines.append(f"  {_dot_id(edge.holder)} -> {_dot_id(edge.held)} [label={label}{mark}];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def _dot_type(item):
    own, *entry = field_classes(item)
    return own + "".join(f"[{name}]" for name in entry)


def _dot_id(text):
    """A DOT quoted ID: backslashes and double quotes escaped, so any text stays one ID."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _record_text(text):
    """Text inside a quoted record label, shown as it is on one line."""
    return _RECORD_SPECIAL.sub(r"\\\1", _one_line(text))


def _one_line(text):
    # A line break inside a name would split a row of the node in two.
    return " ".join(text.splitlines())


def to_mermaid(models):
    """The tree as a Mermaid classDiagram, the kind of each model as its annotation."""
    require_readable(models)
    ids = _mermaid_ids([model.name for model in models] + missing_models(models))
    lines = ["classDiagram"]
    for model in models:
        lines.append(f"  class {ids[model.name]}{_mermaid_label(model.name, ids)} {{")
        lines.append(f"    <<{model.kind}>>")
        lines += [f"    {_mermaid_type(item)} {_mermaid_text(item.name)}" for item in model.fields]
        lines.append("  }")
    for name in missing_models(models):
        lines += [f"  class {ids[name]}{_mermaid_label(name, ids)} {{", "    <<missing>>", "  }"]
    for edge in edges(models):
        mark = f' "{LIST_MARK}"' if edge.is_list else ""
        lines.append(f"  {ids[edge.holder]} -->{mark} {ids[edge.held]} : {_mermaid_text(edge.field)}")
    return "\n".join(lines) + "\n"


def _mermaid_ids(names):
    """A distinct Mermaid identifier for each name: the name itself where Mermaid accepts it."""
    ids = {name: name for name in names if name and not _MERMAID_UNSAFE.search(name)}
    taken = set(ids)
    for name in names:
        if name in ids:
            continue
        base = _MERMAID_UNSAFE.sub("_", name) or "_"
        candidate, number = base, 1
        while candidate in taken:
            number += 1
            candidate = f"{base}_{number}"
        ids[name] = candidate
        taken.add(candidate)
    return ids


def _mermaid_label(name, ids):
    """The name shown beside an identifier made from it; Mermaid's quotes cannot hold a quote."""
    if ids[name] == name:
        return ""
    text = _one_line(name).replace('"', "'")
    return f'["{text}"]'


def _mermaid_type(item):
    # Mermaid draws ~T~ as <T>.
    own, *entry = map(_mermaid_text, field_classes(item))
    return own + "".join(f"~{name}~" for name in entry)


def _mermaid_text(text):
    return _MERMAID_TEXT_UNSAFE.sub("_", text) or "_"


def to_svg(models):
    """The DOT of the tree drawn as SVG by Graphviz's `dot`."""
    return draw_svg(to_dot(models))


def draw_svg(source):
    """The SVG that Graphviz's `dot` draws of the DOT text `source` (every graph in it, in order)."""
    program = shutil.which("dot")
    if program is None:
        raise CatalogueError(f"svg needs Graphviz's dot, which is not on PATH: {INSTALL_HINT}")
    try:
        result = subprocess.run([program, "-Tsvg"], input=source.encode("utf-8"), capture_output=True)
    except OSError as error:
        raise CatalogueError(f"cannot run {program}: {error.strerror}") from None
    if result.returncode != 0:
        message = " ".join(result.stderr.decode("utf-8", "replace").split())
        raise CatalogueError(f"dot failed: {message}")
    return result.stdout
