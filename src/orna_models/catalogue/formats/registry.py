"""The formats a tree is exported in, by name, and the one entry point that picks one.

A format is a function from the models of a tree (in dump order, root last) to the text or bytes
written out; FORMATS maps each format's name to it.
"""
from .diagrams import to_dot, to_mermaid, to_svg
from .html_page import to_html
from .json_schema import to_json_schema
from .tree_file import to_json

FORMATS = {
    "json": to_json,
    "json-schema": to_json_schema,
    "dot": to_dot,
    "mermaid": to_mermaid,
    "svg": to_svg,
    "html": to_html,
}


def export(models, format_name):
    """The tree in the named format: text, or bytes for binary formats."""
    return FORMATS[format_name](models)
