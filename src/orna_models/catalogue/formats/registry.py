"""Exporting a tree of model descriptions: the formats and the one entry point that picks one.

A format is a function from the models of a tree (in dump order, root last) to the text or bytes
written out; FORMATS maps each format's name to it.
"""
import json

from .canonical import NotCanonical
from .description import require_readable, tree_fingerprint
from .diagrams import to_dot, to_mermaid, to_svg
from .file_format import FORMAT_NAME, FORMAT_VERSION, layout_error, where
from .html_page import to_html
from .json_schema import to_json_schema


def catalogue_document(models):
    """The canonical JSON document of a tree: every model, each with its fingerprint.

    Raises NotCanonical, naming the model and field, when a model holds parameters the document
    cannot express: the file is never written lossily.
    """
    return {**_head(models), "models": [{**model.content, "fingerprint": model.fingerprint} for model in models]}


def _head(models):
    """The entries of the document before its models."""
    require_readable(models)
    root = models[-1]
    return {
        "format": FORMAT_NAME,
        "version": FORMAT_VERSION,
        "domain": root.domain,
        "root": root.name,
        "fingerprint": tree_fingerprint(models),
    }


def to_json(models):
    """The canonical JSON document as text: the same classes give the same bytes.

    Laid out for review: each entry of the document and of a model on a line of its own, and
    each field on one line (its canonical text), so a diff of two exports shows the fields that
    changed. Raises NotCanonical for a tree whose file the import would refuse for its layout
    (a setting of another shape than a dump gives, a field name a dump never writes).
    """
    document = catalogue_document(models)
    _require_layout(document)
    head = [f"  {_text(key)}: {_text(value)}," for key, value in document.items() if key != "models"]
    body = ",\n".join(model_lines(model) for model in models)
    return "{\n" + "\n".join(head) + '\n  "models": [\n' + body + "\n  ]\n}\n"


def _require_layout(document):
    error = layout_error(document)
    if error is None:
        return
    path, message = error
    model = document["models"][path[1]] if len(path) > 1 and path[0] == "models" else None
    prefix = f"model {model['domain']}/{model['name']}{where(path[2:])}" if model else "the tree"
    raise NotCanonical(f"{prefix}: {message}")


def model_lines(model):
    """A model of the document on lines of its own: one an entry, one a field."""
    lines = [f"      {_text(key)}: {_text(value)}," for key, value in model.content.items() if key != "fields"]
    fields = ",\n".join(f"        {item.text}" for item in model.fields)
    lines.append(f'      "fields": [\n{fields}\n      ],' if fields else '      "fields": [],')
    lines.append(f'      "fingerprint": {_text(model.fingerprint)}')
    return "    {\n" + "\n".join(lines) + "\n    }"


# One line, keys in the order the document was built (already canonical).
_text = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode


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
