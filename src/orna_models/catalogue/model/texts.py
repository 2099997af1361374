"""The words of messages: canonical values as short text, counts and articles, names as shown.

For every message, page and report alike; nothing here knows of a terminal (see `cli.tables`).
"""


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


def plural(count, noun):
    """`1 model`, `2 models`."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def with_article(text):
    """`a StringField`, `an orna_fields.DictField`: the article by the first letter's sound."""
    return f"{'an' if text[:1].lower() in 'aeio' else 'a'} {text}"


def one_line(text):
    """Stored text as it is shown outside `--json`: on one line, and inert in a terminal or a log.

    Each character that is not printable (a line break of any kind, a carriage return, an escape
    that a terminal obeys, a C0 or C1 control, a bidirectional override, a line or paragraph
    separator) is written as its Python escape (`\\n`, `\\x1b`, `\\u2028`), so no stored text starts a
    line of its own, which a CI log could take for a workflow command. A text that needs no escape
    is shown as it is; one that does has its backslashes doubled too, so what is shown says exactly
    what is stored.
    """
    if text.isprintable():
        return text
    return "".join(char if char.isprintable() and char != "\\" else char.encode("unicode_escape").decode("ascii")
                   for char in text)


def shown(name):
    """A name as a message shows it: as it is, or escaped when it holds a line break or the like."""
    return name if name.isprintable() else ascii(name)


def versions_upto(number):
    """`version 1`, `versions 1 to 3`: the versions a retirement names."""
    return "version 1" if number == 1 else f"versions 1 to {number}"


def numbers_text(numbers):
    """`version 4`, `versions 1, 3 to 7`: ascending version numbers, runs of three or more as ranges."""
    runs = []
    for number in numbers:
        if runs and runs[-1][1] + 1 == number:
            runs[-1][1] = number
        else:
            runs.append([number, number])
    parts = [str(first) if first == last else f"{first}, {last}" if last == first + 1 else f"{first} to {last}"
             for first, last in runs]
    return f"{'version' if len(numbers) == 1 else 'versions'} {', '.join(parts)}"
