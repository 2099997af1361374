"""A published version's tree is the tree that was published: `diff` and `export --stored --version`
take each held class at the version that publish held, also through a holder that did not change."""
import json
import textwrap

import pytest

from conftest import run_orna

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
THROUGH_A_HOLDER = pytest.mark.xfail(strict=True, reason="issue 32: a held class is taken at the version its"
                                                         " unchanged holder held at its own publish")


@pytest.mark.parametrize("held", ["Lens", pytest.param("Camera", marks=THROUGH_A_HOLDER)])
def test_a_version_is_compared_as_its_whole_tree_was_published(tmp_path, held):
    (tmp_path / "zoo.py").write_text(APP.format(held=held))

    def orna(version, *args):
        proc = run_orna(*args, "--catalogue", "z.db", cwd=tmp_path, env={"V": str(version)})
        assert proc.returncode in (0, 1), proc.stderr
        return proc

    orna(1, "publish", "zoo:Sighting", "--domain", "d", "--new")
    orna(2, "publish", "zoo:Lens", "--domain", "d", "--allow-breaking", "makers are flags now")
    orna(3, "publish", "zoo:Sighting", "--domain", "d")
    diff = json.loads(orna(3, "diff", "d", "Sighting", "1", "2", "--json").stdout)
    assert [(change["model"], change["rule"]) for change in diff["changes"]] == [
        ("Lens", "FIELD_CLASS_CHANGED"), ("Sighting", "FIELD_ADDED")]
    exported = json.loads(orna(3, "export", "--stored", "d", "Sighting", "--version", "2").stdout)
    assert {model["name"]: [item["class"] for item in model["fields"]] for model in exported["models"]}["Lens"] == [
        "orna_fields.BooleanField"]
    # The tree of version 2 is the tree its publish fingerprinted.
    live = run_orna("describe", "zoo:Sighting", "--domain", "d", "--json", cwd=tmp_path, env={"V": "3"})
    live = json.loads(live.stdout)
    assert exported["fingerprint"] == live["fingerprint"]
