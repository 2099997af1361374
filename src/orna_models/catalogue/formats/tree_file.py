"""Importing an exported catalogue file into a catalogue.

The file is checked whole before anything is stored. Its text must be what JSON holds (no NaN
or Infinity, numbers within float range, integers within INTEGER_DIGITS, texts UTF-8 can encode,
nesting within FILE_NESTING_LIMIT); its layout must pass `file_format.FILE_SCHEMA` (checked by
the jsonschema-rs validator, fast enough for catalogues of thousands of models); it must hold
nothing `export` would never write (a model twice, a field twice, a class name that is not a
class of the right kind, see `values`); and every fingerprint must match the records built from
it, which also proves that the records describe exactly what the file says. Then every record is
stored in one transaction of the catalogue's engine: all of them, or none.

Parameter bytes are written from placeholders of the classes the file names (`param_bytes`), so a
catalogue host needs none of the application's code.
"""
import json
import math
from dataclasses import dataclass

from orna_engine import Base
from orna_fields import BaseField
from orna_models.model import DataField

from .canonical import INTEGER_DIGITS, NotCanonical, canonical_text, encodable, sha256
from .description import describe_record, tree_fingerprint
from .file_format import FILE_NESTING_LIMIT, FORMAT_NAME, FORMAT_VERSION, layout_error, where
from .param_bytes import dumps
from .source import CatalogueError
from .values import ClassNames, Refused, from_json, is_dotted

@dataclass(frozen=True)
class ImportReport:
    domain: str
    root: str
    fingerprint: str
    models: list  # (domain, name) of each stored record, in the file's order

    def as_json(self):
        return {"domain": self.domain, "root": self.root, "fingerprint": self.fingerprint,
                "models": [{"domain": domain, "name": name} for domain, name in self.models]}


class _NotJson(ValueError):
    """A number the file writes that JSON cannot hold."""


def _constant(text):
    raise _NotJson(f"{text} is no JSON value")


def _float(text):
    number = float(text)
    if not math.isfinite(number):
        raise _NotJson(f"the number {text[:40]} is beyond the range of a float")
    return number


def _int(text):
    if len(text.lstrip("-")) > INTEGER_DIGITS:
        raise _NotJson(f"an integer of {len(text.lstrip('-'))} digits is beyond the limit of {INTEGER_DIGITS}")
    return int(text)


def read_catalogue_file(path):
    """The parsed document of an exported file, its text and layout checked."""
    document = read_json(path, FILE_NESTING_LIMIT)
    check_layout(document, path)
    return document


def read_json(path, limit):
    """The parsed JSON text of a file, every text encodable and nesting within `limit`."""
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file, parse_constant=_constant, parse_float=_float, parse_int=_int)
    except OSError as error:
        raise CatalogueError(f"cannot read {path}: {error.strerror}") from None
    except _NotJson as error:
        raise CatalogueError(f"{path}: {error}") from None
    except RecursionError:
        raise CatalogueError(f"{path} nests deeper than the limit of {limit} arrays and objects") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise CatalogueError(f"{path} is not a JSON file: {error}") from None
    check_text(document, path, limit)
    return document


def check_text(document, path, limit=FILE_NESTING_LIMIT):
    """Every text encodable, and nesting within the limit (before a validator walks it)."""
    stack = [(document, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, str):
            _encodable(value, path)
            continue
        if not isinstance(value, (list, dict)):
            continue
        if depth > limit:
            raise CatalogueError(f"{path} nests deeper than the limit of {limit} arrays and objects")
        if isinstance(value, dict):
            for key in value:
                _encodable(key, path)
            value = value.values()
        stack.extend((item, depth + 1) for item in value)


def _encodable(text, path):
    try:
        encodable(text)
    except NotCanonical as error:
        raise CatalogueError(f"{path}: {error}") from None


def check_layout(document, path):
    if not isinstance(document, dict) or document.get("format") != FORMAT_NAME:
        raise CatalogueError(f"{path} is not an {FORMAT_NAME} file")
    if document.get("version") != FORMAT_VERSION:
        raise CatalogueError(f"{path} has version {document.get('version')!r}; this reads version {FORMAT_VERSION}")
    error = layout_error(document)
    if error is not None:
        place, message = error
        raise CatalogueError(f"{path}: {where(place) or 'the document'}: {message}")
    root = document["models"][-1]
    if (root["domain"], root["name"]) != (document["domain"], document["root"]):
        raise CatalogueError(f"{path}: the last model is {_key(root)}, not the root "
                             f"{_shown(document['domain'])}/{_shown(document['root'])}")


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
            raise CatalogueError(f"{path}: model {_key(model)}: {description.problems[0]}")
        if description.fingerprint != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {_key(model)}: its content is not in canonical form")
    return records, descriptions


def built_records(models, record_class, path):
    """The records of a file's models, each model's content checked against its fingerprint.

    Whether the records describe exactly that content is `checked_records`' to prove.
    """
    names = ClassNames()
    seen = set()
    records = []
    for model in models:
        if (model["domain"], model["name"]) in seen:
            raise CatalogueError(f"{path}: model {_key(model)} is there twice")
        seen.add((model["domain"], model["name"]))
        records.append(_record(model, record_class, names, path))
    for model in models:
        content = {key: value for key, value in model.items() if key != "fingerprint"}
        if sha256(canonical_text(content)) != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {_key(model)}: the fingerprint does not match its content")
    return records


def store_document(document, catalogue, path):
    """Stores the models of a document read from `path`, once every one of them passes its checks."""
    records = build_records(document, catalogue.record_class, path)
    save_together(records, catalogue, path)
    return ImportReport(document["domain"], document["root"], document["fingerprint"],
                        [(record.domain_name, record.model_name) for record in records])


def save_together(records, catalogue, path):
    """Saves every record as `upsert_models` does (identifier, then save), in one transaction."""
    engine = getattr(catalogue.record_class, "_engine", None)
    transaction = getattr(engine, "transaction", None)
    if not callable(transaction):
        name = getattr(engine, "__name__", type(engine).__name__)
        raise CatalogueError(f"the engine {name} of {catalogue.label} cannot store several records as one"
                             f" (it has no transaction()): nothing of {path} was stored")
    block = transaction()  # a store that refuses every write says so in its own words
    try:
        with block:
            for record in records:
                record._id = record.calculate_id()
                record.save()
    except Exception as error:  # the store's own failures: a full disk, a lost server, a refused value
        message = " ".join(f"{type(error).__name__}: {error}".split())
        raise CatalogueError(f"cannot store {path} in {catalogue.label}: {message}; nothing was stored") from None


def _key(model):
    return f"{_shown(model['domain'])}/{_shown(model['name'])}"


def _shown(name):
    """A name as a message shows it: as it is, or escaped when it holds a line break or the like."""
    return name if name.isprintable() else ascii(name)


def _record(model, record_class, names, path):
    where = f"{path}: model {_key(model)}"
    _class(names, model["parent"], (Base,), f"{where}, parent")
    parent_module, _, parent_class = model["parent"].rpartition(".")
    settings = {name: _value(value, names, f"{where}, setting {name}") for name, value in model["settings"].items()}
    fields, seen = [], set()
    for item in model["fields"]:
        if item["name"] in seen:
            raise CatalogueError(f"{where}: field {_shown(item['name'])} is there twice")
        seen.add(item["name"])
        fields.append(_field(item, names, f"{where}, field {_shown(item['name'])}"))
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
    except Refused as error:
        raise CatalogueError(f"{where}: {error}") from None
