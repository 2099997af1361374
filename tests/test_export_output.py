"""`export -o FILE` replaces FILE whole or not at all."""
import os

from conftest import run_orna
from test_import_atomic import BIG, SMALL, exported
from test_transactions_across_processes import fill, small_disk  # noqa: F401 (fixture)


def test_a_full_disk_leaves_the_old_file_as_it_was(small_disk, tmp_path):  # noqa: F811 (fixture)
    (tmp_path / "big.py").write_text(BIG)
    target = small_disk / "out.json"
    target.write_bytes(exported(tmp_path, "small", SMALL, "Small").read_bytes())
    os.chmod(target, 0o640)
    before = target.read_bytes()
    fill(small_disk)
    proc = run_orna("export", "big:Big", "--domain", "d", "-o", str(target), cwd=tmp_path)
    assert (proc.returncode, proc.stderr.count("\n")) == (2, 1), proc.stderr
    assert f"cannot write {target}: No space left on device" in proc.stderr
    assert target.read_bytes() == before
    assert sorted(os.listdir(small_disk)) == ["filler", "out.json"]
    # With room again, a new file takes the old one's place and its mode.
    os.unlink(small_disk / "filler")
    (tmp_path / "small.py").write_text(SMALL.replace('"Name"', '"Full name"'))
    assert run_orna("export", "small:Small", "--domain", "d", "-o", str(target), cwd=tmp_path).returncode == 0
    assert target.read_bytes() != before and oct(os.stat(target).st_mode & 0o777) == "0o640"
    assert sorted(os.listdir(small_disk)) == ["out.json"]
