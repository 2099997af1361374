"""Publishes from several processes at once, and a publisher killed in the middle, on the file and the server."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from orna_models.catalogue import open_catalogue, versions
from orna_models.catalogue.store.history import Store, replay
from orna_models.catalogue.store.records import StoredRecords
from sample_apps import COMING_AND_GOING

WORKER = textwrap.dedent("""
    import importlib, json, os, sys, time
    from orna_models.catalogue import open_catalogue, publish
    import app

    catalogue = open_catalogue(os.environ["CATALOGUE"], create=True)
    while not os.path.exists("go"):  # every worker starts publishing at once
        time.sleep(0.005)
    statuses = []
    for v in sys.argv[2].split(","):
        os.environ["V"] = v
        importlib.reload(app)
        report = publish(app.Order, catalogue, sys.argv[1], message=f"V={v}", new=True)
        statuses.append([report.status, [[m.name, m.number, m.fingerprint] for m in report.models]])
    print(json.dumps(statuses))
""")

# Publishes V=1, then V=2 with the engine's save made to stop for good after its Kth call.
KILLED = textwrap.dedent("""
    import importlib, os, sys, time
    from orna_models.catalogue import open_catalogue, publish
    import app

    catalogue = open_catalogue(os.environ["CATALOGUE"], create=True)
    publish(app.Order, catalogue, sys.argv[1], new=True)
    engine = catalogue.record_class._engine
    original, calls = engine.save, []

    def save(collection, doc_id, data):
        original(collection, doc_id, data)
        calls.append(doc_id)
        if len(calls) == int(sys.argv[2]):
            open("stopped", "w").close()
            time.sleep(600)

    engine.save = save
    os.environ["V"] = "2"
    importlib.reload(app)
    publish(app.Order, catalogue, sys.argv[1])
""")


@pytest.fixture(params=["file", "server"])
def catalogue_spec(request, tmp_path):
    (tmp_path / "app.py").write_text(COMING_AND_GOING)
    (tmp_path / "worker.py").write_text(WORKER)
    (tmp_path / "killed.py").write_text(KILLED)
    if request.param == "file":
        return str(tmp_path / "cat.db")
    return request.getfixturevalue("postgres_dsn")


def start(folder, spec, script, *args):
    env = {**os.environ, "CATALOGUE": spec, "PYTHONDONTWRITEBYTECODE": "1", "V": "1"}
    return subprocess.Popen([sys.executable, script, *args], cwd=folder, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def assert_history_sound(spec, domain):
    """Contiguous numbers, every version accepted by its lineage, the records equal to the head."""
    catalogue = open_catalogue(spec)
    records = StoredRecords(catalogue)
    for name in ("Address", "Order"):
        found = versions(catalogue, domain, name)  # refuses a history with gaps
        assert found, name
        assert replay(found, "backward-transitive") == []
        assert records.get(domain, name).fingerprint == found[-1].fingerprint
    return catalogue


def test_concurrent_publishers_keep_a_sound_history(catalogue_spec, tmp_path):
    domain = f"d{uuid.uuid4().hex[:8]}"
    moments = ["1", "2", "3", "4", "5"]
    sequences = [",".join(moments[(first + step * stride) % 5] for step in range(15))
                 for first, stride in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 1), (0, 3), (1, 4), (2, 2)]]
    workers = [start(tmp_path, catalogue_spec, "worker.py", domain, sequence) for sequence in sequences]
    (tmp_path / "go").touch()
    reports = []
    for worker in workers:
        out, err = worker.communicate(timeout=240)
        assert worker.returncode == 0, err
        reports += json.loads(out)
    statuses = {status for status, _ in reports}
    assert statuses <= {"published", "unchanged", "refused"} and {"published", "refused"} <= statuses
    catalogue = assert_history_sound(catalogue_spec, domain)
    # Every version a publisher was told it made is in the history, under its number: none was lost.
    made = sorted(tuple(item) for status, models in reports if status == "published" for item in models)
    kept = sorted((name, v.number, v.fingerprint) for name in ("Address", "Order")
                  for v in versions(catalogue, domain, name))
    assert made == kept
    heads = Store(catalogue).heads_of([domain])
    assert sorted(name for _, name in heads) == ["Address", "Order"]


@pytest.mark.parametrize("stop_after", [1, 2, 3])
def test_a_publisher_killed_mid_publish_stores_all_or_nothing(catalogue_spec, tmp_path, stop_after):
    domain = f"d{uuid.uuid4().hex[:8]}"
    killed = start(tmp_path, catalogue_spec, "killed.py", domain, str(stop_after))
    deadline = time.monotonic() + 120
    while not (tmp_path / "stopped").exists():
        assert killed.poll() is None, killed.communicate()[1]
        assert time.monotonic() < deadline, "the publisher never reached its stop"
        time.sleep(0.02)
    os.kill(killed.pid, signal.SIGKILL)
    killed.communicate()
    # Nothing of the second publish is there: Address still has one version, and its V=1 record.
    catalogue = assert_history_sound(catalogue_spec, domain)
    assert [v.number for v in versions(catalogue, domain, "Address")] == [1]
    # The catalogue is usable at once: the lock died with the process.
    (tmp_path / "go").touch()
    worker = start(tmp_path, catalogue_spec, "worker.py", domain, "2")
    out, err = worker.communicate(timeout=120)
    assert (worker.returncode, [status for status, _ in json.loads(out)]) == (0, ["published"]), err
    assert [v.number for v in versions(assert_history_sound(catalogue_spec, domain), domain, "Address")] == [1, 2]
