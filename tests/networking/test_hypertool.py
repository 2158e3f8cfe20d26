import logging
import socket

import pytest

from nuvra_core.networking.hypertool import is_available


@pytest.fixture
def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture
def debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="nuvra_core.networking.hypertool")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "nuvra_core.networking.hypertool"]


def test_any_tcp_listener_is_available(listener, debug_lines):
    assert is_available(f"127.0.0.1:{listener}") is True
    assert debug_lines() == []


def test_address_with_scheme_is_refused_with_one_debug_line(debug_lines):
    assert is_available("http://127.0.0.1:80", 1) is False
    assert debug_lines() == [
        "Failed to connect to the server: Invalid address: http://127.0.0.1:80. "
        "The address should be in the format 'host:port'"
    ]


def test_refused_connection_is_logged(debug_lines):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert is_available(f"127.0.0.1:{port}", 1.5) is False
    [line] = debug_lines()
    assert line.startswith("Failed to connect to the server: ") and "refused" in line


@pytest.mark.parametrize("address", ["127.0.0.1:port", "127.0.0.1:99999", "no-such-host.invalid:80"])
def test_bad_addresses_are_false(address, debug_lines):
    assert is_available(address, 1) is False
    assert len(debug_lines()) == 1


def test_timeout_must_be_a_number():
    with pytest.raises(TypeError, match="'timeout' must be a number"):
        is_available("127.0.0.1:80", "10")
