"""Decoding stored field parameters for display and comparison, without running what they name.

Parameter bytes are pickles. Here they are only looked at: every global they name becomes a
placeholder class that stands for it by its dotted name, so nothing of the application is imported
or called. What the pickle does with such a name stays visible: calling it (how an enum member is
written) gives a `Call`, and creating an object of it and setting its state (how a field object is
written) gives an `Instance`. The standard value types a field parameter may hold (the same list
the catalogue's own decoder admits) are built for real: they run no application code.
"""
import importlib
import io
import pickle
from dataclasses import dataclass

from orna_models._naming import VALUE_TYPES

# The naming policy's table, so that what is built here is what the rebuild's decoder admits.
# Its modules are the standard library's own (they run no application code).
STANDARD_TYPES = {f"{module}.{name}": getattr(importlib.import_module(module), name) for module, name in VALUE_TYPES}


class _NamedMeta(type):
    # A pickle calls a global to rebuild a value from arguments (REDUCE): keep the call as data.
    def __call__(cls, *args):
        return Call(cls, args)

    def __repr__(cls):
        return cls.dotted


class Named(metaclass=_NamedMeta):
    """Base of the placeholder classes; a placeholder's `dotted` is the name it stands for."""

    dotted = ""

    # A pickle creates an object of a class (NEWOBJ) and then sets its state (BUILD).
    def __new__(cls, *args):
        instance = object.__new__(Instance)
        instance.cls, instance.args, instance.state = cls, args, None
        return instance


def named(dotted):
    """A new placeholder class standing for the global `dotted`."""
    return _NamedMeta(dotted, (Named,), {"dotted": dotted, "__module__": __name__})


@dataclass(eq=False)
class Call:
    """A value the pickle builds by calling the named global with `args`."""

    callee: type
    args: tuple

    def __repr__(self):
        return f"{self.callee!r}({', '.join(map(repr, self.args))})"


class Instance:
    """An object of the named class, with the state the pickle gives it."""

    def __setstate__(self, state):
        self.state = state

    def __repr__(self):
        return f"{self.cls!r}({self.state!r})"


class _DisplayUnpickler(pickle.Unpickler):
    def __init__(self, file):
        super().__init__(file)
        self.named = []

    def find_class(self, module, name):
        dotted = f"{module}.{name}"
        if dotted in STANDARD_TYPES:
            return STANDARD_TYPES[dotted]
        self.named.append((module, name))
        return named(dotted)


def decode_params(data):
    """The value that parameter bytes hold, with every non-standard global a placeholder.

    Raises the unpickler's own errors for bytes that are not a pickle.
    """
    return read_params(data)[0]


def read_params(data):
    """`decode_params(data)` and the non-standard globals the bytes name, as (module, name) pairs.

    The globals are listed even where the value no longer shows them (a call whose result the
    pickle drops): the rebuild's decoder meets each of them.
    """
    unpickler = _DisplayUnpickler(io.BytesIO(data))
    return unpickler.load(), tuple(unpickler.named)
