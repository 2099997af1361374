"""Which operations of a migration plan contract: they take away what the code of the versions
before the plan still writes, or needs to read.

In expand and contract, the expand steps add what old code ignores, and old writers may go on
writing beside them; the contract steps take away what old code still writes or reads, and are
safe only once no writer of an earlier version is left. Of the kinds of a plan, a fill of a field
the change added (new, and required with a default, a --set value or a hook) expands: old code
does not know the field, writes documents without it that a second run fills, and reads the
documents the run filled as before. Every other kind contracts: a rename, a removal, a narrowing
of choices, a conversion of a field's class, new key fields, a new collection, and a fill of a
field that was there already and became required, which old writers may still leave out.
"""

# The rules whose fills only add a field old code does not know.
EXPANDING_FILLS = ("FIELD_ADDED", "FIELD_ADDED_REQUIRED")


def contracting(plan):
    """What each contracting operation of the plan takes away, in a few words: once each, in the
    plan's order (an operation on a model held at several paths is one change)."""
    found = {}
    for entry in plan["collections"]:
        for operation in entry["operations"]:
            text = _text(operation)
            if text is not None:
                found.setdefault(text)
    return list(found)


def _text(operation):
    kind, name = operation["kind"], f"{operation['model']}.{operation['field']}"
    if kind == "fill":
        return None if operation["rule"] in EXPANDING_FILLS else f"{name} made required"
    return {"rename": lambda: f"{name} renamed to {operation['to']}", "drop": lambda: f"{name} removed",
            "map": lambda: f"the choices of {name} narrowed", "convert": lambda: f"{name} converted",
            "rekey": lambda: f"the key fields of {operation['model']} changed",
            "move": lambda: f"{operation['model']} moved to {operation['to']}"}[kind]()
