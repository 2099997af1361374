"""Parameter bytes both ways: decoded for display and comparison without running what they name,
and written from values that name classes only by their module and qualified name.

Parameter bytes are read by the one decoder of stored parameters, the rebuild's own (in the
extension): the same opcodes, limits and refusals, so what is shown is what a rebuild gets or
refuses. Where the rebuild would find a live class, the tools get a placeholder that stands for it
by its dotted name, so nothing of the application is imported or called: a class held as a value
is a placeholder class, an enum member a `Call` of its class with its value, and a field object an
`Instance` of its class with its state. The standard value types are built for real.

Which use of a class the parameters may make depends on its kind, and the decoder judges it as
the rebuild does, from the kinds the tools give it (`KnownClasses`): the host packages' classes
are looked up as the rebuild looks them up; a class of the application is known by the record
that names it, as one of its field classes or as its document class; any other is unknown, which
the decoder admits as an enum class alone (no record names one).

A dump's parameter bytes are `pickle.dumps(params)` with the default protocol. An import must
write the same bytes on a host that lacks the application's code, so the classes a value names
(an enum class, a field class, the class of an object) stand in it as `Global` placeholders,
and the pickler writes each placeholder as the global reference a pickle of the real class holds
(module and qualified name, then STACK_GLOBAL), without looking it up. Everything else is
written by the standard pure-Python pickler, whose output for these values is that of the C
pickler `pickle.dumps` uses.
"""
import enum
import functools
import importlib
import io
import pickle
from dataclasses import dataclass

from orna_engine import Base
from orna_fields import BaseField
from orna_models._naming import decode, resolve

# The packages whose classes the tools look up for real: the host's, which they import anyway.
HOST_PACKAGES = frozenset(cls.__module__.partition(".")[0] for cls in (BaseField, Base))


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


def class_kind(found):
    """The kind of what a global names, as the rebuild's decoder judges its uses."""
    if not isinstance(found, type):
        return "other"
    for base, kind in ((BaseField, "field"), (Base, "document"), (enum.Enum, "enum")):
        if issubclass(found, base):
            return kind
    return "other"


def host_kind(module, qualname):
    """The kind of the global `module.qualname` of a host package, found as the rebuild finds it."""
    try:
        found = resolve(importlib.import_module(module), qualname)
    except ImportError:
        return "other"
    return class_kind(found)


class KnownClasses:
    """The kinds of the classes the parameters of one record may name, as the tools know them.

    A class of the application is known by the record alone, by the field classes it names and
    its own document class, so a record describes alike wherever it is read.
    """

    def __init__(self, record=None):
        self._record = record
        self._named = None

    def kind_of(self, module, qualname, asked=None):
        """The kind of the global `module.qualname`; `asked`, when given, collects the kinds of
        the application's classes, for a caller that shares decoded parameters between records."""
        if module.partition(".")[0] in HOST_PACKAGES:
            return host_kind(module, qualname)
        dotted = f"{module}.{qualname}"
        kind = self.application_kind(dotted)
        if asked is not None:
            asked[dotted] = kind
        return kind

    def application_kind(self, dotted):
        """The kind of a class of the application: what the record names it as, else unknown."""
        if self._named is None:
            self._named = _named_by(self._record)
        return self._named.get(dotted, "unknown")


def _named_by(record):
    """{dotted name: kind} of the classes a record names as its field classes and its own class."""
    named = {}
    for item in getattr(record, "field_list", None) or ():
        _name(named, getattr(item, "module_name", None), getattr(item, "class_name", None), "field")
    if record is not None:
        _name(named, getattr(record, "model_module", None), getattr(record, "model_name", None), "document")
    return named


def _name(named, module, name, kind):
    if isinstance(module, str) and isinstance(name, str):
        named.setdefault(f"{module}.{name}", kind)


def decode_params(data, known=None, asked=None):
    """The value that parameter bytes hold, with every non-standard global a placeholder.

    `known` gives the kinds of the classes named (a KnownClasses; by default the host packages'
    alone), and `asked` collects those of the application's classes (see `KnownClasses.kind_of`).
    Raises pickle.UnpicklingError for what the rebuild's decoder refuses (EOFError for no bytes).
    """
    known = KnownClasses() if known is None else known
    return decode(data, named, _member, Instance, _set_state, functools.partial(known.kind_of, asked=asked))


# ---- writing ----

_PROTOCOL = pickle.DEFAULT_PROTOCOL


class Global:
    """A class named by its module and qualified name; `found` is the class itself, or None."""

    __slots__ = ("module", "qualname", "found")

    def __init__(self, module, qualname, found=None):
        self.module, self.qualname, self.found = module, qualname, found

    @property
    def dotted(self):
        return f"{self.module}.{self.qualname}"

    def __repr__(self):
        return self.dotted


# Compared by identity, as the objects they stand for are, and a pickle refers back to them so.
@dataclass(eq=False, slots=True)
class Member:
    """An enum member: what a pickle of one holds, a call of its class with its value."""

    cls: Global
    value: object


@dataclass(eq=False, slots=True)
class NewObject:
    """An object of a class with its state: a pickle's new object of the class, then its state."""

    cls: Global
    state: object


class _Pickler(pickle._Pickler):
    dispatch = dict(pickle._Pickler.dispatch)

    # The opcodes `save_global` writes for a class at this protocol, with no lookup.
    def _save_global(self, obj):
        self.save(obj.module)
        self.save(obj.qualname)
        self.write(pickle.STACK_GLOBAL)
        self.memoize(obj)

    # What `save_reduce` writes for the (class, (value,)) an enum member reduces to.
    def _save_member(self, obj):
        self.save(obj.cls)
        self.save((obj.value,))
        self.write(pickle.REDUCE)
        self.memoize(obj)

    # What `save_reduce` writes for copyreg.__newobj__ with no arguments, then the state.
    def _save_new_object(self, obj):
        self.save(obj.cls)
        self.save(())
        self.write(pickle.NEWOBJ)
        self.memoize(obj)
        if obj.state is not None:
            self.save(obj.state)
            self.write(pickle.BUILD)

    dispatch[Global] = _save_global
    dispatch[Member] = _save_member
    dispatch[NewObject] = _save_new_object


def dumps(value):
    """The bytes `pickle.dumps` gives for the value the placeholders stand for."""
    if not _names_classes(value):
        # Most parameters name no class: the C pickler writes them many times faster.
        return pickle.dumps(value, _PROTOCOL)
    buffer = io.BytesIO()
    _Pickler(buffer, _PROTOCOL).dump(value)
    return buffer.getvalue()


def _names_classes(value):
    """Whether a placeholder stands anywhere in the value."""
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, (Global, Member, NewObject)):
            return True
        if isinstance(item, dict):
            pending.extend(item.keys())
            pending.extend(item.values())
        elif isinstance(item, (list, tuple, set, frozenset)):
            pending.extend(item)
    return False
