"""Basic field types of documents.

A field keeps each construction parameter as an instance attribute of the same
name, and its class defines none of those names, so the parameters can be read
back from the instance and passed to the class again to build an equivalent
field. Nothing is validated.
"""
import copy

__all__ = ["BaseField", "StringField", "BooleanField", "DictField", "ByteField"]


class BaseField:
    """Root of all field classes."""

    # True for fields whose sample is made at run time and so is no parameter.
    runtime = False
    # Sample of a field that declares neither a sample nor a default.
    _blank = None

    def __init__(self, **params):
        for name, value in params.items():
            setattr(self, name, value)

    def __repr__(self):
        params = ", ".join(f"{name}={value!r}" for name, value in vars(self).items())
        return f"{type(self).__name__}({params})"

    def default_value(self):
        """Value of a record that was given none: a private copy of `default`."""
        return copy.deepcopy(vars(self).get("default"))

    def sample_value(self):
        params = vars(self)
        for name in ("sample", "default"):
            if params.get(name) is not None:
                return copy.deepcopy(params[name])
        return copy.deepcopy(self._blank)

    def to_storage(self, value):
        """Plain value to store; a copy, so the record can change afterwards."""
        return copy.deepcopy(value)

    def from_storage(self, value):
        """Record value from a stored one, detached from the store."""
        return copy.deepcopy(value)


class StringField(BaseField):
    """A text."""

    _blank = ""


class BooleanField(BaseField):
    """A truth value."""

    _blank = False


class DictField(BaseField):
    """A dictionary."""

    _blank = {}


class ByteField(BaseField):
    """A byte string."""

    _blank = b""
