"""The project's configuration of the gate: `[tool.orna_models]` in pyproject.toml.

```toml
[tool.orna_models]
catalogue = "git:origin/main:catalogue.json"   # any --catalogue address
[tool.orna_models.domains]
shop = ["shopapp.orders:Order", "shopapp.reviews"]   # MODULE:CLASS, or MODULE
[[tool.orna_models.waivers]]
domain = "shop"
model = "Order"
field = "notes"            # optional: without it, an offence of the model itself
rule = "FIELD_REMOVED"
reason = "notes moved to the audit log (SHOP-12)"
```

The file comes with the pull request the gate judges, so it is read strictly: a key the gate
does not know (a typo would silently gate nothing), a value of the wrong type, a name that is no
name, an unknown rule or a blank reason is an error naming the key. Nothing in it is run; the
modules it names are the project's own code, imported as the command line's targets are.
"""
import re
import tomllib
from dataclasses import dataclass

from ..errors import CatalogueError
from ..gate.registry import DIRECTIONS, RULES
from ..gate.waivers import Waiver
from ..model.live import is_root_target

# A configuration file is small; a larger one is not what the tools read.
SIZE_LIMIT = 1 << 20
_KEYS = ("catalogue", "domains", "waivers")
_WAIVER_KEYS = ("domain", "model", "field", "rule", "reason")
_DOMAIN = re.compile(r"^[A-Za-z0-9_][\w.-]*$")


@dataclass(frozen=True)
class ProjectConfig:
    path: str
    catalogue: object  # the catalogue's address, or None
    domains: dict  # domain -> tuple of targets, MODULE:CLASS or MODULE
    waivers: tuple  # gate.waivers.Waiver

    def key(self, *parts):
        """How a message names a key of the file: `tool.orna_models.domains.shop in pyproject.toml`."""
        return f"{'.'.join(('tool.orna_models', *parts))} in {self.path}"


def read_config(path, required=True):
    """The configuration in the file at `path`, or None when it has no `[tool.orna_models]` and
    none is `required`."""
    document = _toml(path)
    tool = document.get("tool", {})
    table = tool.get("orna_models") if isinstance(tool, dict) else None
    if table is None:
        if required:
            raise CatalogueError(f"{path} has no [tool.orna_models] table")
        return None
    at = _Place(path)
    _table(table, at.key())
    _known(table, _KEYS, at, ())
    catalogue = table.get("catalogue")
    if catalogue is not None and (not isinstance(catalogue, str) or not catalogue.strip()):
        raise CatalogueError(f"{at.key('catalogue')}: expected the address of a catalogue as a text")
    return ProjectConfig(path, catalogue, _domains(table.get("domains", {}), at),
                         tuple(_waivers(table.get("waivers", []), at)))


def _toml(path):
    try:
        with open(path, "rb") as file:
            data = file.read(SIZE_LIMIT + 1)
    except OSError as error:
        raise CatalogueError(f"cannot read {path}: {error.strerror}") from None
    if len(data) > SIZE_LIMIT:
        raise CatalogueError(f"{path} is larger than the limit of {SIZE_LIMIT:,} bytes of a configuration file")
    try:
        return tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise CatalogueError(f"{path} is not UTF-8 text: {error}") from None
    except tomllib.TOMLDecodeError as error:
        raise CatalogueError(f"{path} is not TOML: {error}") from None
    except RecursionError:  # tomllib parses nested arrays and tables by recursion
        raise CatalogueError(f"{path} nests arrays or tables deeper than a configuration file may") from None


@dataclass(frozen=True)
class _Place:
    path: str

    def key(self, *parts):
        return f"{self.path}: {'.'.join(('tool.orna_models', *parts))}"


def _table(value, where):
    if not isinstance(value, dict):
        raise CatalogueError(f"{where}: expected a table, got {_kind(value)}")


def _known(table, keys, at, parts):
    for key in table:
        if key not in keys:
            raise CatalogueError(f"{at.key(*parts, key)}: unknown key (known: {', '.join(keys)})")


def _domains(domains, at):
    _table(domains, at.key("domains"))
    found = {}
    for domain, targets in domains.items():
        where = at.key("domains", domain)
        if not _DOMAIN.match(domain):
            raise CatalogueError(f"{where}: {domain!r} is no name of a domain")
        if not isinstance(targets, list) or not targets:
            raise CatalogueError(f"{where}: expected a list of MODULE:CLASS or MODULE, got {_kind(targets)}")
        for index, target in enumerate(targets):
            if not isinstance(target, str) or not is_root_target(target):
                raise CatalogueError(f"{where}[{index}]: expected MODULE:CLASS or MODULE, got {_shown(target)}")
        found[domain] = tuple(dict.fromkeys(targets))
    return found


def _waivers(waivers, at):
    if not isinstance(waivers, list):
        raise CatalogueError(f"{at.key('waivers')}: expected an array of tables ([[tool.orna_models.waivers]])")
    for index, item in enumerate(waivers):
        part = f"waivers[{index}]"
        _table(item, at.key(part))
        _known(item, _WAIVER_KEYS, at, (part,))
        for key in ("domain", "model", "rule", "reason"):
            if key not in item:
                raise CatalogueError(f"{at.key(part)}: no {key} (a waiver names domain, model, rule and reason,"
                                     " and field for an offence of a field)")
        for key in _WAIVER_KEYS:
            if key in item and (not isinstance(item[key], str) or not item[key].strip()):
                raise CatalogueError(f"{at.key(part, key)}: expected a text that is not blank, got"
                                     f" {_shown(item[key])}")
        for key in ("model", "field"):
            if key in item and not item[key].isidentifier():
                raise CatalogueError(f"{at.key(part, key)}: {item[key]!r} is no name of a {key}")
        if item["rule"] not in RULES:
            raise CatalogueError(f"{at.key(part, 'rule')}: unknown rule {item['rule']!r} (see docs/rules.md)")
        if item["rule"] not in DIRECTIONS:
            raise CatalogueError(f"{at.key(part, 'rule')}: {item['rule']} fails nothing, so no waiver accepts it")
        yield Waiver(item["domain"], item["model"], item.get("field"), item["rule"], item["reason"].strip(),
                     at.path)


def _kind(value):
    return {dict: "a table", list: "an array", str: "a text", bool: "a boolean", int: "an integer",
            float: "a number"}.get(type(value), type(value).__name__)


def _shown(value):
    return repr(value) if isinstance(value, str) and len(value) <= 80 else _kind(value)
