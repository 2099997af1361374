"""Write the tables of the rules in the docs from the gate's registry, so that they cannot drift.

    python scripts/rule_tables.py            # rewrite the tables in docs/rules.md and docs/history.md
    python scripts/rule_tables.py --check    # exit 1, naming each table that differs, writing nothing

Each table stands between two marker comments, `<!-- NAME:begin -->` and `<!-- NAME:end -->`;
everything else in the files is left as it is. The registry is read from this repository's
source (`src/orna_models/catalogue/gate/registry.py`, which imports nothing but the standard
library), not from an installed copy, so the docs follow the code beside them.
"""
import argparse
import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
REGISTRY = ROOT / "src" / "orna_models" / "catalogue" / "gate" / "registry.py"


def load_registry(path=REGISTRY):
    spec = importlib.util.spec_from_file_location("rule_registry", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses looks the module up while it builds Rule
    spec.loader.exec_module(module)
    return module


def by_category(registry):
    """The rules grouped by category, in the order of the categories, each group in registry order."""
    return sorted(registry.REGISTRY, key=lambda rule: registry.CATEGORIES.index(rule.category))


def table(header, rows):
    lines = [f"| {' | '.join(header)} |", f"|{'---|' * len(header)}"]
    lines.extend(f"| {' | '.join(row)} |" for row in rows)
    return "\n".join(lines)


def rules_table(registry):
    """docs/rules.md: each rule's category, its level in `check`, and when it is found."""
    return table(("rule", "category", "level", "when"),
                 [(rule.id, rule.category, rule.level, rule.doc or rule.text) for rule in by_category(registry)])


def directions_table(registry):
    """docs/history.md: each rule's level backward and forward, with why where the level alone does not say."""
    words = {registry.IF_REQUIRED: "breaking when the old field was required without a default",
             registry.REVIEW: "review (refused by `+review` modes)"}

    def cell(level, note):
        found = words.get(level, level)
        return f"{found} ({note})" if note else found

    return table(("rule", "backward", "forward"),
                 [(rule.id, cell(rule.backward, rule.backward_note), cell(rule.forward, rule.forward_note))
                  for rule in by_category(registry) if rule.backward is not None])


def stored_data_table(registry):
    """docs/history.md: when a document offends each rule tried on stored documents; rules that
    offend alike share a row."""
    rows = {}
    for rule in by_category(registry):
        if rule.on_data is not None:
            rows.setdefault(rule.on_data, []).append(f"`{rule.id}`")
    return table(("rule", "a document offends when"), [(", ".join(ids), when) for when, ids in rows.items()])


# (file under docs/, marker name, the table's writer)
TABLES = (
    ("rules.md", "rules", rules_table),
    ("history.md", "directions", directions_table),
    ("history.md", "stored-data", stored_data_table),
)


def replaced(text, name, body, where):
    begin, end = f"<!-- {name}:begin -->\n", f"\n<!-- {name}:end -->"
    start, stop = text.find(begin), text.find(end)
    if start < 0 or stop < start:
        raise ValueError(f"{where} has no {begin.strip()} ... {end.strip()} around its table")
    return text[:start + len(begin)] + body + text[stop:]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="python scripts/rule_tables.py --check",
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="write nothing; exit 1 when a table differs")
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs", help="the docs folder (default: docs/)")
    args = parser.parse_args(argv)
    registry = load_registry()
    texts, differing = {}, []
    try:
        for file, name, writer in TABLES:
            path = args.docs / file
            if path not in texts:
                texts[path] = path.read_text(encoding="utf-8")
            before = texts[path]
            texts[path] = replaced(before, name, writer(registry), path)
            if texts[path] != before:
                differing.append(f"{path}: the table {name}")
    except (OSError, ValueError) as error:
        parser.exit(2, f"error: {error}\n")
    if args.check:
        for item in differing:
            print(f"{item} differs from the registry; run python scripts/rule_tables.py")
        return 1 if differing else 0
    for path, text in texts.items():
        if path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8")
    for item in differing:
        print(f"rewrote {item}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
