"""The live side: classes of the user's code named as MODULE:CLASS, the tree of records a class
dumps, and the order of a dump.
"""
import importlib
import importlib.util
import inspect
import pkgutil
import re

from orna_engine import Base, Document
from orna_models._naming import refusal
from orna_models.model import DataModel

from ..errors import CatalogueError
from .description import record_description
from .user_code import import_failure

_TARGET = re.compile(r"^[A-Za-z_][\w.]*:[A-Za-z_]\w*$")
_MODULE = re.compile(r"^[A-Za-z_]\w*(\.[A-Za-z_]\w*)*$")


def is_target(text):
    """True for text of the form MODULE:CLASS."""
    return bool(_TARGET.match(text))


def is_root_target(text):
    """True for MODULE:CLASS or MODULE, the two ways to name the roots of a check or a publish."""
    return is_target(text) or bool(_MODULE.match(text))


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


def _import_module(module_name, where=""):
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name == module_name or module_name.startswith(f"{error.name}."):
            raise CatalogueError(f"module {module_name!r} not found{where}") from None
        raise import_failure(module_name, error) from None
    except Exception as error:  # the user's module: any failure to import is theirs to fix
        raise import_failure(module_name, error) from None


def roots_of(target, where=""):
    """The document classes a root target names, as (target, class).

    MODULE:CLASS names one class. MODULE names every stored document class that the module, and
    each submodule of a package, defines: a subclass of `Document` (an embedded class is judged in
    the trees that hold it; a catalogue class, a DataModel, is no document of the application)
    whose `__module__` is that module, so a class imported from elsewhere is not counted again,
    and whose name does not start with `_`; in the order of the modules' names, then of their
    lines. `where` says, in a message, where the target was named.
    """
    if is_target(target):
        module_name, class_name = target.split(":")
        found = getattr(_import_module(module_name, where), class_name, None)
        if found is None:
            raise CatalogueError(f"module {module_name!r} has no class {class_name!r}{where}")
        if not (isinstance(found, type) and issubclass(found, Base)):
            raise CatalogueError(f"{target} is not a document class{where}")
        return [(target, found)]
    if not _MODULE.match(target):
        raise CatalogueError(f"expected MODULE:CLASS or MODULE, got {target!r}{where}")
    modules = [_import_module(target, where)]
    if hasattr(modules[0], "__path__"):  # a package: its submodules too, each the user's own code
        modules += _submodules(modules[0], where)
    found = []
    for module in modules:
        classes = [value for value in vars(module).values() if _stored_class(value, module.__name__)]
        found += sorted(classes, key=_line)
    if not found:
        raise CatalogueError(f"module {target!r} defines no stored document class{where}")
    return [(f"{cls.__module__}:{cls.__name__}", cls) for cls in found]


def _submodules(package, where):
    """Every module under `package`, imported, in the order of their names.

    Each is imported as a target is, so one that fails to import is the user's error at its line
    (pkgutil.walk_packages would pass over a package that raises ImportError, and its classes
    with it, and let any other error out as it is)."""
    found, packages = [], [package]
    while packages:
        parent = packages.pop()
        for info in pkgutil.iter_modules(parent.__path__, f"{parent.__name__}."):
            module = _import_module(info.name, where)
            found.append(module)
            if info.ispkg and hasattr(module, "__path__"):
                packages.append(module)
    return sorted(found, key=lambda module: module.__name__)


def _stored_class(value, module_name):
    return (isinstance(value, type) and issubclass(value, Document) and not issubclass(value, DataModel)
            and value.__module__ == module_name and not value.__name__.startswith("_"))


def _line(cls):
    try:
        return inspect.getsourcelines(cls)[1]
    except (OSError, TypeError):
        return 0


def still_defines(module_name, class_name, judged_module):
    """Whether the code still defines a class `class_name` in `module_name`, other than the one
    now judged (found in `judged_module`), which a module that re-exports it names too.

    The module's name comes from a stored record: the naming policy decides first, and a module
    it refuses is never imported; it counts as still defining the class, so a collision stays
    refused. A module that is not there defines nothing.
    """
    if refusal(module_name) is not None:
        return True
    try:
        if importlib.util.find_spec(module_name) is None:
            return False
    except (ImportError, ValueError):
        return False
    except Exception as error:  # a parent package of the user's that fails to import
        raise import_failure(module_name, error) from None
    found = vars(_import_module(module_name)).get(class_name)
    return isinstance(found, type) and found.__module__ != judged_module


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
