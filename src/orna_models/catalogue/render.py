"""Output for people: canonical values as short text, and aligned tables."""

WIDTH = 48  # longest old/new value shown in a table cell before it is cut


def value_text(value):
    """A canonical value as text a Python developer reads at once."""
    if isinstance(value, dict):
        if len(value) == 1:
            (tag, inner), = value.items()
            if tag in _TAGGED:
                return _TAGGED[tag](inner)
        if value.keys() == {"module", "class"}:
            return f"{value['module']}.{value['class']}"
        return "{" + ", ".join(f"{key}={value_text(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(map(value_text, value)) + "]"
    return repr(value)


def _items(values):
    return ", ".join(map(value_text, values))


_TAGGED = {
    "$tuple": lambda items: f"({_items(items)}{',' if len(items) == 1 else ''})",
    "$set": lambda items: "{" + _items(items) + "}" if items else "set()",
    "$frozenset": lambda items: f"frozenset({{{_items(items)}}})",
    "$class": lambda dotted: dotted,
    "$enum": lambda inner: f"{inner['class']}({value_text(inner['value'])})",
    "$object": lambda inner: f"{inner['class']}({value_text(inner['state'])})",
    "$dict": lambda pairs: "{" + ", ".join(f"{value_text(k)}: {value_text(v)}" for k, v in pairs) + "}",
    "$pickle": lambda data: "<parameters that cannot be shown>",
}


def cell(value):
    """A value for a table cell: short text, cut at WIDTH characters."""
    text = "" if value is None else value_text(value)
    return text if len(text) <= WIDTH else text[: WIDTH - 1] + "…"


def print_table(rows, out, indent=""):
    """Rows of texts as aligned columns; the first row is the header, the last column not padded."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        padded = [text.ljust(width) for text, width in zip(row, widths)]
        print(indent + "  ".join([*padded, row[-1]]).rstrip(), file=out)


def print_models(models, out):
    """Each model with its settings and a table of its fields."""
    for model in models:
        print(f"{model.name}  domain={model.domain}  kind={model.kind}  module={model.module}"
              f"  parent={model.parent}  fingerprint={model.fingerprint[:16]}", file=out)
        for name, value in model.settings.items():
            print(f"  {name}: {value_text(value)}", file=out)
        rows = [("field", "class", "description", "parameters")]
        for item in model.fields:
            params = value_text(item.params)
            if item.is_list:
                params = f"item {params}  list {value_text(item.list_params)}"
            rows.append((item.name, item.field_class, value_text(item.description), params))
        print_table(rows, out, indent="    ")
        for problem in model.problems:
            print(f"  problem: {problem}", file=out)
        print(file=out)
