"""Importing an exported catalogue file into a catalogue.

The file is checked whole before anything is stored: its layout (`file_format.FILE_SCHEMA`,
checked by the jsonschema-rs validator, fast enough for catalogues of thousands of models), every value through the allow-list of `values`, and every fingerprint
against the records built from it, which also proves that the records describe exactly what the
file says. Then the records are stored as `upsert_models` stores them: identifier, then save, in
the file's order.
"""
import json
import pickle
from dataclasses import dataclass

import jsonschema_rs

from orna_models.model import DataField

from .canonical import canonical_text, sha256
from .description import describe_record, tree_fingerprint
from .file_format import FILE_SCHEMA, FORMAT_NAME, FORMAT_VERSION
from .source import CatalogueError
from .values import Refused, from_json

_VALIDATOR = jsonschema_rs.validator_for(FILE_SCHEMA)


@dataclass(frozen=True)
class ImportReport:
    domain: str
    root: str
    fingerprint: str
    models: list  # (domain, name) of each stored record, in the file's order

    def as_json(self):
        return {"domain": self.domain, "root": self.root, "fingerprint": self.fingerprint,
                "models": [{"domain": domain, "name": name} for domain, name in self.models]}


def read_catalogue_file(path):
    """The parsed document of an exported file, its layout checked."""
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
    except OSError as error:
        raise CatalogueError(f"cannot read {path}: {error.strerror}") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise CatalogueError(f"{path} is not a JSON file: {error}") from None
    check_layout(document, path)
    return document


def check_layout(document, path):
    if not isinstance(document, dict) or document.get("format") != FORMAT_NAME:
        raise CatalogueError(f"{path} is not an {FORMAT_NAME} file")
    if document.get("version") != FORMAT_VERSION:
        raise CatalogueError(f"{path} has version {document.get('version')!r}; this reads version {FORMAT_VERSION}")
    error = next(_VALIDATOR.iter_errors(document), None)
    if error is not None:
        where = "".join(f"[{part!r}]" if isinstance(part, int) else f".{part}" for part in error.instance_path)
        raise CatalogueError(f"{path}: {where or 'the document'}: {error.message}")
    root = document["models"][-1]
    if (root["domain"], root["name"]) != (document["domain"], document["root"]):
        raise CatalogueError(f"{path}: the last model is {root['domain']}/{root['name']}, not the root "
                             f"{document['domain']}/{document['root']}")


def build_records(document, record_class, path):
    """The DataModel records the file describes, each checked against its fingerprint."""
    records = [_record(model, record_class, path) for model in document["models"]]
    descriptions = [describe_record(record) for record in records]
    for model, description in zip(document["models"], descriptions):
        content = {key: value for key, value in model.items() if key != "fingerprint"}
        if sha256(canonical_text(content)) != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {_key(model)}: the fingerprint does not match its content")
        if description.fingerprint != model["fingerprint"]:
            raise CatalogueError(f"{path}: model {_key(model)}: its content is not in canonical form")
    if tree_fingerprint(descriptions) != document["fingerprint"]:
        raise CatalogueError(f"{path}: the tree's fingerprint does not match its models")
    return records


def import_catalogue(path, catalogue):
    """Stores the models of the exported file at `path` in `catalogue`; nothing when it fails a check."""
    return store_document(read_catalogue_file(path), catalogue, path)


def store_document(document, catalogue, path):
    """Stores the models of a document read from `path`, once every one of them passes its checks."""
    records = build_records(document, catalogue.record_class, path)
    for record in records:
        record._id = record.calculate_id()
        record.save()
    return ImportReport(document["domain"], document["root"], document["fingerprint"],
                        [(record.domain_name, record.model_name) for record in records])


def _key(model):
    return f"{model['domain']}/{model['name']}"


def _record(model, record_class, path):
    parent_module, _, parent_class = model["parent"].rpartition(".")
    settings = {name: _value(value, path, model, f"setting {name}") for name, value in model["settings"].items()}
    return record_class(
        domain_name=model["domain"],
        model_name=model["name"],
        model_module=model["module"],
        parent_module=parent_module,
        parent_class=parent_class,
        **settings,
        field_list=[_field(item, path, model) for item in model["fields"]],
    )


def _field(item, path, model):
    module_name, _, class_name = item["class"].rpartition(".")
    where = f"field {item['name']}"
    values = {
        "field_name": item["name"],
        "module_name": module_name,
        "class_name": class_name,
        "description": item["description"],
        "field_params": pickle.dumps(_value(item["params"], path, model, where)),
    }
    if "list_params" in item:
        values["list_params"] = pickle.dumps(_value(item["list_params"], path, model, where))
    return DataField(**values)


def _value(value, path, model, where):
    try:
        return from_json(value)
    except Refused as error:
        raise CatalogueError(f"{path}: model {_key(model)}, {where}: {error}") from None
    except Exception as error:  # a module named by the file failed to import
        raise CatalogueError(f"{path}: model {_key(model)}, {where}: {type(error).__name__}: {error}") from None
