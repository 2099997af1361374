"""The README's quickstart as a newcomer meets it: every shell block, in order, in a fresh copy."""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = "::quickstart block "
# What a test run adds to the environment and a newcomer's shell does not have: the run's own
# environment and interpreter, the sanitizer's runtime, a catalogue named for the tests.
NOT_THE_USERS = {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "LD_PRELOAD", "ASAN_OPTIONS",
                 "ORNA_CATALOGUE"}


def quickstart_blocks():
    """The shell blocks of the README's section "Quickstart", in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    section = re.search(r"^## Quickstart\n(.*?)(?=^## )", readme, re.M | re.S)
    assert section, "the README has no section ## Quickstart"
    return re.findall(r"^```sh\n(.*?)^```$", section.group(1), re.M | re.S)


def fresh_copy(folder):
    """The files a clone of this repository holds once the work in progress is committed."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout.decode()
    for name in filter(None, listed.split("\0")):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):  # a tracked file removed in the work in progress is gone
            os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(source, os.path.join(folder, name))


def users_environment():
    env = {name: value for name, value in os.environ.items() if name not in NOT_THE_USERS}
    if sys.prefix != sys.base_prefix:  # the test run's own virtual environment is off the path
        env["PATH"] = os.pathsep.join(entry for entry in env.get("PATH", "").split(os.pathsep)
                                      if not entry.startswith(sys.prefix))
    return env


def script(blocks):
    """One shell session that runs the blocks' commands in order and stops at the first that fails."""
    lines = []
    for number, block in enumerate(blocks, 1):
        lines.append(f"echo '{MARK}{number}'")
        commands = block.replace("\\\n", " ").splitlines()
        lines += [f"{command} || exit $?" for command in commands if command.strip()]
    lines.append(f"echo '{MARK}done'")
    return "\n".join(lines)


def test_every_shell_block_of_the_quickstart_runs_as_written(tmp_path):
    blocks = quickstart_blocks()
    text = "\n".join(blocks)
    for command in ("publish", "show", "check", "verify", "export"):
        assert f"python -m orna_models {command} " in text, f"the quickstart does not show {command}"
    clone = tmp_path / "orna_models"
    fresh_copy(clone)
    proc = subprocess.run(["bash", "-c", script(blocks)], cwd=clone, env=users_environment(),
                          capture_output=True, text=True, timeout=900)
    reached = [line[len(MARK):] for line in proc.stdout.splitlines() if line.startswith(MARK)]
    failed = reached[-1] if reached else "1"
    assert (failed, proc.returncode) == ("done", 0), (
        f"quickstart block {failed} exits with status {proc.returncode}:\n"
        f"{blocks[int(failed) - 1] if failed.isdigit() else ''}\n"
        f"--- its output ---\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
    )


def test_the_readmes_test_command_is_the_one_ci_runs():
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as file:
        ci = [line for line in file.read().splitlines() if line.startswith("python3 -m venv .venv ")]
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        readme = file.read().splitlines()
    assert len(ci) == 1 and ci[0] in readme
