import asyncio
import gzip
import os
import sys
import types

import pytest

from nuvra_core.networking import wirekit


def download(*args, **kwargs):
    return asyncio.run(wirekit.download_file(*args, **kwargs))


def test_body_is_stored_as_transferred(file_server, tmp_path, wirekit_log):
    body = os.urandom(700_000)
    url = file_server.add("model.bin", body)
    download(url, str(tmp_path / "model.bin"), {"X-Token": "t"})
    assert (tmp_path / "model.bin").read_bytes() == body
    assert file_server.requests[-1][1]["X-Token"] == "t"
    assert wirekit_log() == [
        ("INFO", f"Downloading file from URL: {url} to path: {tmp_path / 'model.bin'}"),
        ("WARNING", "nuvra_api not available, SSL connector disabled"),
        ("INFO", "Response status: 200, Content-Type: application/octet-stream, Content-Encoding: none, "
         "Content-Length: 700000"),
    ]


def test_empty_body_makes_an_empty_file(file_server, tmp_path):
    download(file_server.add("empty.txt", b""), str(tmp_path / "empty.txt"))
    assert (tmp_path / "empty.txt").read_bytes() == b""


def test_encoded_body_is_not_decoded(file_server, tmp_path):
    packed = gzip.compress(b"plain text " * 100)
    url = file_server.add("data.txt", packed, headers={"Content-Encoding": "gzip"})
    download(url, str(tmp_path / "data.txt"))
    assert (tmp_path / "data.txt").read_bytes() == packed


@pytest.mark.parametrize(
    ("status", "body", "tail"),
    [
        (204, b"", ", status: 204, reason: 'No Content', body: "),
        (206, b"part", ", status: 206, reason: 'Partial Content', body: part"),
        (404, b"e" * 5000, ", status: 404, reason: 'Not Found', body: " + "e" * 256),
        (500, b"\xff\xfeoops", ", status: 500, reason: 'Internal Server Error', body: \ufffd\ufffdoops"),
    ],
)
def test_other_statuses_fail_without_a_file(file_server, tmp_path, status, body, tail):
    url = file_server.add("f.bin", body, status=status)
    with pytest.raises(Exception) as caught:
        download(url, str(tmp_path / "f.bin"))
    assert type(caught.value) is Exception
    assert str(caught.value) == "Failed to download file from URL: " + url + tail
    assert not (tmp_path / "f.bin").exists()


def test_connection_errors_are_raised_redacted_without_their_chain(tmp_path):
    import socket
    import traceback

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://user:Tok-S3cret@127.0.0.1:{port}/m.onnx?X-Sig=Tok-S3cret"
    with pytest.raises(Exception) as caught:
        download(url, str(tmp_path / "f.bin"))
    printed = "".join(traceback.format_exception(caught.value))
    assert "Tok-S3cret" not in printed
    assert str(caught.value).startswith(
        f"Failed to download file from URL: http://user:**********@127.0.0.1:{port}/m.onnx?<redacted>, ")
    assert "ClientConnectorError" in str(caught.value) and caught.value.__cause__ is None
    assert not (tmp_path / "f.bin").exists()


def test_a_peer_repeating_the_signed_url_is_redacted(file_server, tmp_path):
    url = file_server.add("m.onnx", b"", status=403) + "?X-Sig=Tok-S3cret"
    file_server.files["m.onnx"] = (403, f"Forbidden for url: {url}".encode(), {})
    with pytest.raises(Exception) as caught:
        download(url, str(tmp_path / "m.onnx"))
    assert "Tok-S3cret" not in str(caught.value)
    assert str(caught.value).endswith(f"body: Forbidden for url: {file_server.base}/files/m.onnx?<redacted>")


@pytest.mark.parametrize("route", ["files", "chunked"])
def test_a_download_stops_at_its_bound_and_leaves_no_file(file_server, tmp_path, monkeypatch, route):
    monkeypatch.setenv("NUVRA_MAX_DOWNLOAD_BYTES", "10000")
    file_server.add("big.bin", bytes(50000))
    url = f"{file_server.base}/{route}/big.bin"
    with pytest.raises(Exception) as caught:
        download(url, str(tmp_path / "big.bin"))
    assert str(caught.value) == (
        f"Failed to download file from URL: {url}, it is larger than 10000 bytes (NUVRA_MAX_DOWNLOAD_BYTES)")
    assert list(tmp_path.iterdir()) == []
    file_server.add("fits.bin", bytes(10000))
    download(f"{file_server.base}/{route}/fits.bin", str(tmp_path / "fits.bin"))
    assert (tmp_path / "fits.bin").stat().st_size == 10000


def test_a_failed_download_keeps_the_file_that_was_there_whole(file_server, tmp_path, monkeypatch):
    from small_disk import fill, mounted_tmpfs

    file_server.add("big.bin", os.urandom(200_000))
    with mounted_tmpfs(tmp_path / "disk", size="256k") as disk:
        target = disk / "model.bin"
        earlier = os.urandom(30_000)
        target.write_bytes(earlier)
        fill(disk / "filler", leave=64 * 1024)
        with pytest.raises(Exception, match=f"No space left on device: '{target}'$"):
            download(f"{file_server.base}/files/big.bin", str(target))
        assert target.read_bytes() == earlier and sorted(os.listdir(disk)) == ["filler", "model.bin"]
        os.unlink(disk / "filler")
        monkeypatch.setenv("NUVRA_MAX_DOWNLOAD_BYTES", "100000")
        with pytest.raises(Exception, match="it is larger than 100000 bytes"):
            download(f"{file_server.base}/chunked/big.bin", str(target))
        assert target.read_bytes() == earlier and os.listdir(disk) == ["model.bin"]


def test_stalled_download_times_out_as_a_download_error(file_server, tmp_path):
    url = f"{file_server.base}/slow/big.bin"
    with pytest.raises(Exception) as caught:
        download(url, str(tmp_path / "big.bin"), timeout=0.5)
    assert type(caught.value) is Exception
    assert str(caught.value) == f"Failed to download file from URL: {url}, timed out after 0.5s"
    assert isinstance(caught.value.__cause__, TimeoutError)


@pytest.mark.parametrize(
    ("timeout", "error", "message"),
    [
        ("10", TypeError, "argument 'timeout' must be a number of seconds or None, not str"),
        (0, ValueError, "argument 'timeout' must be positive, not 0"),
        (-1.5, ValueError, "argument 'timeout' must be positive, not -1.5"),
    ],
)
def test_timeout_must_be_positive_seconds(timeout, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        wirekit.download_file("http://h/f", "/tmp/f", {}, timeout)


@pytest.mark.parametrize(("args", "name"), [((b"http://h/f", "/tmp/f"), "url"), (("http://h/f", "/tmp/f", []), "headers")])
def test_argument_types(args, name):
    with pytest.raises(TypeError, match=f"'{name}' must be"):
        wirekit.download_file(*args)


def test_secrets_in_urls_stay_out_of_logs_and_errors(file_server, tmp_path, wirekit_log):
    secret_url = file_server.add("f.bin", b"x", status=403).replace("http://", "http://user:hunter2@") + "?sig=s3cret&exp=1"
    with pytest.raises(Exception) as caught:
        download(secret_url, str(tmp_path / "f.bin"))
    shown = repr(wirekit_log()) + str(caught.value)
    assert "hunter2" not in shown and "s3cret" not in shown
    assert f"http://user:**********@127.0.0.1:{file_server.port}/files/f.bin?<redacted>" in str(caught.value)


def test_proxy_urls_show_their_redacted_inner_url(file_server, tmp_path, wirekit_log):
    inner = file_server.add("f.bin", b"x") + "?token=s3cret"
    download(wirekit.get_nuvra_url(inner), str(tmp_path / "f.bin"))
    shown = repr(wirekit_log())
    assert "s3cret" not in shown
    assert f"{file_server.base}/v1/proxy/blob?url={file_server.base}/files/f.bin?<redacted>" in shown


def test_ssl_connector_warns_at_every_call_without_nuvra_api(wirekit_log):
    assert wirekit.get_ssl_connector() is None
    assert wirekit.get_ssl_connector() is None
    assert wirekit_log() == [("WARNING", "nuvra_api not available, SSL connector disabled")] * 2


def test_ssl_connector_comes_from_nuvra_api(monkeypatch, file_server, tmp_path):
    import aiohttp

    made = []

    def get_ssl_connector():
        made.append(aiohttp.TCPConnector())
        return made[-1]

    monkeypatch.setitem(sys.modules, "nuvra_api", types.SimpleNamespace(get_ssl_connector=get_ssl_connector))
    download(file_server.add("f.bin", b"abc"), str(tmp_path / "f.bin"))
    assert len(made) == 1 and made[0].closed


def test_import_error_of_the_call_disables_the_connector(monkeypatch, wirekit_log):
    def broken():
        raise ImportError("no ssl module")

    monkeypatch.setitem(sys.modules, "nuvra_api", types.SimpleNamespace(get_ssl_connector=broken))
    assert wirekit.get_ssl_connector() is None
    assert wirekit_log() == [("WARNING", "nuvra_api not available, SSL connector disabled")]
