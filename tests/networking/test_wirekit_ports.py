import logging
import socket

import pytest

from nuvra_core.networking import wirekit


@pytest.fixture
def listener():
    """A real TCP listener on a free loopback port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture
def closed_port():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class CountingSocket(socket.socket):
    """A real socket that counts its binds to the wildcard port and can report another port as its own."""

    binds = 0
    reported_port = None

    def bind(self, address):
        if address == ("", 0):
            type(self).binds += 1
        super().bind(address)

    def getsockname(self):
        host, port = super().getsockname()[:2]
        return (host, type(self).reported_port or port)


@pytest.fixture
def counting_socket(monkeypatch):
    cls = type("Counting", (CountingSocket,), {"binds": 0, "reported_port": None})
    monkeypatch.setattr(socket, "socket", cls)
    return cls


def test_free_port_is_bindable_on_all_interfaces():
    port = wirekit.get_free_port()
    assert isinstance(port, int) and 0 < port < 65536
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", port))


@pytest.mark.parametrize("retry", [0, -1, 0.9])
def test_no_attempts_raise_without_a_socket(counting_socket, retry):
    with pytest.raises(RuntimeError, match="^Failed to find a free port after multiple retries$"):
        wirekit.get_free_port(retry)
    assert counting_socket.binds == 0


def test_answered_ports_are_discarded_until_attempts_run_out(counting_socket, listener):
    counting_socket.reported_port = listener
    with pytest.raises(RuntimeError, match="Failed to find a free port"):
        wirekit.get_free_port(3)
    assert counting_socket.binds == 3


def test_answered_first_attempt_binds_anew(counting_socket, listener, monkeypatch):
    real_getsockname = CountingSocket.getsockname

    def first_answered(self):
        host, port = real_getsockname(self)
        return (host, listener if counting_socket.binds == 1 else port)

    monkeypatch.setattr(counting_socket, "getsockname", first_answered)
    port = wirekit.get_free_port(2.7)
    assert port != listener and counting_socket.binds == 2


def test_retry_must_be_a_number():
    with pytest.raises(TypeError, match="'retry' must be a number, not str"):
        wirekit.get_free_port("5")


def test_port_opened_against_listener_and_closed_port(listener, closed_port):
    assert wirekit.is_port_opened(f"127.0.0.1:{listener}") is True
    assert wirekit.is_port_opened(f"localhost:{listener}", 2.9) is True
    assert wirekit.is_port_opened(f"127.0.0.1:{closed_port}") is False


@pytest.mark.parametrize(
    "address",
    ["127.0.0.1", "http://127.0.0.1:80", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:-1", "no-such-host.invalid:80", ""],
)
def test_port_opened_is_false_and_quiet_for_bad_addresses(address, caplog):
    caplog.set_level(logging.DEBUG)
    assert wirekit.is_port_opened(address) is False
    assert caplog.records == []


@pytest.mark.parametrize(("args", "message"), [((80,), "'address' must be str"), (("a:1", "1"), "'timeout' must be a number")])
def test_port_opened_argument_types(args, message):
    with pytest.raises(TypeError, match=message):
        wirekit.is_port_opened(*args)


def test_port_in_use_needs_a_listener():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        assert wirekit.is_port_in_use(port) is False
        s.listen(1)
        assert wirekit.is_port_in_use(port) is True


# A server given "[::1]" was probed at "localhost", which is 127.0.0.1 here: never found ready.
@pytest.mark.parametrize("bound, hosts, in_use", [
    ("::1", ["[::1]", "::1", "[::]", "::"], True),
    ("::1", ["127.0.0.1", "0.0.0.0", None], False),
    ("127.0.0.1", ["127.0.0.1", "0.0.0.0", "", "[::]", "localhost", None], True),
    ("127.0.0.1", ["[::1]", "::1"], False),
])
def test_port_in_use_probes_the_host_a_server_was_given(bound, hosts, in_use):
    with socket.socket(socket.AF_INET6 if ":" in bound else socket.AF_INET) as s:
        s.bind((bound, 0))
        port = s.getsockname()[1]
        s.listen(16)  # each probe's connection waits in the queue
        for host in hosts:
            assert wirekit.is_port_in_use(port, host) is in_use, host


def test_port_in_use_refuses_a_host_that_is_not_text():
    with pytest.raises(TypeError, match="host"):
        wirekit.is_port_in_use(1, 1)


def test_port_in_use_passes_an_invalid_port_on():
    with pytest.raises(OverflowError):
        wirekit.is_port_in_use(70000)


def test_count_port_usage_counts_listeners_only(listener):
    assert wirekit.count_port_usage(listener) == 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", 0))
        assert wirekit.count_port_usage(udp.getsockname()[1]) == 0
    with socket.create_connection(("127.0.0.1", listener)) as client:
        assert wirekit.count_port_usage(client.getsockname()[1]) == 0


@pytest.mark.skipif(not socket.has_ipv6, reason="the host has no IPv6")
def test_count_port_usage_counts_ipv4_and_ipv6_wildcards():
    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        v4.bind(("0.0.0.0", 0))
        port = v4.getsockname()[1]
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::", port))
        v4.listen(1)
        v6.listen(1)
        assert wirekit.count_port_usage(port) == 2
    finally:
        v4.close()
        v6.close()
