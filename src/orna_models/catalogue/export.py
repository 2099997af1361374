"""Exporting a tree of model descriptions: the formats and the one entry point that picks one.

A format is a function from the models of a tree (in dump order, root last) to the text or bytes
written out; FORMATS maps each format's name to it.
"""
import json

from .canonical import NotCanonical
from .description import tree_fingerprint
from .diagrams import to_dot, to_mermaid, to_svg
from .json_schema import to_json_schema

FORMAT_NAME = "orna-catalogue"
FORMAT_VERSION = 1


def catalogue_document(models):
    """The canonical JSON document of a tree: every model, each with its fingerprint.

    Raises NotCanonical, naming the model and field, when a model holds parameters the document
    cannot express: the file is never written lossily.
    """
    for model in models:
        if model.problems:
            raise NotCanonical(f"model {model.key_text}: {model.problems[0]}")
    root = models[-1]
    return {
        "format": FORMAT_NAME,
        "version": FORMAT_VERSION,
        "domain": root.domain,
        "root": root.name,
        "fingerprint": tree_fingerprint(models),
        "models": [{**model.as_json(), "fingerprint": model.fingerprint} for model in models],
    }


def to_json(models):
    """The canonical JSON document as text: the same classes give the same bytes."""
    return json.dumps(catalogue_document(models), indent=2, ensure_ascii=False) + "\n"


FORMATS = {
    "json": to_json,
    "json-schema": to_json_schema,
    "dot": to_dot,
    "mermaid": to_mermaid,
    "svg": to_svg,
}


def export(models, format_name):
    """The tree in the named format: text, or bytes for binary formats."""
    return FORMATS[format_name](models)
