"""The example's orchestration builder as a user runs it: where it writes, and its help."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from small_disk import fill, mounted_tmpfs

import nuvra_core.examples.local_run as local_run

BUILD = [sys.executable, "-m", "nuvra_core.examples.local_run.build_orchestration"]
SHIPPED = Path(next(iter(local_run.__path__))) / "orchestration.json"


def test_help_writes_nothing(tmp_path):
    before = SHIPPED.stat().st_mtime_ns
    done = subprocess.run(BUILD + ["--help"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "--output-dir" in done.stdout
    assert list(tmp_path.iterdir()) == [] and SHIPPED.stat().st_mtime_ns == before


def test_writes_the_shipped_orchestration_where_it_is_told(tmp_path):
    done = subprocess.run(BUILD, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    written, shipped = json.loads((tmp_path / "orchestration.json").read_text()), json.loads(SHIPPED.read_text())
    for key in ("agents", "batonhands", "sensors"):
        assert [a["name"] for a in written[key]] == [a["name"] for a in shipped[key]]
    assert [a["config"]["impl_cls_data"] for a in written["agents"]] == [
        a["config"]["impl_cls_data"] for a in shipped["agents"]]
    elsewhere = subprocess.run(BUILD + ["--output-dir", "sub/dir"], cwd=tmp_path, capture_output=True, text=True,
                               timeout=60)
    assert elsewhere.returncode == 0 and (tmp_path / "sub" / "dir" / "orchestration.json").is_file()


def test_prints_its_result_and_nothing_else(tmp_path):
    # Every warning shown, as a user with warnings enabled would see them.
    done = subprocess.run([sys.executable, "-W", "default"] + BUILD[1:] + ["--output-dir", "out"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", f"wrote {Path('out') / 'orchestration.json'}\n")


def test_an_unwritable_place_is_one_line(tmp_path):
    (tmp_path / "a-file").write_text("x")
    done = subprocess.run(BUILD + ["--output-dir", "a-file/sub"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (2, "error: --output-dir a-file/sub: a part of it is a file, not a folder\n")
    assert (tmp_path / "a-file").read_text() == "x"


@pytest.mark.parametrize("place", ["existing", "new/sub"])
def test_a_full_disk_keeps_the_document_that_was_there_and_takes_back_made_folders(tmp_path, place):
    with mounted_tmpfs(tmp_path / "disk", size="256k") as disk:
        (disk / "existing").mkdir()
        (disk / "existing" / "orchestration.json").write_bytes(b'{"the": "old document"}')
        fill(disk / "filler")
        before = sorted(str(p.relative_to(disk)) for p in disk.rglob("*"))
        done = subprocess.run(BUILD + ["--output-dir", place], cwd=disk, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (
            2, f"error: --output-dir {place}: cannot write {Path(place) / 'orchestration.json'}: No space left on "
               "device\n")
        assert (disk / "existing" / "orchestration.json").read_bytes() == b'{"the": "old document"}'
        assert sorted(str(p.relative_to(disk)) for p in disk.rglob("*")) == before
