import urllib.parse

import pytest

from nuvra_core.networking import wirekit


@pytest.fixture(autouse=True)
def api(monkeypatch):
    monkeypatch.setenv("URL_API", "https://api.example.test")


@pytest.mark.parametrize(
    ("url", "valid"),
    [
        ("http://host/a", True),
        ("https://host:8443", True),
        ("file:///tmp/x", False),
        ("host:8080/path", False),
        ("http://[::1/x", False),
        ("", False),
    ],
)
def test_is_valid_url(url, valid):
    assert wirekit.is_valid_url(url) is valid


@pytest.mark.parametrize(
    ("args", "result"),
    [
        (("https://h/x/my%20model.tar.gz?sig=1", True, 2), ("my model.tar.gz", "tar.gz")),
        (("https://h/x/my%20model.tar.gz?sig=1",), ("my model.tar.gz", "gz")),
        (("https://h/x/a+b.zip;type=x#frag",), ("a+b.zip", "zip")),
        (("https://h/dir/", False), ("", None)),
        (("https://h", False), ("", None)),
    ],
)
def test_filename_from_url(args, result):
    assert wirekit.get_filename_from_url(*args) == result


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("not a url", "Invalid URL"),
        ("https://h/dir/", "Invalid URL, the file must have an extension"),
        ("https://h/README", "Invalid URL, the file must have an extension"),
    ],
)
def test_filename_from_url_errors(url, message):
    with pytest.raises(Exception) as caught:
        wirekit.get_filename_from_url(url)
    assert type(caught.value) is Exception and str(caught.value) == message


@pytest.mark.parametrize(
    ("name", "dots", "extension"),
    [
        ("archive.tar.gz", 1, "gz"),
        ("archive.tar.gz", 2, "tar.gz"),
        ("README", 1, None),
        ("name.", 1, None),
        (".bashrc", 1, "bashrc"),
        ("model.onnx", 2, "model.onnx"),
        ("model.onnx", 3, "onnx"),
        ("a.b.c", 0, None),
    ],
)
def test_extension_from_filename(name, dots, extension):
    assert wirekit.get_extension_from_filename(name, dots) == extension


INNER = "http://h:1/a b/f.tar.gz?x=1&y=2"


def test_nuvra_url_encodes_everything():
    wrapped = wirekit.get_nuvra_url(INNER)
    assert wrapped == "https://api.example.test/v1/proxy/blob?url=http%3A%2F%2Fh%3A1%2Fa%20b%2Ff.tar.gz%3Fx%3D1%26y%3D2"
    assert wirekit.url_is_nuvra_blob_proxy_download(wrapped)
    assert wirekit.get_nuvra_url(wrapped) == wrapped
    assert wirekit.unwrap_blob_url_from_proxy(wrapped) == INNER


def test_nuvra_url_reads_url_api_live(monkeypatch):
    monkeypatch.setenv("URL_API", "http://other/")
    assert wirekit.get_nuvra_url("http://h/f.gz") == "http://other//v1/proxy/blob?url=http%3A%2F%2Fh%2Ff.gz"


# The rules read the parsed URL, where a text rule would let any URL that merely quotes
# "0.0.0.0" or the proxy's path skip the proxy.
@pytest.mark.parametrize(
    ("url", "direct"),
    [
        ("http://0.0.0.0:9/f.gz", True),
        ("http://user:pw@0.0.0.0/f.gz", True),
        ("https://files.example/p.tar.gz?mirror=0.0.0.0", False),
        ("https://0.0.0.0.files.example/p.tar.gz", False),
        ("https://files.example/0.0.0.0/p.tar.gz", False),
        ("https://files.example/p.tar.gz?x=/v1/proxy/blob?url=y", False),
    ],
)
def test_only_the_host_0000_goes_direct(url, direct):
    assert (wirekit.get_nuvra_url(url) == url) is direct


@pytest.mark.parametrize(
    ("url", "is_proxy"),
    [
        ("x/v1/proxy/blob?url=1", True),
        ("https://api.example/base/v1/proxy/blob?a=1&url=http%3A%2F%2Fh%2Ff", True),
        ("https://api.example/v1/proxy/blob?url=", True),
        ("url=1&/v1/proxy/blob", False),
        ("x/v1/proxy/blob?u=1", False),
        ("x/V1/proxy/blob?url=1", False),
        ("https://files.example/p.tar.gz?x=/v1/proxy/blob&url=y", False),
        ("https://files.example/v1/proxy/blob/more?url=y", False),
        ("http://[::1/v1/proxy/blob?url=y", False),
    ],
)
def test_proxy_recognition(url, is_proxy):
    assert wirekit.url_is_nuvra_blob_proxy_download(url) is is_proxy


def test_unwrap_nested_and_degenerate_proxies():
    nested = "https://a/v1/proxy/blob?url=" + urllib.parse.quote(wirekit.get_nuvra_url("http://h/f.gz"), safe="")
    assert wirekit.unwrap_blob_url_from_proxy(nested) == "http://h/f.gz"
    for url in ["https://a/v1/proxy/blob?url=", "https://a/v1/proxy/blob?other=1&url", "http://plain/f.gz"]:
        assert wirekit.unwrap_blob_url_from_proxy(url) == url


def test_unwrap_decodes_own_escapes_once_more():
    assert wirekit.unwrap_blob_url_from_proxy(wirekit.get_nuvra_url("http://h/a%20b.gz")) == "http://h/a b.gz"


def test_url_arguments_must_be_text():
    with pytest.raises(TypeError, match="'url' must be str, not bytes"):
        wirekit.get_nuvra_url(b"http://h/f.gz")


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("redis://:s3cret@127.0.0.1:6379/0", "redis://:**********@127.0.0.1:6379/0"),
        ("redis://user:s3cret@cache:6379/0", "redis://user:**********@cache:6379/0"),
        ("rediss://s3cret@cache", "rediss://**********@cache"),
        ("redis://a:b@s3cret@cache/1", "redis://a:**********@cache/1"),
        ("unix:///run/redis.sock?db=3&password=s3cret", "unix:///run/redis.sock?<redacted>"),
        ("https://host/f.bin?sig=s3cret#part", "https://host/f.bin?<redacted>#part"),
        ("https://host/a#frag?not-a-query", "https://host/a#frag?not-a-query"),
        ("redis://cache:6379", "redis://cache:6379"),
        ("cache:6379", "cache:6379"),
        ("http://[::1", "http://[::1"),
        ("", ""),
    ],
)
def test_redacted_url(url, shown):
    assert wirekit.redacted_url(url) == shown


def test_redacted_proxy_url_shows_its_inner_url_redacted():
    inner = "https://u:s3cret@files.test/f.bin?token=s3cret"
    shown = wirekit.redacted_url(wirekit.get_nuvra_url(inner))
    assert "s3cret" not in shown and shown.endswith("url=https://u:**********@files.test/f.bin?<redacted>")


@pytest.mark.parametrize("url", [None, b"redis://:pw@h", 3])
def test_redacted_url_takes_text_only(url):
    with pytest.raises(TypeError, match="'url' must be"):
        wirekit.redacted_url(url)
