"""The compatibility modes: the directions each guards, and whether it compares with every version.

Backward: the new class reads correctly every document stored under the versions it is compared
with. Forward: processes holding those versions read correctly what the new class stores. A mode
names the directions it guards and whether it compares with the latest version of a lineage or
with every version of it (transitive).
"""
BACKWARD, FORWARD = "backward", "forward"

# Mode name: (directions guarded, transitive).
_PLAIN_MODES = {
    "backward": ((BACKWARD,), False),
    "backward-transitive": ((BACKWARD,), True),
    "forward": ((FORWARD,), False),
    "forward-transitive": ((FORWARD,), True),
    "full": ((BACKWARD, FORWARD), False),
    "full-transitive": ((BACKWARD, FORWARD), True),
    "none": ((), False),
}
# A mode named with this suffix also refuses the changes a person has to review: it is stored
# as the mode's own name, so it is set, shown and rechecked as any other mode.
REVIEW_SUFFIX = "+review"
# Mode name: (directions guarded, transitive, refuses changes to review).
MODES = {
    **{name: (*value, False) for name, value in _PLAIN_MODES.items()},
    **{name + REVIEW_SUFFIX: (*value, True) for name, value in _PLAIN_MODES.items() if value[0]},
}
DEFAULT_MODE = "backward-transitive"


def effective_mode(modes, model):
    """The mode of a model: its own, else its domain's, else the default."""
    return modes.get(model) or modes.get("") or DEFAULT_MODE
