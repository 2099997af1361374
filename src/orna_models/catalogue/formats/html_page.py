"""A catalogue as one HTML page that works opened from disk, with no network at all.

The page lists the models of one tree or of a whole catalogue: an index with a filter box, then
a section per model with its settings, its fields as a table, a diagram of its neighbourhood
(the models it holds and the models that hold it, drawn by Graphviz, each node a link to its
model's section), its parent and its holders; with history, its versions as a timeline and the
changes between them; with a check report, a banner on each model the report names.

Every text that comes from a catalogue passes through `_e` (`html.escape` of `one_line`) where it enters the
page, and a Content-Security-Policy admits nothing but the page's own style and its one script,
so a hostile name or description can only ever show as text.
"""
import base64
import hashlib
import html
import re
import shutil
from dataclasses import dataclass, field

from ..errors import CatalogueError
from ..model.description import tree_fingerprint
from ..model.ledger import time_text
from ..model.texts import one_line, plural, value_text
from .diagrams import INSTALL_HINT, LIST_MARK, draw_svg, field_classes



def _e(text):
    # Stored text stays on one line in the page's source too, as a log or a grep shows it.
    return html.escape(one_line(text))


# Names that may stand in an anchor as they are; any other name gets a slug and a hash.
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_]+")
_SLUG_UNSAFE = re.compile(r"[^A-Za-z0-9_]")
# What `dot -Tsvg` writes before the <svg> element of each graph, and comments inside it.
_SVG_PREAMBLE = re.compile(r"^.*?(?=<svg\b)", re.S)
_SVG_COMMENT = re.compile(r"<!--.*?-->\n?", re.S)
# Node and edge titles name the DOT ids the page made up (n0, n1, ...); their tooltips say more.
_SVG_TITLE = re.compile(r"<title>[^<]*</title>\n?")

STYLE = """\
:root{color-scheme:light dark;font-family:system-ui,sans-serif;line-height:1.45}
body{margin:0 auto;max-width:100rem;padding:0 1rem}
a{color:LinkText}
:focus-visible{outline:3px solid Highlight;outline-offset:2px}
.skip{position:absolute;left:-100vw}.skip:focus{position:static}
code,.fingerprint{overflow-wrap:anywhere;font-family:ui-monospace,monospace}
.wide{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;min-width:100%}
th,td{border-bottom:1px solid #8886;padding:.2rem .5rem;text-align:left;vertical-align:top}
td code{white-space:nowrap}
caption{text-align:left;font-weight:bold}
h1{font-size:clamp(1.4rem,5vw,2rem)}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.1rem 1rem}dd{margin:0;overflow-wrap:anywhere}
figure{margin:1rem 0}svg{max-width:100%;height:auto}
.note,.banner{border-left:.3rem solid #888;padding:.3rem 1rem;background:#8881}
.banner{border-color:#d80}.banner.breaking{border-color:#c00}
.timeline{list-style:none;padding-left:0}.timeline>li{border-left:.2rem solid #8886;padding-left:1rem}
section.model{border-top:1px solid #8886;margin-top:2rem}
#index ul{padding-left:1.2rem}
input[type=search]{font:inherit;width:100%;max-width:24rem;box-sizing:border-box}
@media (min-width:64rem){
 .layout{display:grid;grid-template-columns:20rem minmax(0,1fr);gap:2rem}
 #index{position:sticky;top:0;max-height:100vh;overflow-y:auto}
}
"""

# Typing in the box hides the index entries whose text does not hold what was typed.
SCRIPT = """\
const box = document.getElementById("filter");
const entries = [...document.querySelectorAll("#index li[data-text]")];
const groups = [...document.querySelectorAll("#index [data-group]")];
const count = document.getElementById("count");
document.getElementById("filter-box").hidden = false;
box.addEventListener("input", () => {
  const wanted = box.value.trim().toLowerCase();
  let shown = 0;
  for (const entry of entries) {
    entry.hidden = !entry.dataset.text.includes(wanted);
    shown += entry.hidden ? 0 : 1;
  }
  for (const group of groups) group.hidden = !group.querySelector("li:not([hidden])");
  count.textContent = `${shown} of ${entries.length} models shown`;
});
"""

_SCRIPT_HASH = base64.b64encode(hashlib.sha256(SCRIPT.encode("utf-8")).digest()).decode("ascii")
CONTENT_POLICY = f"default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-{_SCRIPT_HASH}'"


@dataclass
class PageContent:
    """What a page shows beyond the models themselves."""

    title: str
    models: list
    # Held models a stored tree lacks (records.Missing).
    missing: list = field(default_factory=list)
    # (domain, name) -> SVG text; None when Graphviz was not at hand (`diagram_note` says why).
    diagrams: dict = None
    diagram_note: str = ""
    # (domain, name) -> list of history Versions, oldest first; None when no history was read.
    versions: dict = None
    # A check.CheckReport of live code against the catalogue, or None.
    check: object = None
    # (domain, name) -> changes between consecutive versions: [(number, [compare.Change])].
    version_changes: dict = None
    # (domain, name) -> the uses the ledger records, by version (ledger.VersionUse); None when none
    # are; a use is live when seen within `uses_window` (its text) before `uses_now`.
    uses: dict = None
    uses_window: tuple = ("7d", 604800)
    uses_now: float = 0.0
    # The ledger's damaged records (store.ledger.Damaged), whose uses the page cannot show.
    uses_damaged: list = field(default_factory=list)
    # (domain, name) -> the versions.Retirement in force (the latest), for models that have one.
    retired: dict = None


# ---- anchors and relations ----


def anchor(domain, name):
    """The id of a model's section: readable where the names allow it, unique in any case."""
    if _PLAIN_NAME.fullmatch(domain) and _PLAIN_NAME.fullmatch(name):
        return f"model-{domain}-{name}"
    digest = hashlib.sha256(f"{domain}\0{name}".encode("utf-8")).hexdigest()[:12]
    return f"model-{_SLUG_UNSAFE.sub('_', domain)}-{_SLUG_UNSAFE.sub('_', name)}-{digest}"


@dataclass
class Relations:
    """Who holds whom among the models of a page, keyed by (domain, name)."""

    keys: set
    held: dict  # key -> [(field name, held key, is list)], held keys possibly not on the page
    holders: dict  # key -> [(holder key, field name)]
    parents: dict  # dotted "module.Class" -> key of the model of that class on the page


def relations(models):
    keys = {model.key for model in models}
    classes = {}
    for model in models:
        classes.setdefault((model.module, model.name), []).append(model.key)
    held, holders = {}, {model.key: [] for model in models}
    for model in models:
        entries = []
        for item in model.fields:
            target = _held_key(model, item, keys, classes)
            if target is not None:
                entries.append((item.name, target, item.is_list))
                if target in holders and (model.key, item.name) not in holders[target]:
                    holders[target].append((model.key, item.name))
        held[model.key] = entries
    parents = {f"{model.module}.{model.name}": model.key for model in models}
    return Relations(keys, held, holders, parents)


def _held_key(model, item, keys, classes):
    """The key of the model a field holds: under its holder's domain, as a stored tree looks it
    up, else the one model of that module and class on the page (a live class that declares a
    domain of its own keeps it)."""
    name = item.held_class()
    if name is None:
        return None
    key = (model.domain, name)
    if key not in keys:
        found = classes.get((item.params["document_type"].get("module"), name), [])
        if len(found) == 1:
            return found[0]
    return key


# ---- diagrams ----


def neighbourhood_dot(model, links):
    """A small digraph of the model, the models it holds and those that hold it; nodes link to sections."""
    key = model.key
    nodes = {key: "n0"}
    lines = [
        "digraph neighbourhood {",
        '  graph [rankdir=LR, fontname="Helvetica"];',
        '  node [shape=box, style=rounded, fontname="Helvetica", fontsize=10];',
        '  edge [fontname="Helvetica", fontsize=9];',
        f"  n0 [{_node_attributes(key, [model.name, f'«{model.kind}»'], links)}, penwidth=2];",
    ]

    def node(other):
        if other not in nodes:
            nodes[other] = f"n{len(nodes)}"
            missing = other not in links.keys
            attributes = _node_attributes(other, [other[1], "«missing»"] if missing else [other[1]], links)
            dashed = ', style="rounded,dashed"' if missing else ""
            lines.append(f"  {nodes[other]} [{attributes}{dashed}];")
        return nodes[other]

    for field_name, target, is_list in links.held[key]:
        mark = f', headlabel="{LIST_MARK}"' if is_list else ""
        lines.append(f"  n0 -> {node(target)} [label={_quoted(field_name)}{mark}];")
    for holder, field_name in links.holders[key]:
        if holder == key:  # a model that holds itself: its edge is drawn already
            continue
        lines.append(f"  {node(holder)} -> n0 [label={_quoted(field_name)}];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def _node_attributes(key, label_lines, links):
    """Label, tooltip, and the link to the model's section when it has one."""
    label = "\\n".join(_quoted(line)[1:-1] for line in label_lines)
    attributes = f'label="{label}", tooltip={_quoted(f"{key[0]}/{key[1]}")}'
    if key in links.keys:
        attributes += f', URL="#{anchor(*key)}"'
    return attributes


def _quoted(text):
    """A DOT quoted string showing `text` as it is on one line (a backslash would start an escape)."""
    text = " ".join(text.splitlines())
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def draw(models, links=None):
    """(key -> SVG of each model's neighbourhood, note); without Graphviz the mapping is None
    and the note says why, and the page still works."""
    links = links or relations(models)
    if shutil.which("dot") is None:
        return None, f"Diagrams are left out: Graphviz's dot is not installed ({INSTALL_HINT})."
    pictures = run_dot("".join(neighbourhood_dot(model, links) for model in models), len(models))
    return {model.key: picture for model, picture in zip(models, pictures)}, ""


def run_dot(source, count):
    """The `count` graphs of the DOT text drawn as SVG elements, by one run of `dot`.

    A graph a model apiece stays small at any size of catalogue, where one graph of the whole
    tree grows past reading; `dot` draws graphs one after the other, so one process does them all.
    """
    svg = draw_svg(source)
    pictures = svg.decode("utf-8").split('<?xml version="1.0"')[1:]
    if len(pictures) != count:
        raise CatalogueError(f"dot drew {len(pictures)} diagrams for {count} graphs")
    return [_inline_svg(picture) for picture in pictures]


def _inline_svg(picture):
    """One SVG document of `dot` as an element to put in a page.

    Graphviz numbers the elements of each graph from 1; inside one page those ids would clash,
    and nothing refers to them, so they go. Text inside the picture is escaped by Graphviz, so
    `<` only ever starts a tag, and the patterns below meet only tags.
    """
    picture = _SVG_PREAMBLE.sub("", picture, count=1)
    picture = _SVG_COMMENT.sub("", picture)
    picture = _SVG_TITLE.sub("", picture)
    # Chromium takes an SVG link for a link (in the accessibility tree) only by its plain href.
    picture = picture.replace("<a xlink:href=", "<a href=")
    return _SVG_ID.sub(r"\1", picture).strip()


_SVG_ID = re.compile(r'(<\w+) id="[^"]*"')


# ---- the page ----


def render(content):
    """The page as text: the same content always gives the same bytes."""
    links = relations(content.models)
    parts = [_head(content.title), _header(content), '<div class="layout">', _index(content.models),
             '<main id="models" tabindex="-1">', _summary(content)]
    parts += [_section(model, content, links) for model in content.models]
    parts += ["</main>", "</div>", f"<script>{SCRIPT}</script>", "</body>", "</html>", ""]
    return "\n".join(parts)


def _head(title):
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="{CONTENT_POLICY}">
<title>{_e(title)}</title>
<style>
{STYLE}</style>
</head>
<body>
<a class="skip" href="#models">Skip to the models</a>"""


def _header(content):
    return f"<header><h1>{_e(content.title)}</h1></header>"


def _index(models):
    domains = {}
    for model in models:
        domains.setdefault(model.domain, []).append(model)
    parts = ['<nav id="index" aria-labelledby="index-heading">', '<h2 id="index-heading">Models</h2>',
             '<p id="filter-box" hidden><label for="filter">Filter models</label><br>'
             '<input type="search" id="filter" autocomplete="off" aria-describedby="count"></p>',
             f'<p id="count" aria-live="polite">{plural(len(models), "model")}</p>']
    for domain, members in sorted(domains.items()):
        parts.append(f'<section data-group aria-label="domain {_e(domain)}"><h3>{_e(domain)}</h3><ul>')
        for model in sorted(members, key=lambda item: item.name):
            text = f"{model.domain} {model.name} {model.kind}".lower()
            parts.append(f'<li data-text="{_e(text)}"><a href="#{anchor(*model.key)}">{_e(model.name)}</a>'
                         f" <small>{_e(model.kind)}</small></li>")
        parts.append("</ul></section>")
    parts.append("</nav>")
    return "\n".join(parts)


def _summary(content):
    parts = []
    if content.check is not None:
        parts.append(_check_summary(content.check))
    if content.missing:
        items = "".join(f"<li>{_e(m.holder)}.{_e(m.field)} holds {_e(m.domain)}/{_e(m.name)},"
                        " which is not stored</li>" for m in content.missing)
        parts.append(f'<div class="note" role="note"><p>Missing models:</p><ul>{items}</ul></div>')
    if content.diagram_note:
        parts.append(f'<p class="note" role="note">{_e(content.diagram_note)}</p>')
    if content.uses_damaged:
        items = "".join(f"<li>{_e(item.text)}</li>" for item in content.uses_damaged)
        parts.append('<div class="note" role="note"><p>Damaged ledger records, whose uses are not shown:</p>'
                     f"<ul>{items}</ul></div>")
    return "\n".join(parts)


def _check_summary(report):
    # The banner names the checked root as a link to its section, where the changes are listed.
    root = f'<a href="#{anchor(report.domain, report.root)}">{_e(report.domain)}/{_e(report.root)}</a>'
    if report.in_sync:
        return f'<p class="banner" role="status">The code of {root} is in sync with the catalogue.</p>'
    level = "breaking" if report.breaking else "compatible"
    text = f": {plural(len(report.changes), 'change')}, {level}."
    return f'<p class="banner {level}" role="status">The code of {root} differs from the catalogue{_e(text)}</p>'


def _section(model, content, links):
    key = model.key
    heading = f"heading-{anchor(*key)}"
    parts = [f'<section class="model" id="{anchor(*key)}" aria-labelledby="{heading}">',
             f'<h2 id="{heading}">{_e(model.name)} <small>{_e(model.domain)}</small></h2>']
    if content.check is not None:
        parts.append(_check_banner(model, content.check))
    parts.append(_facts(model, links))
    parts.append(_fields(model, links))
    if model.problems:
        items = "".join(f"<li>{_e(problem)}</li>" for problem in model.problems)
        parts.append(f'<div class="note" role="note"><p>Parameters that cannot be shown:</p><ul>{items}</ul></div>')
    parts.append(_diagram(model, content, links))
    parts.append(_holders(model, links))
    if content.versions is not None:
        parts.append(_timeline(model, content))
    if content.uses and content.uses.get(model.key):
        parts.append(_uses(content.uses[model.key], content))
    parts.append('<p><a href="#index">Back to the index</a></p></section>')
    return "\n".join(part for part in parts if part)


def _facts(model, links):
    rows = [("kind", _e(model.kind)), ("module", f"<code>{_e(model.module)}</code>"),
            ("parent", _parent(model, links)),
            ("fingerprint", f'<span class="fingerprint">{_e(model.fingerprint)}</span>')]
    rows += [(name, _e(value_text(value))) for name, value in model.settings.items()]
    items = "".join(f"<dt>{_e(name)}</dt><dd>{value}</dd>" for name, value in rows)
    return f"<dl>{items}</dl>"


def _parent(model, links):
    key = links.parents.get(model.parent)
    text = f"<code>{_e(model.parent)}</code>"
    return f'<a href="#{anchor(*key)}">{text}</a>' if key is not None else text


FIELD_COLUMNS = ("name", "class", "description", "required", "default", "choices", "holds")


def _fields(model, links):
    if not model.fields:
        return "<p>No fields.</p>"
    header = "".join(f'<th scope="col">{name}</th>' for name in FIELD_COLUMNS)
    rows = "\n".join(_field_row(model, item, links) for item in model.fields)
    caption = f"Fields of {_e(model.name)}"
    return (f'<div class="wide" role="region" aria-label="{caption}" tabindex="0"><table>'
            f"<caption>{caption}</caption>\n<thead><tr>{header}</tr></thead>\n<tbody>\n{rows}\n</tbody></table></div>")


def _field_row(model, item, links):
    params = item.own_params() if isinstance(item.own_params(), dict) else {}
    own, *entry = field_classes(item)
    classes = f'<code title="{_e(item.field_class)}">{_e(own)}</code>'
    if entry:
        classes += f" of <code>{_e(entry[0])}</code>"
    description = item.description if isinstance(item.description, str) else value_text(item.description)
    required = "yes" if params.get("required") else ""
    default = _e(value_text(params["default"])) if "default" in params else ""
    choices = params.get("choices")
    choices = _e(", ".join(map(value_text, choices))) if isinstance(choices, list) else ""
    return (f'<tr><th scope="row">{_e(item.name)}</th><td>{classes}</td><td>{_e(description)}</td>'
            f"<td>{required}</td><td>{default}</td><td>{choices}</td><td>{_held(model, item, links)}</td></tr>")


def _held(model, item, links):
    target = next((key for name, key, _ in links.held[model.key] if name == item.name), None)
    if target is None:
        return ""
    if target in links.keys:
        return f'<a href="#{anchor(*target)}">{_e(target[1])}</a>'
    return f"{_e(target[1])} (not on this page)"


def _diagram(model, content, links):
    if content.diagrams is None:
        return ""
    caption_id = f"diagram-{anchor(*model.key)}"
    held = [f"holds {target[1]} through {field_name}{' (a list)' if is_list else ''}"
            for field_name, target, is_list in links.held[model.key]]
    holders = [f"is held by {holder[1]} through {field_name}" for holder, field_name in links.holders[model.key]]
    relations_text = "; ".join(held + holders) or "holds no model and no model holds it"
    svg = content.diagrams[model.key].replace("<svg ", f'<svg role="group" aria-labelledby="{caption_id}" ', 1)
    return (f"<figure>{svg}\n"
            f'<figcaption id="{caption_id}">Diagram: {_e(model.name)} {_e(relations_text)}.</figcaption></figure>')


def _holders(model, links):
    holders = links.holders[model.key]
    if not holders:
        return "<p>Held by no model on this page.</p>"
    items = ", ".join(f'<a href="#{anchor(*holder)}">{_e(holder[1])}</a> (<code>{_e(field_name)}</code>)'
                      for holder, field_name in holders)
    return f"<p>Held by {items}.</p>"


def _check_banner(model, report):
    changes = [item for item in report.changes if item.model == model.name and model.domain == report.domain]
    if not changes:
        return ""
    level = "breaking" if any(item.level == "breaking" for item in changes) else "compatible"
    items = "".join(f"<li><strong>{_e(item.level)}</strong> <code>{_e(item.rule)}</code>: {_e(item.message)}</li>"
                    for item in changes)
    return (f'<div class="banner {level}" role="note" aria-label="check report">'
            f"<p>The code differs from this model ({level}):</p><ul>{items}</ul></div>")


def _timeline(model, content):
    versions = content.versions.get(model.key) or []
    if not versions:
        return "<h3>History</h3><p>No versions recorded.</p>"
    changes = dict((content.version_changes or {}).get(model.key, []))
    retirement = (content.retired or {}).get(model.key)
    items = "\n".join(_version(version, changes.get(version.number), retirement) for version in versions)
    return f'<h3>History</h3>\n<ol class="timeline">\n{items}\n</ol>'


def _version(version, changes, retirement=None):
    origin = version.origin or {}
    who = " on ".join(_e(str(origin[key])) for key in ("user", "host") if origin.get(key))
    facts = [f"<time datetime=\"{_e(version.time)}\">{_e(version.time)}</time>", f"lineage {_e(str(version.lineage))}"]
    if who:
        facts.append(f"by {who}")
    if version.restores is not None:
        facts.append(f"restores version {_e(str(version.restores))}")
    parts = [f"<li><h4>Version {_e(str(version.number))}</h4><p>{', '.join(facts)}</p>"]
    if retirement is not None and version.number <= retirement.upto:
        parts.append(f"<p>Retired on <time datetime=\"{_e(retirement.time)}\">{_e(retirement.time)}</time>:"
                     f" {_e(retirement.reason)}; the gate no longer compares with it</p>")
    if origin.get("message"):
        parts.append(f"<p>{_e(str(origin['message']))}</p>")
    if version.waived:
        waived = ", ".join(f"<code>{_e(rule)}</code>" for rule in version.waived)
        reason = f": {_e(version.reason)}" if version.reason else ""
        parts.append(f"<p>Waived {waived}{reason}</p>")
    if changes:
        rows = "".join(f"<tr><td>{_e(item.level)}</td><td><code>{_e(item.rule)}</code></td><td>{_e(item.message)}</td></tr>"
                       for item in changes)
        parts.append('<div class="wide"><table><caption>Changes from the version before</caption>'
                     '<thead><tr><th scope="col">level</th><th scope="col">rule</th><th scope="col">change</th>'
                     f"</tr></thead><tbody>{rows}</tbody></table></div>")
    parts.append("</li>")
    return "".join(parts)


def _uses(found, content):
    window, seconds = content.uses_window
    rows = "".join(
        f"<tr><td>{_e(str(item.version))}</td><td>{_e(use.service)}</td><td>{_e(use.role)}</td><td>{_e(use.env)}</td>"
        f"<td>{use.host_count_text}</td><td>{_e(time_text(use.last_seen))}</td>"
        f"<td>{'live' if use.is_live(content.uses_now, seconds) else 'stale'}</td></tr>"
        for item in found for use in item.uses)
    return (f'<h3>In use</h3><div class="wide"><table><caption>Uses the ledger records; live: seen within {_e(window)}'
            '</caption><thead><tr><th scope="col">version</th><th scope="col">service</th><th scope="col">role</th>'
            '<th scope="col">env</th><th scope="col">hosts</th><th scope="col">last seen</th><th scope="col">state</th>'
            f"</tr></thead><tbody>{rows}</tbody></table></div>")


def to_html(models, title=None, **extra):
    """The page of the models (a tree, root last, unless a title is given), diagrams drawn when
    Graphviz is there; `extra` are the other entries of PageContent."""
    if title is None:
        root = models[-1]
        title = f"{root.domain}/{root.name}, tree fingerprint {tree_fingerprint(models)[:16]}"
        models = [root, *models[:-1]]  # a reader meets the tree's root first
    diagrams, note = draw(models)
    return render(PageContent(title=title, models=models, diagrams=diagrams, diagram_note=note, **extra))
