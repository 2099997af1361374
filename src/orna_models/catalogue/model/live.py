"""The live side: classes of the user's code named as MODULE:CLASS, the tree of records a class
dumps, and the order of a dump.
"""
import importlib
import re

from orna_engine import Base
from orna_models.model import DataModel

from ..errors import CatalogueError
from .description import record_description
from .user_code import import_failure

_TARGET = re.compile(r"^[A-Za-z_][\w.]*:[A-Za-z_]\w*$")


def is_target(text):
    """True for text of the form MODULE:CLASS."""
    return bool(_TARGET.match(text))


def import_target(target):
    """The object named by MODULE:CLASS, from the user's code."""
    if not is_target(target):
        raise CatalogueError(f"expected MODULE:CLASS, got {target!r}")
    module_name, class_name = target.split(":")
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # the user's module: any failure to import is theirs to fix
        raise import_failure(module_name, error) from None
    found = getattr(module, class_name, None)
    if found is None:
        raise CatalogueError(f"module {module_name!r} has no class {class_name!r}")
    return found


def document_class(target):
    """The document class named by MODULE:CLASS."""
    cls = import_target(target)
    if not (isinstance(cls, type) and issubclass(cls, Base)):
        raise CatalogueError(f"{target} is not a document class")
    return cls


def live_tree(cls, domain, shared=None):
    """Descriptions of the records `dump_models` makes for `cls`, in dump order.

    `shared` is kept with other descriptions of the same records (see `describe_record`).
    """
    try:
        dumped = DataModel.dump_models(cls, None, domain)
    except ValueError as error:
        hint = " (give --domain)" if str(error).startswith("Domain Name is mandatory") else ""
        raise CatalogueError(f"{error}{hint}") from None
    except Exception as error:  # the user's classes fail to describe: theirs to fix, in one line
        raise CatalogueError(f"cannot describe {cls.__name__}: {type(error).__name__}: {error}") from None
    shared = {} if shared is None else shared
    return [record_description(record, shared) for record in dumped.values()]


def dump_order(root, fields_of, child_of):
    """`root` and what its fields hold, in the order `dump_models` gives.

    The classes a field holds come before the class that holds them, fields in order, each class
    name once. `fields_of(node)` gives a node's field descriptions; `child_of(node, field)` the
    node of the class the field holds, or None to pass it by. Depth first without recursion, so a
    deep stored tree cannot exhaust the stack.
    """
    order, seen = [], {root.name}
    stack = [(root, iter(fields_of(root)))]
    while stack:
        node, fields = stack[-1]
        for item in fields:
            held = item.held_class()
            if held is None or held in seen:
                continue
            seen.add(held)
            child = child_of(node, item)
            if child is not None:
                stack.append((child, iter(fields_of(child))))
                break
        else:
            stack.pop()
            order.append(node)
    return order
