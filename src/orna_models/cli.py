"""`python -m orna_models describe MODULE:CLASS`: show what the catalogue would store."""
import argparse
import importlib
import io
import json
import pickle
import sys

from orna_engine import Base
from orna_models.model import DataModel

SETTINGS = (
    "description", "logger_name", "collection_name", "key_fields", "cluster_fields",
    "partition_info", "privilege_keys", "table_name", "fields_map", "visibility",
)

EPILOG = """\
example:
  python -m orna_models describe app.models:Order --domain sales
  python -m orna_models describe app.models:Order --domain sales --json

Each model of the tree is listed in the order it would be stored (the classes a
field reaches before the class that holds them), with its settings and, for each
field, its class and its construction parameters as they would be stored.
"""


class UsageError(Exception):
    """A mistake in what the user asked for: one line on stderr, exit status 2."""


class GlobalName:
    """A class named inside stored parameters, shown by name and never imported."""

    def __init__(self, module, name):
        self.dotted = f"{module}.{name}"

    def __repr__(self):
        return self.dotted

    def __call__(self, *args):
        return Construction(self, args)


class Construction:
    """A value the parameters build by calling a named class, shown as that call."""

    def __init__(self, callee, args):
        self.text = f"{callee!r}({', '.join(map(repr, args))})"

    def __repr__(self):
        return self.text


class DisplayUnpickler(pickle.Unpickler):
    # The parameters are only shown: every global they name stays a name.
    def find_class(self, module, name):
        return GlobalName(module, name)


class Undecodable:
    def __init__(self, error):
        self.text = f"<cannot show: {error}>"

    def __repr__(self):
        return self.text


def decode(data):
    if not isinstance(data, bytes):
        return None
    try:
        return DisplayUnpickler(io.BytesIO(data)).load()
    except Exception as error:  # shown, never raised: the table still describes the rest
        return Undecodable(error)


def load_class(target):
    module_name, _, class_name = target.partition(":")
    if not module_name or not class_name:
        raise UsageError(f"expected MODULE:CLASS, got {target!r}")
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # the user's module: any failure to import is theirs to fix
        raise UsageError(f"cannot import module {module_name!r}: {error}") from None
    cls = getattr(module, class_name, None)
    if not (isinstance(cls, type) and issubclass(cls, Base)):
        raise UsageError(f"{target} is not a document class")
    return cls


def describe(cls, domain):
    try:
        dumped = DataModel.dump_models(cls, None, domain)
    except ValueError as error:
        raise UsageError(f"{error} (give --domain)") from None
    return [model_entry(record) for record in dumped.values()]


def model_entry(record):
    entry = {
        "model_name": record.model_name,
        "domain_name": record.domain_name,
        "model_module": record.model_module,
        "parent": f"{record.parent_module}.{record.parent_class}",
    }
    settings = {name: getattr(record, name, None) for name in SETTINGS}
    entry["settings"] = {name: value for name, value in settings.items() if value is not None}
    entry["fields"] = [field_entry(field) for field in record.field_list]
    return entry


def field_entry(field):
    return {
        "field_name": field.field_name,
        "class": f"{field.module_name}.{field.class_name}",
        "description": field.description,
        "field_params": decode(field.field_params),
        "list_params": decode(field.list_params),
    }


def show(value):
    """A parameter value as text, classes by their dotted name."""
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}={show(v)}" for k, v in value.items()) + "}"
    return repr(value)


def as_json(value):
    if isinstance(value, (GlobalName, Construction, Undecodable)):
        return repr(value)
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    return repr(value)


def print_table(models, out):
    for model in models:
        print(f"{model['model_name']}  domain={model['domain_name']}  module={model['model_module']}"
              f"  parent={model['parent']}", file=out)
        for name, value in model["settings"].items():
            print(f"  {name}: {show(value)}", file=out)
        rows = [("field", "class", "parameters")]
        for field in model["fields"]:
            params = show(field["field_params"])
            if field["list_params"] is not None:
                params = f"item {params}  list {show(field['list_params'])}"
            rows.append((field["field_name"], field["class"], params))
        widths = [max(len(row[i]) for row in rows) for i in range(2)]
        for name, cls, params in rows:
            print(f"    {name:<{widths[0]}}  {cls:<{widths[1]}}  {params}", file=out)
        print(file=out)


def main(argv=None, out=sys.stdout, err=sys.stderr):
    parser = argparse.ArgumentParser(
        prog="python -m orna_models",
        description="Show the records the model catalogue would store for a document class tree.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser(
        "describe", help="describe a class and every class its fields reach",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    command.add_argument("target", metavar="MODULE:CLASS", help="the document class to describe")
    command.add_argument("--domain", default="", help="data domain of classes that declare none")
    command.add_argument("--json", action="store_true", help="print JSON for tools")
    args = parser.parse_args(argv)
    try:
        models = describe(load_class(args.target), args.domain)
    except UsageError as error:
        print(f"error: {error}", file=err)
        return 2
    if args.json:
        json.dump(models, out, indent=2, default=as_json)
        print(file=out)
    else:
        print_table(models, out)
    return 0
