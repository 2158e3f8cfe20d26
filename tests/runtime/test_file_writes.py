"""Files replaced whole: after a failed write the folder holds the old file, byte for byte, and no other name."""

from __future__ import annotations

import os
import stat

import pytest
from small_disk import fill, mounted_tmpfs

from nuvra_core import _native


@pytest.fixture
def disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk", size="256k") as mount:
        yield mount


@pytest.mark.parametrize("data", [b"new bytes", "new text \u00e9", bytearray(b"\x00\x01"), memoryview(b"view")],
                         ids=["bytes", "text", "bytearray", "memoryview"])
def test_replace_file_puts_the_whole_new_contents_in_place(tmp_path, data):
    target = tmp_path / "doc.json"
    target.write_bytes(b"old")
    _native.replace_file(target, data)
    expected = data.encode() if isinstance(data, str) else bytes(data)
    assert target.read_bytes() == expected
    assert os.listdir(tmp_path) == ["doc.json"]


@pytest.mark.parametrize("way", ["replace_file", "replacing"])
def test_a_full_disk_leaves_the_old_file_and_no_other_name(disk, way):
    target = disk / "orchestration.json"
    old = os.urandom(20000)
    target.write_bytes(old)
    fill(disk / "filler", leave=8192)
    big = b"x" * 100_000
    with pytest.raises(OSError) as caught:
        if way == "replace_file":
            _native.replace_file(target, big)
        else:
            with _native.replacing(target) as f:
                f.write(big)
    assert caught.value.errno == 28 and caught.value.filename == str(target)
    assert target.read_bytes() == old
    assert sorted(os.listdir(disk)) == ["filler", "orchestration.json"]


def test_an_error_in_the_block_keeps_the_old_file(tmp_path):
    target = tmp_path / "plot.png"
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError, match="drawing failed"):
        with _native.replacing(target) as f:
            f.write(b"half")
            raise RuntimeError("drawing failed")
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["plot.png"]


def test_modes_are_explicit_and_an_existing_files_are_kept(tmp_path):
    old_umask = os.umask(0o022)
    try:
        _native.replace_file(tmp_path / "new", b"a")
        _native.replace_file(tmp_path / "private", b"a", mode=0o600)
        kept = tmp_path / "kept"
        kept.write_bytes(b"a")
        os.chmod(kept, 0o640)
        _native.replace_file(kept, b"b")
    finally:
        os.umask(old_umask)
    modes = {n: stat.S_IMODE(os.stat(tmp_path / n).st_mode) for n in ("new", "private", "kept")}
    assert modes == {"new": 0o644, "private": 0o600, "kept": 0o640}


@pytest.mark.parametrize(("path", "errno"), [("missing/doc.json", 2), ("", 21)], ids=["missing folder", "no name"])
def test_a_path_that_cannot_be_written_is_an_oserror_naming_it(tmp_path, path, errno):
    target = str(tmp_path / path) if path else str(tmp_path) + "/"
    with pytest.raises(OSError) as caught:
        _native.replace_file(target, b"a")
    assert caught.value.errno == errno and caught.value.filename == target


def test_create_file_makes_a_new_file_whole(tmp_path):
    old_umask = os.umask(0o022)
    try:
        _native.create_file(tmp_path / "new.txt", "new text \u00e9", mode=0o600)
    finally:
        os.umask(old_umask)
    assert (tmp_path / "new.txt").read_bytes() == "new text \u00e9".encode()
    assert stat.S_IMODE(os.stat(tmp_path / "new.txt").st_mode) == 0o600
    assert os.listdir(tmp_path) == ["new.txt"]


@pytest.mark.parametrize("taken", ["file", "dangling link", "folder"])
def test_create_file_leaves_a_name_already_there_as_it_was(tmp_path, taken):
    target = tmp_path / "doc.json"
    if taken == "file":
        target.write_bytes(b"the user's own")
    elif taken == "dangling link":
        target.symlink_to(tmp_path / "nowhere")
    else:
        target.mkdir()
    with pytest.raises(FileExistsError) as caught:
        _native.create_file(target, b"scaffold")
    assert caught.value.filename == str(target)
    if taken == "file":
        assert target.read_bytes() == b"the user's own"
    elif taken == "dangling link":
        assert os.readlink(target) == str(tmp_path / "nowhere")
    else:
        assert os.listdir(target) == []
    assert os.listdir(tmp_path) == ["doc.json"]
