"""MODEL_NAME_COLLISION: another module's class of the same name, held by another tree, is stored
under a candidate's key.

Two classes would rebuild from one record: whichever is stored last, the other reads wrong. The
rule is refused whatever the mode, in both directions; its facts are in `registry` with the others.
"""
from ..model.modes import BACKWARD, FORWARD
from .compare import change
from .verdict import Offence


def collisions(models, current, heads, stored_models, defines):
    """An offence for each model whose stored record is another module's class of the same name.

    The stored class is another's when a stored model outside this tree holds it and its module
    still defines a class of that name: replacing its record would change what that tree
    rebuilds. When only this tree's models hold it, or its old module no longer defines it, the
    class has moved to another module, which is no offence. `current` maps each model's key to
    its stored description (or None), `heads` to its history head; `stored_models(domain)` gives
    every stored model of a domain (NotImplementedError from an engine that cannot search);
    `defines(module, name, judged_module)` whether the code still defines another class `name`
    in `module` than the one judged.
    """
    keys = {model.key for model in models}
    found = {}
    for model in models:
        old = current[model.key]
        if old is None or old.module == model.module:
            continue
        try:
            others = stored_models(model.domain)
        except NotImplementedError:
            continue  # an engine that cannot search: the holders cannot be known
        theirs = [other.name for other in others if other.key not in keys and _holds(other, model.name)]
        if not theirs or not defines(old.module, model.name, model.module):
            continue
        ours = [other.name for other in models if _holds(other, model.name)]
        head = heads.get(model.key)
        found[model.key] = Offence(change(
            "MODEL_NAME_COLLISION", model.name, None, old.module, model.module,
            f"{model.domain}/{model.name}: {model.module}.{model.name} (held by {', '.join(ours) or 'nothing'})"
            f" would replace the stored {old.module}.{model.name} (held by {', '.join(theirs)}):"
            " two classes of one name in one domain; rename one or give it another domain",
        ), (head.number if head else "current",), (BACKWARD, FORWARD), mode=None)
    return found


def _holds(model, name):
    return any(item.held_class() == name for item in model.fields)
