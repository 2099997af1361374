"""A test that needs an outside program or server skips where it is missing, saying why, and fails
in CI (CI=true), so a fresh clone's test run passes and CI never passes by skipping."""
import os
import shutil
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

DOT = "Graphviz's dot is not on PATH (apt-get install graphviz)"
NO_SERVER = "no PostgreSQL server given: set ORNA_TEST_POSTGRES_DSN"


@pytest.fixture(scope="module")
def path_without_dot(tmp_path_factory):
    """A PATH of links to every program on this one but Graphviz's dot."""
    folder = tmp_path_factory.mktemp("bin")
    for entry in os.environ.get("PATH", "").split(os.pathsep):
        if os.path.isdir(entry):
            for name in os.listdir(entry):
                program = os.path.join(entry, name)
                if name != "dot" and os.access(program, os.X_OK) and not (folder / name).exists():
                    (folder / name).symlink_to(program)
    assert shutil.which("dot", path=str(folder)) is None
    return str(folder)


def run_test(test, env):
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rsfE", "-q",
                           os.path.join(TESTS, test)], capture_output=True, text=True, cwd=TESTS,
                          env=env, timeout=600)


@pytest.mark.parametrize("test, missing, reason", [
    ("test_benchmarks.py::test_quick_benchmark_prints_the_table", "dot", DOT),
    ("test_page_benchmark.py::test_the_page_rows_print_a_ratio_for_each_measure", "dot", DOT),
    ("test_diagrams.py::test_svg_drawn_by_dot_names_every_model", "dot", DOT),
    ("test_catalogue_page_text.py::test_names_that_look_like_markup_stay_text_in_the_diagrams", "dot", DOT),
    ("test_benchmarks.py::test_quick_benchmark_with_a_server_adds_its_rows", "server", NO_SERVER),
    ("test_server_password.py::test_a_server_catalogue_is_named_without_its_password", "server", NO_SERVER),
])
def test_a_missing_program_skips_and_fails_in_ci(request, test, missing, reason):
    env = {name: value for name, value in os.environ.items() if name not in ("CI", "ORNA_TEST_POSTGRES_DSN")}
    if missing == "dot":
        env["PATH"] = request.getfixturevalue("path_without_dot")
    skipped = run_test(test, env)
    assert skipped.returncode == 0 and " skipped" in skipped.stdout and " passed" not in skipped.stdout, skipped.stdout
    assert reason in skipped.stdout, skipped.stdout
    failed = run_test(test, {**env, "CI": "true"})
    assert failed.returncode == 1 and " skipped" not in failed.stdout, failed.stdout
    assert f"CI needs it: {reason}" in failed.stdout, failed.stdout

