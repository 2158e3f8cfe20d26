import asyncio
import gzip
import io
import os
import shutil
import subprocess
import tarfile

import pytest
from hostile_archives import small_files
from private_tmp import system_tmp  # noqa: F401  (fixture)

from nuvra_core.networking import wirekit


def tar_bytes(entries, mode="w:gz"):
    """A tar archive of (name, content) pairs: bytes are files, None a folder, a TarInfo as given."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as tar:
        for name, content in entries:
            if isinstance(content, tarfile.TarInfo):
                tar.addfile(content, io.BytesIO(b"x" * content.size) if content.size else None)
                continue
            info = tarfile.TarInfo(name)
            if content is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def special(name, kind, size=0, **fields):
    info = tarfile.TarInfo(name)
    info.type, info.size = kind, size
    for key, value in fields.items():
        setattr(info, key, value)
    return info


PLUGIN = [("plugin", None), ("plugin/pyproject.toml", b"[project]"), ("plugin/src", None), ("plugin/src/m.py", b"x = 1")]


@pytest.fixture
def dest(tmp_path):
    return tmp_path / "out" / "plugin"


def fetch(url, dest, **kwargs):
    return asyncio.run(wirekit.download_and_extract_archive(url, str(dest), **kwargs))


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize(
    ("entries", "strip", "expected"),
    [
        (PLUGIN, True, ["pyproject.toml", "src", "src/m.py"]),
        (PLUGIN, False, ["plugin", "plugin/pyproject.toml", "plugin/src", "plugin/src/m.py"]),
        ([("a/x", b"1"), ("b/y", b"2")], True, ["a", "a/x", "b", "b/y"]),
        ([("only.txt", b"1")], True, ["only.txt"]),  # nothing to strip from a lone file
        ([], True, []),
        ([("./", None), ("./a.txt", b"1")], True, ["a.txt"]),
        ([("top", special("top", tarfile.SYMTYPE, linkname=".")), ("top/x", b"1")], True, None),
        ([("m", b"1"), ("m/x", b"2")], True, None),
    ],
    ids=["single-top-stripped", "single-top-kept", "two-tops", "top-level-file", "empty", "dot-top", "top-is-a-link",
         "top-is-a-file-and-a-folder"],
)
def test_archives_are_unpacked(file_server, system_tmp, dest, entries, strip, expected):
    url = file_server.add("plugin.tar.gz", tar_bytes(entries))
    if expected is None:  # a top-level name that is no folder is kept, and what lies below it refused
        with pytest.raises(ValueError, match="^Refusing archive member '(top|m)/x'"):
            fetch(url, dest, strip_top_level=strip)
        assert tree(dest) == []
    else:
        assert fetch(url, dest, strip_top_level=strip) == str(dest)
        assert tree(dest) == expected
    assert list(system_tmp.iterdir()) == []


@pytest.mark.skipif(shutil.which("tar") is None, reason="needs the tar command")
def test_a_one_file_archive_keeps_its_file(file_server, system_tmp, dest, tmp_path):
    # What `export_local` is handed: `tar czf model.tar.gz model.onnx`, unpacked with the default strip.
    (tmp_path / "model.onnx").write_bytes(b"\x08\x08model bytes")
    subprocess.run(["tar", "czf", "model.tar.gz", "model.onnx"], cwd=tmp_path, check=True)
    url = file_server.add("model.tar.gz", (tmp_path / "model.tar.gz").read_bytes())
    assert fetch(url, dest) == str(dest)
    assert tree(dest) == ["model.onnx"] and (dest / "model.onnx").read_bytes() == b"\x08\x08model bytes"
    assert list(system_tmp.iterdir()) == []


def test_many_small_files_unpack(file_server, system_tmp, dest):
    # 90,000 files at gzip -9: the tar stream is 85 times the archive, past the ratio bound's floor, while
    # what is written (contents and 512 bytes a member) is well inside it.
    url = file_server.add("many.tar.gz", gzip.compress(small_files(90_000), 9))
    assert fetch(url, dest) == str(dest)
    assert sum(len(files) for _, _, files in os.walk(dest)) == 90_000
    assert (dest / "data" / "07" / "89907.json").read_bytes() == b'{"id": 89907}'
    assert list(system_tmp.iterdir()) == []


def test_download_goes_through_the_proxy(file_server, system_tmp, dest):
    url = file_server.add("plugin.tar.gz", tar_bytes(PLUGIN))
    fetch(url, dest)
    [(path, _)] = file_server.requests
    assert path == "/v1/proxy/blob?url=" + wirekit.get_nuvra_url(url).split("?url=", 1)[1]
    assert (dest / "src" / "m.py").read_text() == "x = 1"


def test_proxy_url_input_is_named_by_its_inner_url(file_server, system_tmp, dest):
    proxied = wirekit.get_nuvra_url(file_server.add("plugin.tar.gz", tar_bytes(PLUGIN)) + "?sig=1")
    assert fetch(proxied, dest) == str(dest)
    assert file_server.requests[0][0] == proxied[len(file_server.base):]


def test_0000_in_the_text_alone_does_not_skip_the_proxy(file_server, system_tmp, dest):
    # Only a URL whose host is 0.0.0.0 goes direct (test_wirekit_urls); a query naming it does not.
    url = file_server.add("model.onnx", b"weights") + "?mirror=0.0.0.0&also=/v1/proxy/blob?url=x"
    assert fetch(url, dest) == os.path.join(str(dest), "model.onnx")
    assert file_server.requests[0][0].startswith("/v1/proxy/blob?url=")


def test_other_files_are_moved_in_place(file_server, system_tmp, dest, wirekit_log):
    dest.mkdir(parents=True)
    (dest / "model.onnx").write_bytes(b"old")
    path = fetch(file_server.add("model.onnx", b"new weights"), dest)
    assert path == os.path.join(str(dest), "model.onnx")
    assert (dest / "model.onnx").read_bytes() == b"new weights"
    assert not [line for level, line in wirekit_log() if level == "WARNING" and "gzipped" in line]
    assert list(system_tmp.iterdir()) == []


def test_gzip_that_is_no_tar_is_kept_with_a_warning(file_server, system_tmp, dest, wirekit_log):
    packed = gzip.compress(b"just one file")
    path = fetch(file_server.add("data.gz", packed), dest)
    assert path == os.path.join(str(dest), "data.gz") and (dest / "data.gz").read_bytes() == packed
    assert ("WARNING", "File 'data.gz' is gzipped but not a tar archive, keeping as-is") in wirekit_log()
    assert list(system_tmp.iterdir()) == []


def test_plain_tar_named_gz_fails_and_cleans_up(file_server, system_tmp, dest):
    url = file_server.add("plugin.tar.gz", tar_bytes(PLUGIN, mode="w"))
    with pytest.raises(tarfile.ReadError):
        fetch(url, dest)
    assert list(system_tmp.iterdir()) == []


@pytest.mark.parametrize(
    ("entries", "message"),
    [
        ([("/etc/evil", b"x")], "Refusing archive member '/etc/evil': it is an absolute path"),
        ([("a/../../evil", b"x")], "Refusing archive member 'a/../../evil': it climbs out of the folder"),
        ([("..", None)], "Refusing archive member '..': it climbs out of the folder"),
        ([("link", special("link", tarfile.SYMTYPE, linkname="../../outside"))],
         "Refusing archive member 'link': its target '../../outside' lies outside the folder"),
        ([("hard", special("hard", tarfile.LNKTYPE, linkname="../x"))],
         "Refusing archive member 'hard': its target '../x' lies outside the folder"),
        ([("hard", special("hard", tarfile.LNKTYPE, linkname="later.txt")), ("later.txt", b"later")],
         "Refusing archive member 'hard': its target 'later.txt' is no earlier file of the archive"),
        ([("abs", special("abs", tarfile.SYMTYPE, linkname="/etc/passwd"))],
         "Refusing archive member 'abs': its target '/etc/passwd' is an absolute path"),
        ([("d", special("d", tarfile.SYMTYPE, linkname=".")), ("d/f", b"x")],
         "Refusing archive member 'd/f': it lies below the link 'd'"),
        ([("dev", special("dev", tarfile.CHRTYPE, devmajor=1, devminor=3))],
         "Refusing archive member 'dev': it is a device file"),
    ],
    ids=["absolute", "climbing", "dot-dot", "symlink-out", "hardlink-out", "hardlink-to-no-file", "symlink-absolute",
         "below-a-link", "device"],
)
def test_unsafe_members_are_refused_before_anything_is_written(file_server, system_tmp, dest, entries, message):
    url = file_server.add("evil.tar.gz", tar_bytes([("ok.txt", b"fine")] + entries))
    with pytest.raises(ValueError) as caught:
        fetch(url, dest, strip_top_level=False)
    assert str(caught.value) == message
    assert tree(dest) == []
    assert list(system_tmp.iterdir()) == []
    assert not (dest.parent.parent / "evil").exists()


def test_a_link_planted_in_the_destination_is_never_followed(file_server, system_tmp, dest, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    dest.mkdir(parents=True)
    (dest / "pkg").symlink_to(outside)
    (dest / "lib").symlink_to(outside)
    url = file_server.add("p.tar.gz", tar_bytes([("lib/m.py", b"x = 1")]))
    with pytest.raises(ValueError, match="^Refusing archive member 'lib/m.py': a folder on its path is a link"):
        fetch(url, dest, strip_top_level=False)
    url = file_server.add("q.tar.gz", tar_bytes([("pkg", None), ("pkg/m.py", b"x = 1")]))
    fetch(url, dest, strip_top_level=False)  # the folder member takes the link's place
    assert not (dest / "pkg").is_symlink() and (dest / "pkg" / "m.py").read_bytes() == b"x = 1"
    assert list(outside.iterdir()) == []


def test_unpacking_stops_at_its_bound(file_server, system_tmp, dest, monkeypatch):
    monkeypatch.setenv("NUVRA_MAX_UNPACKED_BYTES", "4096")
    url = file_server.add("big.tar.gz", tar_bytes([("big.bin", bytes(10000))]))
    with pytest.raises(ValueError, match=r"^Refusing to unpack 'big.tar.gz': it unpacks to more than 4096 bytes "
                                         r"\(NUVRA_MAX_UNPACKED_BYTES\)$"):
        fetch(url, dest)
    assert tree(dest) == [] and list(system_tmp.iterdir()) == []


def test_set_id_bits_are_dropped_and_inner_links_kept(file_server, system_tmp, dest):
    url = file_server.add("p.tar.gz", tar_bytes([
        ("p/tool", special("p/tool", tarfile.REGTYPE, size=3, mode=0o4755)),
        ("p/alias", special("p/alias", tarfile.SYMTYPE, linkname="tool")),
        ("p/copy", special("p/copy", tarfile.LNKTYPE, linkname="p/tool")),
    ]))
    fetch(url, dest)
    assert not os.stat(dest / "tool").st_mode & 0o6000
    assert os.readlink(dest / "alias") == "tool"
    assert (dest / "copy").read_bytes() == b"xxx"


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("/files/README", "Invalid URL, the file must have an extension"),
        ("/files/%2E%2E", "Invalid URL, the file name must not be '..'"),
        ("/v1/proxy/blob?url=" + "http%3A%2F%2Fapi%2Fv1%2Fproxy%2Fblob%3Furl%3Dhttp%253A%252F%252Fh%252Ff.tar.gz",
         "Invalid URL, the file must have an extension"),
    ],
    ids=["no-extension", "dot-dot-name", "nested-proxy"],
)
def test_bad_names_fail_before_any_download(file_server, system_tmp, dest, path, message):
    with pytest.raises(Exception) as caught:
        fetch(file_server.base + path, dest)
    assert str(caught.value) == message
    assert file_server.requests == [] and dest.is_dir() and list(system_tmp.iterdir()) == []


def test_failed_download_leaves_no_temporary_folder(file_server, system_tmp, dest):
    with pytest.raises(Exception, match="^Failed to download file from URL: .*, status: 404"):
        fetch(file_server.base + "/files/missing.tar.gz", dest)
    assert dest.is_dir() and list(dest.iterdir()) == [] and list(system_tmp.iterdir()) == []


def test_timed_out_download_leaves_no_temporary_folder(file_server, system_tmp, dest):
    with pytest.raises(Exception, match="timed out after 0.3s"):
        fetch(file_server.base + "/slow/big.tar.gz", dest, timeout=0.3)
    assert list(system_tmp.iterdir()) == []


def test_cancelled_download_leaves_no_temporary_folder(file_server, system_tmp, dest):
    async def main():
        task = asyncio.ensure_future(wirekit.download_and_extract_archive(file_server.base + "/slow/big.tar.gz", str(dest)))
        while not file_server.requests:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        assert len(list(system_tmp.iterdir())) == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert list(system_tmp.iterdir()) == []


def test_member_names_the_file_system_could_not_decode_are_extracted_as_they_are(file_server, system_tmp, dest):
    # tarfile keeps such bytes of a name as surrogate escapes; the checks and the stripping see them.
    url = file_server.add("plugin.tar.gz", tar_bytes([("plugin", None), ("plugin/a\udcffb.py", b"x = 1")]))
    assert fetch(url, dest) == str(dest)
    assert os.listdir(os.fsencode(dest)) == [b"a\xffb.py"]
