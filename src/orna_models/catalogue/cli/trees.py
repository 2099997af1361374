"""The trees the commands show: a tree as --json prints it, and the tree of a published version."""
import sys

from ..model.description import description, tree_fingerprint
from ..model.texts import one_line
from ..store.history import tree_at


def tree_json(models, **extra):
    """A tree in dump order (its root last) as `describe --json` and `show --json` print it."""
    root = models[-1]
    return {"domain": root.domain, "root": root.name, "fingerprint": tree_fingerprint(models),
            "models": _models_json(models), **extra}


def _models_json(models):
    entries = []
    for model in models:
        entry = {**model.as_json(), "fingerprint": model.fingerprint}
        if model.problems:
            entry["problems"] = model.problems
        entries.append(entry)
    return entries


def version_tree(catalogue, domain, model, number):
    """The models of the tree of version `number` of `domain`/`model`, in dump order; a tree that
    may not be the one published says why on standard error, apart from the output."""
    tree = tree_at(catalogue, domain, model, number)
    if tree.doubt is not None:
        print(f"note: {one_line(tree.doubt)}", file=sys.stderr)
    return [description(item.version.model) for item in tree.entries]
