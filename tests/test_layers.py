"""The catalogue's packages import only downward, and no module imports itself round a circle.

Read from the source with `ast`, imports inside functions included, so a lazy import cannot hide
a circle or a climb.
"""
import ast
import pathlib

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"
PACKAGE = "orna_models.catalogue"
# From the top down: a layer imports only from the layers after it (and from within itself).
LAYERS = ("cli", "operations", "store", "formats", "gate", "model", "errors")


def module_names():
    """Every module under src/orna_models, by dotted name: its file."""
    found = {}
    for path in sorted((SOURCE / "orna_models").rglob("*.py")):
        parts = list(path.relative_to(SOURCE).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


MODULES = module_names()


def imports_in(text, name, is_package=False):
    """The modules of this source tree that the source `text` of module `name` imports, anywhere
    in it (a package's own `__init__` when `is_package`)."""
    package = name if is_package else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                base = ".".join([*parts[:len(parts) - node.level + 1], *([base] if base else [])])
            # `from package import module` imports the module; `from module import name`, the module.
            found.update(f"{base}.{alias.name}" if f"{base}.{alias.name}" in MODULES else base
                         for alias in node.names)
    return {module for module in found if module in MODULES and module != name}


GRAPH = {name: imports_in(path.read_text(encoding="utf-8"), name, path.name == "__init__.py")
         for name, path in MODULES.items()}


def layer(module):
    """The index in LAYERS of a catalogue module's layer; None for the package's own API and for
    modules outside the catalogue."""
    if not module.startswith(PACKAGE + "."):
        return None
    return LAYERS.index(module[len(PACKAGE) + 1:].split(".")[0])


def climbs(module, imported):
    """The modules of `imported` in a layer above the one of `module` (the package's API is above all)."""
    return sorted(other for other in imported
                  if other == PACKAGE or (layer(other) is not None and layer(other) < layer(module)))


def circle(graph):
    """A circle of imports in `graph` (module -> the modules it imports) as a list of modules, or None.

    Depth first without recursion: an edge back to a module on the path closes a circle.
    """
    state = {}  # module -> "open" while on the path, "done" once every import of it is walked
    for start in sorted(graph):
        if start in state:
            continue
        path, stack = [start], [iter(sorted(graph[start]))]
        state[start] = "open"
        while stack:
            following = next(stack[-1], None)
            if following is None:
                state[path.pop()] = "done"
                stack.pop()
            elif state.get(following) == "open":
                return path[path.index(following):] + [following]
            elif following not in state:
                state[following] = "open"
                path.append(following)
                stack.append(iter(sorted(graph.get(following, ()))))
    return None


def test_every_catalogue_module_is_in_a_layer():
    for module in MODULES:
        if module.startswith(PACKAGE + "."):
            assert module[len(PACKAGE) + 1:].split(".")[0] in LAYERS, module


@pytest.mark.parametrize("module", sorted(name for name in MODULES if layer(name) is not None))
def test_imports_only_downward(module):
    found = climbs(module, GRAPH[module])
    assert not found, f"{module} imports from a layer above it: {', '.join(found)}"


def test_no_import_circle():
    found = circle(GRAPH)
    assert found is None, f"an import circle: {' -> '.join(found)}"


def test_what_the_checks_catch():
    """A lazy import inside a function is read, a climb is found, and so is a circle."""
    lazy = imports_in("def opened():\n    from ..formats import baseline_file\n", f"{PACKAGE}.gate.summary")
    assert lazy == {f"{PACKAGE}.formats.baseline_file"}
    assert climbs(f"{PACKAGE}.gate.summary", lazy) == sorted(lazy)
    assert climbs(f"{PACKAGE}.formats.tree_file", {f"{PACKAGE}.gate.summary", f"{PACKAGE}.errors"}) == []
    assert circle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert circle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None
    assert f"{PACKAGE}.store.baseline_engine" in GRAPH[f"{PACKAGE}.store.open"]
    assert f"{PACKAGE}.cli.main" in GRAPH["orna_models.__main__"]
