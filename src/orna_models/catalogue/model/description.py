"""One description of a model, read the same way from a live dump and from a stored record.

`describe_record` takes a `DataModel` record, whether `dump_models` has just made it from a live
class or the engine has loaded it, and gives a `ModelDescription`: plain data in canonical form
(see `canonical`), so that a live tree and a stored one compare record to record and fingerprint
alike.
"""
import base64
import functools
from dataclasses import dataclass, field

from orna_models._naming import VALUE_TYPES, refusal

from ..errors import CatalogueError
from .canonical import NotCanonical, canonical_text, sha256, to_json
from .params import KnownClasses, decode_params

# The standard-library modules the naming policy lets through hold nothing but value types.
_VALUE_MODULES = frozenset(module for module, _ in VALUE_TYPES)

# The record fields that hold a model's settings, beside its key, module, parent and fields.
SETTINGS = (
    "collection_name", "description", "logger_name", "key_fields", "cluster_fields",
    "partition_info", "privilege_keys", "table_name", "fields_map", "visibility", "parent_domain",
)


# Not frozen: a tree has ten times as many fields as models, and a frozen dataclass is several
# times slower to make. Nothing changes a description once it is made.
# Descriptions are equal exactly when their canonical texts are, so exactly when their
# fingerprints are: Python's `==` holds True equal to 1 and -0.0 to 0.0.
@dataclass(slots=True, eq=False)
class FieldDescription:
    name: str
    field_class: str
    description: object
    params: object
    list_params: object = None
    is_list: bool = False
    # Why the field cannot be read back: parameters that do not decode, cannot be expressed or
    # name a global the rebuild refuses (they then stand in the description as
    # {"$pickle": base64 of the bytes}), and field classes the rebuild refuses.
    problems: tuple = ()
    # The field's canonical text, `canonical_text(self.as_json())`, made with the description.
    text: str = ""

    def __eq__(self, other):
        return isinstance(other, FieldDescription) and self.text == other.text

    __hash__ = None

    def own_params(self):
        """The parameters of the field itself: a list field's own are its list parameters."""
        return self.list_params if self.is_list else self.params

    def held_class(self):
        """The class name of the document class the field holds, or None."""
        reference = self.params.get("document_type") if isinstance(self.params, dict) else None
        if isinstance(reference, dict) and isinstance(reference.get("class"), str):
            return reference["class"]
        return None

    def item_field(self):
        """A list field's item field, described as a field of its own; None when it is unknown.

        The item's class is referenced in the list parameters; the item's own parameters, its
        description among them, are the list field's `params`.
        """
        list_params = self.list_params if isinstance(self.list_params, dict) else {}
        reference = list_params.get("field_class")
        if not (isinstance(reference, dict) and isinstance(reference.get("module"), str)
                and isinstance(reference.get("class"), str)):
            return None
        params = dict(self.params) if isinstance(self.params, dict) else {}
        description = params.pop("description", "")
        return FieldDescription(name=self.name, field_class=f"{reference['module']}.{reference['class']}",
                                description=description, params=params)

    def as_json(self):
        entry = {"name": self.name, "class": self.field_class, "description": self.description,
                 "params": self.params}
        if self.is_list:
            entry["list_params"] = self.list_params
        return entry


def require_readable(models):
    """Raise NotCanonical, naming the model and field, for the first parameters that could not be read.

    Such a field's parameters stand in its description only as bytes: whatever is derived from
    them (whether it is required, the class it holds) is unknown, so nothing is derived.
    """
    for model in models:
        if model.problems:
            raise NotCanonical(f"model {model.key_text}: {model.problems[0]}")


@dataclass(frozen=True, eq=False)
class ModelDescription:
    domain: str
    name: str
    module: str
    kind: str
    parent: str
    settings: dict
    fields: tuple = field(default=())

    def __eq__(self, other):
        return isinstance(other, ModelDescription) and self.canonical_text == other.canonical_text

    __hash__ = None

    @property
    def key(self):
        return self.domain, self.name

    @property
    def key_text(self):
        return f"{self.domain}/{self.name}"

    @property
    def problems(self):
        return [f"field {f.name!r}: {problem}" for f in self.fields for problem in f.problems]

    @functools.cached_property
    def content(self):
        """The model in canonical form, without its fingerprint (shared: do not change it)."""
        return {
            "name": self.name, "domain": self.domain, "module": self.module, "kind": self.kind,
            "parent": self.parent, "settings": self.settings,
            "fields": [f.as_json() for f in self.fields],
        }

    def as_json(self):
        """The model in canonical form, without its fingerprint: a new dictionary."""
        return dict(self.content)

    @functools.cached_property
    def fingerprint(self):
        return sha256(self.canonical_text)

    @functools.cached_property
    def canonical_text(self):
        """`canonical_text(self.content)`, put together from the texts its fields already have."""
        # The keys in sorted order: domain, fields, then kind, module, name, parent, settings.
        head = canonical_text({"domain": self.domain})[:-1]
        tail = canonical_text({"kind": self.kind, "module": self.module, "name": self.name,
                               "parent": self.parent, "settings": self.settings})[1:]
        return f'{head},"fields":[{",".join(item.text for item in self.fields)}],{tail}'


def tree_fingerprint(models):
    """The SHA-256 of the models' fingerprints in the order given, one a line."""
    return sha256("".join(f"{model.fingerprint}\n" for model in models))


def record_description(record, shared=None):
    """`describe_record` of a record the engine gave or the dump made; a record that cannot be
    described (a stored one whose fields hold the wrong kind) is a CatalogueError naming it."""
    try:
        return describe_record(record, shared)
    except NotCanonical as error:
        raise CatalogueError(str(error)) from None
    except (AttributeError, TypeError) as error:  # a stored record whose fields hold the wrong kind
        name = getattr(record, "model_name", "?")
        raise CatalogueError(f"the record of model {name} is damaged: {type(error).__name__}: {error}") from None


def description(model):
    """The description of a canonical model object (a version's, checked as it was read)."""
    fields = []
    for item in model["fields"]:
        is_list = "list_params" in item
        fields.append(FieldDescription(
            name=item["name"], field_class=item["class"], description=item["description"], params=item["params"],
            list_params=item.get("list_params"), is_list=is_list, text=canonical_text(item),
        ))
    return ModelDescription(domain=model["domain"], name=model["name"], module=model["module"], kind=model["kind"],
                            parent=model["parent"], settings=model["settings"], fields=tuple(fields))


def describe_record(record, shared=None):
    """The description of one `DataModel` record.

    `shared` is a dictionary the caller keeps for the records of a tree (a live tree and its
    stored records hold the same bytes and fields): it maps parameter bytes to what they decode
    to, the contents of a field record to its description, and a setting to its stored form.
    Records are data, so equal contents always describe alike: what the parameters may name of
    the application is what the record itself names (see `params.KnownClasses`), and what was
    decoded under other kinds is decoded again.
    """
    shared = {} if shared is None else shared
    known = KnownClasses(record)
    settings = {}
    for name in SETTINGS:
        value = getattr(record, name, None)
        if value is not None:
            settings[name] = _setting(record, name, value, shared)
    return ModelDescription(
        domain=record.domain_name,
        name=record.model_name,
        module=record.model_module,
        # Only a stored class records the collection its documents go to.
        kind="stored" if getattr(record, "collection_name", None) is not None else "embedded",
        parent=f"{record.parent_module}.{record.parent_class}",
        settings={key: settings[key] for key in sorted(settings)},
        fields=tuple(describe_field(item, shared, known) for item in record.field_list or ()),
    )


def _setting(record, name, value, shared):
    """The canonical form of a setting as `save` writes it, so that a live record and the one the
    engine gives back describe alike: a list field stores a tuple (`_key_fields = ("a", "b")`) as
    a list. Values of one canonical form are stored alike, so each is stored once a tree.
    """
    try:
        key = ("setting", name, canonical_text(to_json(value)))
        if key not in shared:
            shared[key] = to_json(_as_stored(record, name, value))
        return shared[key]
    except NotCanonical as error:
        raise NotCanonical(f"model {record.model_name}: setting {name}: {error}") from None


def _as_stored(record, name, value):
    # Through a record that holds this setting alone: the display data of the whole record would
    # copy every field record.
    try:
        return type(record)(**{name: value}).get_display_data()[name]
    except Exception as error:
        raise NotCanonical(f"it cannot be stored: {type(error).__name__}: {error}") from None


def describe_field(record, shared=None, known=None):
    """The description of one `DataField` record (`shared` as for `describe_record`; `known` the
    KnownClasses of the record that holds it)."""
    shared = {} if shared is None else shared
    known = KnownClasses() if known is None else known
    contents = (record.field_name, record.module_name, record.class_name, record.description,
                record.field_params, record.list_params)
    try:
        described, asked = shared[contents]
    except KeyError:
        pass
    except TypeError:  # a damaged record holding a list where a text belongs: nothing to share
        return _describe_field(*contents, shared, known)[0]
    else:
        if _agrees(asked, known):
            return described
    described, asked = shared[contents] = _describe_field(*contents, shared, known)
    return described


def _agrees(asked, known):
    """Whether `known` gives the application's classes in `asked` the kinds they had there."""
    return all(known.application_kind(dotted) == kind for dotted, kind in asked.items())


def _describe_field(name, module_name, class_name, description, field_params, list_params, shared, known):
    """The field's description, and the kinds of the application's classes its parameters named."""
    is_list = isinstance(list_params, bytes)
    problems = [_refused_class("field class", module_name, class_name)]
    params, problem, asked = _params(field_params, shared, known)
    problems.append(problem)
    if is_list:
        list_params, problem, list_asked = _params(list_params, shared, known)
        asked = {**asked, **list_asked}
        reference = list_params.get("field_class") if isinstance(list_params, dict) else None
        if isinstance(reference, dict) and reference.keys() == {"module", "class"}:
            problems.append(_refused_class("item field class", reference["module"], reference["class"]))
        problems.append(problem)
    problems = [problem for problem in problems if problem]
    described = FieldDescription(
        name=name,
        field_class=f"{module_name}.{class_name}",
        description=description,
        params=params,
        list_params=list_params if is_list else None,
        is_list=is_list,
        problems=tuple(problems),
    )
    described.text = canonical_text(described.as_json())
    return described, asked


def _params(data, shared, known):
    """(canonical parameters, None, kinds asked), or (a stand-in, why, kinds asked) when the bytes
    cannot be expressed; the kinds asked are those of the application's classes they name."""
    if not isinstance(data, (bytes, bytearray)):
        return None, f"parameters are {type(data).__name__}, not bytes", {}
    data = bytes(data)
    found = shared.get(data)
    if found is None or not _agrees(found[2], known):
        asked = {}
        found = shared[data] = (*_decode(data, known, asked), asked)
    return found


def _decode(data, known, asked):
    # What the rebuild's decoder refuses stands as bytes: a display of anything else would not be
    # what a rebuild gives.
    try:
        return to_json(decode_params(data, known, asked)), None
    except NotCanonical as error:
        problem = f"parameters cannot be expressed: {error}"
    except Exception as error:  # damaged or refused bytes are reported on the field, never raised
        problem = f"parameters do not decode: {type(error).__name__}: {error}"
    return {"$pickle": base64.b64encode(data).decode("ascii")}, problem


def _refused_class(what, module_name, class_name):
    """Why the rebuild refuses the class a record names, or None.

    Decided from the names alone, as the naming policy decides: whether an admitted module then
    holds such a class is only known by importing it, which is the rebuild's to do.
    """
    if not (isinstance(module_name, str) and isinstance(class_name, str)):
        return f"{what} is not named by texts"
    reason = _refusal(module_name)
    return None if reason is None else f"{what} {module_name}.{class_name} is refused: {reason}"


def _refusal(module_name):
    """The naming policy's refusal of a module that would hold a field, document or enum class."""
    if module_name in _VALUE_MODULES:
        return f"{module_name!r} holds no field, document or enum class"
    return refusal(module_name)
