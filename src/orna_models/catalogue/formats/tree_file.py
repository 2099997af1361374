"""The file of one exported tree: written as canonical JSON (`to_json`), read back as records.

Read, the file is checked whole before anything is made of it. Its text must be what JSON holds
(see `json_text`, nesting within FILE_NESTING_LIMIT); its layout must pass `schema.FILE_SCHEMA`
(checked by the jsonschema-rs validator, fast enough for catalogues of thousands of models); it
must hold nothing `export` would never write (a model twice, a field twice, a class name that is
not a class of the right kind, see `values`); and every fingerprint must match the records built
from it, which also proves that the records describe exactly what the file says.

Parameter bytes are written from placeholders of the classes the file names (`params.dumps`), so a
catalogue host needs none of the application's code.
"""
import textwrap

from orna_engine import Base
from orna_fields import BaseField
from orna_models.model import DataField

from ..errors import CatalogueError
from ..model.canonical import NotCanonical, canonical_text, sha256
from ..model.description import describe_record, require_readable, tree_fingerprint
from ..model.params import dumps
from ..model.schema import FILE_NESTING_LIMIT, check_layout, export_document, layout_error, model_key, where
from ..model.texts import shown
from ..model.user_code import import_failure
from ..model.values import ClassNames, ModuleBroken, Refused, from_json, is_dotted
from .json_text import line, model_lines, read_json


def read_catalogue_file(path):
    """The parsed document of an exported file, its text and layout checked."""
    document = read_json(path, FILE_NESTING_LIMIT)
    check_layout(document, path)
    return document


def build_records(document, record_class, path):
    """The DataModel records the file describes, each checked against its fingerprint."""
    records, descriptions = checked_records(document["models"], record_class, path)
    if tree_fingerprint(descriptions) != document["fingerprint"]:
        raise CatalogueError(f"{path}: the tree's fingerprint does not match its models")
    return records


def checked_records(models, record_class, path):
    """The records of a file's models and their descriptions, each checked against its fingerprint."""
    records = built_records(models, record_class, path)
    descriptions = [describe_record(record) for record in records]
    for model, description in zip(models, descriptions):
        # The bytes written are read back as every reader reads them: what it refuses is no record.
        if description.problems:
            raise CatalogueError(f"{path}: model {model_key(model)}: {description.problems[0]}")
        if description.fingerprint != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {model_key(model)}: its content is not in canonical form")
    return records, descriptions


def built_records(models, record_class, path, code_optional=False):
    """The records of a file's models, each model's content checked against its fingerprint.

    Whether the records describe exactly that content is `checked_records`' to prove. With
    `code_optional`, a class of a module that fails to import is read as one that is not there
    (see `ClassNames`); else that failure is the user's code's, said as theirs.
    """
    names = ClassNames(code_optional)
    seen = set()
    records = []
    for model in models:
        if (model["domain"], model["name"]) in seen:
            raise CatalogueError(f"{path}: model {model_key(model)} is there twice")
        seen.add((model["domain"], model["name"]))
        records.append(_record(model, record_class, names, path))
    for model in models:
        content = {key: value for key, value in model.items() if key != "fingerprint"}
        if sha256(canonical_text(content)) != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {model_key(model)}: the fingerprint does not match its content")
    return records


def _record(model, record_class, names, path):
    where = f"{path}: model {model_key(model)}"
    _class(names, model["parent"], (Base,), f"{where}, parent")
    parent_module, _, parent_class = model["parent"].rpartition(".")
    settings = {name: _value(value, names, f"{where}, setting {name}") for name, value in model["settings"].items()}
    fields, seen = [], set()
    for item in model["fields"]:
        if item["name"] in seen:
            raise CatalogueError(f"{where}: field {shown(item['name'])} is there twice")
        seen.add(item["name"])
        fields.append(_field(item, names, f"{where}, field {shown(item['name'])}"))
    return record_class(
        domain_name=model["domain"],
        model_name=model["name"],
        model_module=model["module"],
        parent_module=parent_module,
        parent_class=parent_class,
        **settings,
        field_list=fields,
    )


def _field(item, names, where):
    _class(names, item["class"], (BaseField,), where)
    module_name, _, class_name = item["class"].rpartition(".")
    params = _params(item["params"], names, where)
    _reference(names, params, "document_type", (Base,), f"{where}, held class")
    values = {
        "field_name": item["name"],
        "module_name": module_name,
        "class_name": class_name,
        "description": item["description"],
        "field_params": dumps(params),
    }
    if "list_params" in item:
        list_params = _params(item["list_params"], names, where)
        _reference(names, list_params, "field_class", (BaseField,), f"{where}, item class")
        values["list_params"] = dumps(list_params)
    return DataField(**values)


def _reference(names, params, key, kinds, where):
    """Checks the class reference the dump writes under `key`, and puts it in the dump's order.

    A reference is {"module": ..., "class": ...}, "module" first as the dump makes it (the file
    sorts its keys), so the parameter bytes are the dump's.
    """
    reference = params.get(key)
    if not (isinstance(reference, dict) and ("module" in reference or "class" in reference)):
        return
    module, cls = reference.get("module"), reference.get("class")
    if not (reference.keys() == {"module", "class"} and isinstance(module, str) and isinstance(cls, str)
            and is_dotted(f"{module}.{cls}") and "." not in cls):
        raise CatalogueError(f"{where}: {_short(reference)} is not a reference to a class")
    _class(names, f"{module}.{cls}", kinds, where)
    params[key] = {"module": module, "class": cls}


def _short(value):
    text = ascii(value)
    return text if len(text) <= 60 else text[:59] + "…"


def _class(names, dotted, kinds, where):
    try:
        names.get(dotted, kinds)
    except ModuleBroken as error:
        raise import_failure(error.module, error.error, f" (needed by {where})") from None
    except Refused as error:
        raise CatalogueError(f"{where}: {error}") from None


def _params(value, names, where):
    params = _value(value, names, where)
    if not isinstance(params, dict):
        raise CatalogueError(f"{where}: parameters are {_short(value)}, not a dictionary")
    return params


def _value(value, names, where):
    try:
        return from_json(value, names)
    except ModuleBroken as error:
        raise import_failure(error.module, error.error, f" (needed by {where})") from None
    except Refused as error:
        raise CatalogueError(f"{where}: {error}") from None


def catalogue_document(models):
    """The canonical JSON document of a tree: every model, each with its fingerprint.

    Raises NotCanonical, naming the model and field, when a model holds parameters the document
    cannot express: the file is never written lossily.
    """
    require_readable(models)
    root = models[-1]
    return export_document(root.domain, root.name, tree_fingerprint(models),
                           [{**model.content, "fingerprint": model.fingerprint} for model in models])


def to_json(models):
    """The canonical JSON document as text: the same classes give the same bytes.

    Laid out for review: each entry of the document and of a model on a line of its own, and
    each field on one line (its canonical text), so a diff of two exports shows the fields that
    changed. Raises NotCanonical for a tree whose file the import would refuse for its layout
    (a setting of another shape than a dump gives, a field name a dump never writes).
    """
    document = catalogue_document(models)
    _require_layout(document)
    head = [f"  {line(key)}: {line(value)}," for key, value in document.items() if key != "models"]
    body = ",\n".join(model_lines(model) for model in models)
    return "{\n" + "\n".join(head) + '\n  "models": [\n' + body + "\n  ]\n}\n"


def trees_json(trees):
    """Several trees as one JSON document, `{"trees": [...]}`, each as `to_json` lays it out."""
    shown = [textwrap.indent(to_json(models).rstrip("\n"), "    ") for models in trees]
    return '{\n  "trees": [\n' + ",\n".join(shown) + "\n  ]\n}\n"


def _require_layout(document):
    error = layout_error(document)
    if error is None:
        return
    path, message = error
    model = document["models"][path[1]] if len(path) > 1 and path[0] == "models" else None
    prefix = f"model {model['domain']}/{model['name']}{where(path[2:])}" if model else "the tree"
    raise NotCanonical(f"{prefix}: {message}")
