"""Decoding stored field parameters for display and comparison, without running what they name.

Parameter bytes are read by the one decoder of stored parameters, the rebuild's own (in the
extension): the same opcodes, limits and refusals, so what is shown is what a rebuild gets or
refuses. Where the rebuild would find a live class, the tools get a placeholder that stands for it
by its dotted name, so nothing of the application is imported or called: a class held as a value
is a placeholder class, an enum member a `Call` of its class with its value, and a field object an
`Instance` of its class with its state. The standard value types are built for real.
"""
from dataclasses import dataclass

from orna_models._naming import decode


class _NamedMeta(type):
    def __repr__(cls):
        return cls.dotted


class Named(metaclass=_NamedMeta):
    """Base of the placeholder classes; a placeholder's `dotted` is the name it stands for."""

    dotted = ""


def named(module, qualname):
    """A new placeholder class standing for the global `module.qualname`."""
    dotted = f"{module}.{qualname}"
    return _NamedMeta(dotted, (Named,), {"dotted": dotted, "__module__": __name__})


@dataclass(eq=False)
class Call:
    """A value the pickle builds by calling the named global with `args` (an enum member)."""

    callee: type
    args: tuple

    def __repr__(self):
        return f"{self.callee!r}({', '.join(map(repr, self.args))})"


@dataclass(eq=False)
class Instance:
    """An object of the named class, with the state the pickle gives it (a field object)."""

    cls: type
    args: tuple = ()
    state: object = None

    def __repr__(self):
        return f"{self.cls!r}({self.state!r})"


def _member(cls, value):
    return Call(cls, (value,))


def _set_state(instance, state):
    instance.state = state


def decode_params(data):
    """The value that parameter bytes hold, with every non-standard global a placeholder.

    Raises pickle.UnpicklingError for what the rebuild's decoder refuses (EOFError for no bytes).
    """
    return decode(data, named, _member, Instance, _set_state)
