"""A published version's tree is the tree that was published: `diff` and `export --stored --version`
take each held class at the version that publish held, also through a holder that did not change,
and a version stored before versions recorded their whole tree gets the best tree there is, its doubt said."""
import json
import textwrap

import pytest

from conftest import run_orna
from orna_engine import SqliteEngine

# Lens.maker turns from a text into a flag at V=2; Sighting gains a note at V=3. With `middle`,
# Sighting holds Lens through Camera, which never changes.
APP = textwrap.dedent("""
    import os
    from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField
    from orna_fields import BooleanField, StringField
    V = int(os.environ.get("V", "1"))

    class Lens(EmbeddedDocument):
        maker = BooleanField(description="Maker") if V >= 2 else StringField(description="Maker")

    class Camera(EmbeddedDocument):
        lens = EmbeddedDocumentField(document_type=Lens, description="Lens")

    class Sighting(Document):
        _key_fields = ["place"]
        place = StringField(description="Place", required=True)
        optics = EmbeddedDocumentField(document_type={held}, description="What it was seen with")
        if V >= 3:
            note = StringField(description="Note")
""")


# Each side's models as (name, classes of its fields), and the changes between versions 1 and 2.
AS_PUBLISHED = [("Lens", "FIELD_CLASS_CHANGED"), ("Sighting", "FIELD_ADDED")]
LENS_AS_PUBLISHED = ["orna_fields.BooleanField"]


def published(folder, held):
    """The history of the recipe: Sighting 1; Lens 2 alone, waived; Sighting 2. Returns `orna`."""
    (folder / "zoo.py").write_text(APP.format(held=held))

    def orna(version, *args, catalogue="z.db"):
        proc = run_orna(*args, "--catalogue", catalogue, cwd=folder, env={"V": str(version)})
        assert proc.returncode in (0, 1), proc.stderr
        return proc

    orna(1, "publish", "zoo:Sighting", "--domain", "d", "--new")
    orna(2, "publish", "zoo:Lens", "--domain", "d", "--allow-breaking", "makers are flags now")
    orna(3, "publish", "zoo:Sighting", "--domain", "d")
    return orna


def version_two(orna, catalogue="z.db"):
    """What diff 1 2 finds, the classes of Lens in the export of version 2, its fingerprint, and the notes."""
    diff = orna(3, "diff", "d", "Sighting", "1", "2", "--json", catalogue=catalogue)
    exported = orna(3, "export", "--stored", "d", "Sighting", "--version", "2", catalogue=catalogue)
    tree = json.loads(exported.stdout)
    lens = {model["name"]: [item["class"] for item in model["fields"]] for model in tree["models"]}["Lens"]
    changes = [(change["model"], change["rule"]) for change in json.loads(diff.stdout)["changes"]]
    return changes, lens, tree["fingerprint"], diff.stderr + exported.stderr


@pytest.mark.parametrize("held", ["Lens", "Camera"])
def test_a_version_is_compared_as_its_whole_tree_was_published(tmp_path, held):
    orna = published(tmp_path, held)
    # The tree of version 2 is the tree its publish fingerprinted; a baseline file keeps it so.
    live = json.loads(run_orna("describe", "zoo:Sighting", "--domain", "d", "--json", cwd=tmp_path,
                               env={"V": "3"}).stdout)
    orna(3, "export", "--all", "-o", "base.json")
    for catalogue in ("z.db", "base.json"):
        assert version_two(orna, catalogue) == (AS_PUBLISHED, LENS_AS_PUBLISHED, live["fingerprint"], "")


def stored_before_trees(path, lens_time=None):
    """Sighting's versions as a publish stored them before versions recorded their tree; Lens 2
    published at `lens_time` when given (a clock that was behind)."""
    engine = SqliteEngine.at(str(path))
    for model, number in (("Sighting", 1), ("Sighting", 2), ("Lens", 2)):
        key = json.dumps(["d", model, number])
        document = engine.load("Catalogue.versions", {"key": key})
        document["version"].pop("tree")
        if model == "Lens" and lens_time is not None:
            document["version"]["time"] = lens_time
        engine.save("Catalogue.versions", key, {name: value for name, value in document.items() if name != "_id"})


def test_a_version_stored_before_trees_were_recorded_gets_its_tree_from_the_time_of_its_publish(tmp_path):
    orna = published(tmp_path, "Camera")
    expected = version_two(orna)
    stored_before_trees(tmp_path / "z.db")
    # Camera's version holds Lens 1, but Lens 2 was published before Sighting 2: the fingerprint confirms it.
    assert version_two(orna) == expected


def test_a_tree_nothing_confirms_is_shown_with_its_doubt(tmp_path):
    orna = published(tmp_path, "Camera")
    stored_before_trees(tmp_path / "z.db", lens_time="9999-12-31T00:00:00.000Z")
    changes, lens, _, notes = version_two(orna)
    assert (changes, lens) == ([("Sighting", "FIELD_ADDED")], ["orna_fields.StringField"])
    assert notes.splitlines() == ["note: version 2 of d/Sighting was stored before versions recorded their whole"
                                  " tree, and its tree fingerprint does not confirm the one rebuilt: Lens taken at"
                                  " the latest version published by then"] * 2
