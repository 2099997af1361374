"""Benchmarks of the catalogue page of the generated 1,000-class tree, beside its JSON export.

The page's own work (describing the tree, the DOT text of each model's neighbourhood, the HTML)
is timed against the JSON export of the same tree in the same rounds; Graphviz drawing the
diagrams is timed aside, once as one graph per model (what the page uses) and once as one graph
of the whole tree (what `--format svg` draws). The sizes compare the page, diagrams included, with
the JSON file.
"""
import statistics

from orna_models.catalogue import export
from orna_models.catalogue.formats.diagrams import to_svg
from orna_models.catalogue.formats.html_page import PageContent, neighbourhood_dot, relations, render, run_dot
from orna_models.catalogue.model.live import live_tree
from trees import DOMAIN, batch, make_tree

SIZE = 1000


def page_rows(rounds):
    root = make_tree(SIZE)[0]
    models = live_tree(root, DOMAIN)
    links = relations(models)
    source = "".join(neighbourhood_dot(model, links) for model in models)
    pictures = dict(zip((model.key for model in models), run_dot(source, len(models))))

    def page():
        described = live_tree(root, DOMAIN)
        drawn = relations(described)
        "".join(neighbourhood_dot(model, drawn) for model in described)
        return render(PageContent(title="bench", models=described, diagrams=pictures))

    def json_export():
        return export(live_tree(root, DOMAIN), "json")

    samples = {"page": [], "json": [], "dot, a graph a model": [], "dot, one graph": []}
    for _ in range(rounds):
        samples["page"].append(batch(page, lambda: None, 1))
        samples["json"].append(batch(json_export, lambda: None, 1))
        samples["dot, a graph a model"].append(batch(lambda: run_dot(source, len(models)), lambda: None, 1))
        samples["dot, one graph"].append(batch(lambda: to_svg(models), lambda: None, 1))
    sizes = {"page": len(page().encode("utf-8")), "json": len(json_export().encode("utf-8"))}
    return samples, sizes


def run(rounds):
    samples, sizes = page_rows(rounds)
    json_time = statistics.median(samples["json"])
    print(f"the page of the {SIZE:,}-class tree, to its JSON export (Graphviz aside)")
    print(f"{'measured':<34} {'ms':>10} {'ratio':>7} {'target':>7}")
    ratio = statistics.median(p / j for p, j in zip(samples["page"], samples["json"]))
    print(f"{'page, to the JSON export':<34} {statistics.median(samples['page']) * 1e3:10.1f} {ratio:7.2f} {'<= 3':>7}")
    print(f"{'JSON export':<34} {json_time * 1e3:10.1f}")
    for name in ("dot, a graph a model", "dot, one graph"):
        figure = statistics.median(samples[name])
        print(f"{'Graphviz ' + name:<34} {figure * 1e3:10.1f} {figure / json_time:7.2f}")
    print(f"{'size of the page, to the JSON':<34} {sizes['page'] / 1024:8.0f}KB {sizes['page'] / sizes['json']:7.2f} {'<= 4':>7}")
