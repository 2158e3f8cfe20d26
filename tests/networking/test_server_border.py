"""The component servers as command lines at their socket: where they say they listen, a port in use,
silent, slow and idle connections, the descriptor limit and signals ignored at start. Real servers
run as children on loopback ([::1] where the case is IPv6); the descriptor limits are set in the child."""

import asyncio
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from child_stop import stop_child
from eventually import wait_until
from exec_step import started_as
from loopback import free_port

import nuvra_core
from nuvra_core.networking.remote_agent import client as agent_client
from nuvra_core.networking.sim import worldhostkit

PACKAGE = Path(next(iter(nuvra_core.__path__)))
TEMPLATE_AGENT = PACKAGE / "examples" / "remote_agent" / "agent.py"
DEMO_SIM = PACKAGE / "examples" / "demo" / "sim" / "server.py"

SERVERS = {
    "agent": ("Remote agent", [sys.executable, "-m", "nuvra_core.networking.remote_agent", "--path", str(TEMPLATE_AGENT)]),
    "perceptor": ("Remote perceptor",
                  [sys.executable, str(PACKAGE / "networking" / "remote_perceptor" / "isolation_server" / "server.py")]),
    "controller": ("Remote controller",
                   [sys.executable, str(PACKAGE / "networking" / "remote_controller" / "isolation_server" / "server.py")]),
    "sim": (None, [sys.executable, str(DEMO_SIM)]),
}


def v6_port() -> int:
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


class Served:
    """One server command line as a child: ``line`` is its first line on stdout."""

    def __init__(self, kind, protocol, host, port, env=None, **step):
        self.port = port
        command = started_as(SERVERS[kind][1] + ["--host", host, "--port", str(port), "--protocol", protocol], **step)
        # A file, not a pipe: at the descriptor limit asyncio logs every refused accept, and a full
        # pipe would stop the server's loop.
        self.errors = tempfile.TemporaryFile()
        self.child = subprocess.Popen(command, env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
                                      stderr=self.errors)
        self.line = self.read_line()
        if kind == "sim":  # the demo script's own line comes before the bind
            assert wait_until(lambda: self.answers(host.strip("[]")), timeout=60)

    def answers(self, host):
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            return s.connect_ex((host, self.port)) == 0

    def read_line(self, timeout=60):
        ready, _, _ = select.select([self.child.stdout], [], [], timeout)
        assert ready, "the server printed nothing"
        return self.child.stdout.readline().decode().rstrip("\n")

    def stop(self):
        stop_child(self.child)
        self.child.stdout.close()
        self.errors.close()


@pytest.fixture
def serve():
    started = []

    def start(*args, **kwargs):
        started.append(Served(*args, **kwargs))
        return started[-1]

    yield start
    for s in started:
        s.stop()


def good_call(kind, protocol, address, timeout):
    """One well-behaved exchange with the server, each step bounded by `timeout`."""

    async def exchange():
        if kind == "agent":
            client = agent_client.make("r", "s", "e", address, remote_url="", protocol=protocol)
            await client.init(timeout)
            try:
                return await asyncio.wait_for(client.compute_reward({"position": 4.0}, 1, 0.0), timeout)
            finally:
                await client.disconnect()
        host, port = address.rsplit(":", 1)
        client = worldhostkit.create_client(protocol=protocol, host=host, port=int(port))
        await client.init(timeout)
        try:
            await asyncio.wait_for(client.make(), timeout)
            await asyncio.wait_for(client.reset(), timeout)
            sample = await asyncio.wait_for(client.action_space_sample(), timeout)
            await asyncio.wait_for(client.step(sample[0]), timeout)
            return sample
        finally:
            await client.disconnect()

    return asyncio.run(exchange())


@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("agent", "http"), ("perceptor", "grpc"),
                                            ("controller", "http")])
@pytest.mark.parametrize("host, shown", [("::1", "[::1]"), ("[::1]", "[::1]"), ("127.0.0.1", "127.0.0.1")])
def test_a_server_says_once_bound_where_it_listens_as_it_can_be_used(serve, kind, protocol, host, shown):
    port = v6_port() if ":" in host else free_port()
    served = serve(kind, protocol, host, port)
    # gRPC took "::1:P" as a host of its own and failed to bind; the line came before the bind.
    assert served.line == f"{SERVERS[kind][0]} serving {protocol} on {shown}:{port}"
    with socket.create_connection((shown.strip("[]"), port), timeout=5):
        pass
    if kind == "agent":
        assert good_call(kind, protocol, f"{shown}:{port}", 30) == -6.0


@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("agent", "http"), ("sim", "grpc"), ("sim", "http"),
                                            ("perceptor", "grpc"), ("controller", "grpc")])
def test_a_port_in_use_is_refused_in_one_line_and_exit_2(serve, kind, protocol):
    port = v6_port()
    first = serve(kind, protocol, "::1", port)
    # A second gRPC server bound the port beside the first (SO_REUSEPORT) and took half its connections.
    second = subprocess.run(SERVERS[kind][1] + ["--host", "::1", "--port", str(port), "--protocol", protocol],
                            capture_output=True, text=True, timeout=30)
    assert second.returncode == 2
    assert second.stderr == f"error: cannot listen on [::1]:{port}: Address already in use\n"
    assert first.child.poll() is None


@pytest.mark.parametrize("kind, protocol", [("agent", "http"), ("sim", "grpc"), ("controller", "grpc")])
# 2592000 (30 days) passed the check and the gRPC server exited on an OverflowError naming neither the
# setting nor its limit; 0.001 and 1e-9 were taken, and every call then failed on a GOAWAY or timed out.
@pytest.mark.parametrize("value", ["0", "soon", "-3", "inf", "0.001", "1e-9", "0.5", "2147484", "2592000"])
def test_a_bound_out_of_its_range_is_one_line_and_exit_2(kind, protocol, value):
    refused = subprocess.run(SERVERS[kind][1] + ["--host", "127.0.0.1", "--port", str(free_port()), "--protocol", protocol],
                             env=dict(os.environ, NUVRA_SERVER_IDLE_S=value), capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2
    assert refused.stderr == f"error: NUVRA_SERVER_IDLE_S must be a number of seconds from 1 to 2147483, got '{value}'\n"


# The longest bound the check takes is one the servers keep (gRPC's int milliseconds).
@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("sim", "http")])
def test_the_longest_bound_is_served(serve, kind, protocol):
    served = serve(kind, protocol, "127.0.0.1", free_port(), env={"NUVRA_SERVER_IDLE_S": "2147483"})
    assert good_call(kind, protocol, f"127.0.0.1:{served.port}", 60) is not None


def close_time(port, send=b"", limit=30.0):
    """Seconds until the server ends a connection that sends `send` one byte every 0.2 s, or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(0.2)
        started = time.monotonic()
        for at in range(10**6):
            if time.monotonic() - started > limit:
                return None
            try:
                if at < len(send):
                    s.send(send[at:at + 1])
                if s.recv(65536) == b"":
                    return time.monotonic() - started
            except TimeoutError:
                continue
            except (ConnectionResetError, BrokenPipeError):
                return time.monotonic() - started


PREFACES = {"grpc": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0" * 200,
            "http": b"POST / HTTP/1.1\r\nHost: x\r\n" + b"X-Filler: y\r\n" * 100}


# Silent connections stayed open for at least 150 s; aiohttp kept one sending a header byte a second.
@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("agent", "http"), ("sim", "grpc"), ("sim", "http")])
@pytest.mark.parametrize("how", ["silent", "slow"])
def test_silent_and_slow_connections_are_ended_at_the_bound(serve, kind, protocol, how):
    served = serve(kind, protocol, "127.0.0.1", free_port(), env={"NUVRA_SERVER_IDLE_S": "1"})
    assert close_time(served.port, PREFACES[protocol] if how == "slow" else b"") is not None


def test_an_idle_connection_after_a_call_is_ended(serve):
    served = serve("agent", "http", "127.0.0.1", free_port(), env={"NUVRA_SERVER_IDLE_S": "1"})
    with socket.create_connection(("127.0.0.1", served.port), timeout=5) as s:
        s.sendall(b'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}')
        s.settimeout(30)
        reply = s.recv(65536)
        assert reply.startswith(b"HTTP/1.1 500") and b"Connection: close" not in reply  # kept alive at first
        while s.recv(65536):
            pass  # ended by the server, not by the 30 s time-out


def test_an_idle_grpc_channel_is_ended_after_the_call(serve):
    import grpc

    served = serve("agent", "grpc", "127.0.0.1", free_port(), env={"NUVRA_SERVER_IDLE_S": "1"})

    async def exchange():
        client = agent_client.make("r", "s", "e", f"127.0.0.1:{served.port}", remote_url="", protocol="grpc")
        await client.init()
        try:
            assert await client.compute_reward({"position": 4.0}, 1, 0.0) == -6.0
            channel = client._transport
            deadline = time.monotonic() + 30
            while channel.get_state() == grpc.ChannelConnectivity.READY and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            return channel.get_state()
        finally:
            await client.disconnect()

    assert asyncio.run(exchange()) != grpc.ChannelConnectivity.READY


async def two_calls_apart(kind, address, pause):
    """Two calls on one client, `pause` seconds apart: the results of both."""
    if kind == "agent":
        client = agent_client.make("r", "s", "e", address, remote_url="", protocol="grpc")
        await client.init(10)
        try:
            first = await asyncio.wait_for(client.compute_reward({"position": 4.0}, 1, 0.0), 10)
            await asyncio.sleep(pause)
            return first, await asyncio.wait_for(client.compute_reward({"position": 4.0}, 1, 0.0), 10)
        finally:
            await client.disconnect()
    host, port = address.rsplit(":", 1)
    client = worldhostkit.create_client(protocol="grpc", host=host, port=int(port))
    await client.init(10)
    try:
        await asyncio.wait_for(client.make(), 10)
        first = await asyncio.wait_for(client.reset(), 10)
        await asyncio.sleep(pause)
        return first is not None, await asyncio.wait_for(client.reset(), 10) is not None
    finally:
        await client.disconnect()


# gRPC core printed "Got goaway [2] ... connection idle" on stderr for each idle close by the server.
@pytest.mark.parametrize("kind", ["agent", "sim"])
def test_an_idle_close_by_the_servers_bound_prints_nothing(serve, kind, monkeypatch, capfd):
    monkeypatch.setenv("NUVRA_SERVER_IDLE_S", "2")
    served = serve(kind, "grpc", "127.0.0.1", free_port(), env={"NUVRA_SERVER_IDLE_S": "2"})
    capfd.readouterr()
    first, second = asyncio.run(two_calls_apart(kind, f"127.0.0.1:{served.port}", 4.0))
    assert first == second and first in (-6.0, True)
    assert capfd.readouterr().err == ""


def soft_limit_of(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])


# With 1,024 descriptors, 1,100 silent connections made every good call time out on all four servers.
@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("agent", "http"), ("sim", "grpc"), ("sim", "http")])
@pytest.mark.parametrize("hard, idle", [(1024, "10"), (4096, None)], ids=["no-room", "room"])
def test_a_good_client_is_served_past_1100_silent_connections(serve, kind, protocol, hard, idle):
    env = {"NUVRA_SERVER_IDLE_S": idle} if idle else {}
    served = serve(kind, protocol, "127.0.0.1", free_port(), env=env,
                   limits={"RLIMIT_NOFILE": (1024, hard)})
    assert soft_limit_of(served.child.pid) == hard  # raised to the hard limit at start
    silent = []
    try:
        for _ in range(1100):
            silent.append(socket.create_connection(("127.0.0.1", served.port), timeout=30))
        if hard == 1024:
            # Every descriptor the server has is taken (the kernel queues the rest); it is served once
            # the bound ends some.
            assert wait_until(lambda: len(os.listdir(f"/proc/{served.child.pid}/fd")) >= 1000, timeout=30)
            assert good_call(kind, protocol, f"127.0.0.1:{served.port}", 60) is not None
        else:
            # Room for every connection: served at once, well before the 60 s bound could end any.
            assert good_call(kind, protocol, f"127.0.0.1:{served.port}", 40) is not None
    finally:
        for s in silent:
            s.close()


# The servers put their own handler over the ignore nohup (SIGHUP) or a shell's background job (SIGINT) set.
@pytest.mark.parametrize("kind, protocol", [("agent", "grpc"), ("sim", "http"), ("perceptor", "grpc")])
@pytest.mark.parametrize("ignored, stop", [("SIGINT", "SIGTERM"), ("SIGHUP", "SIGINT"), ("SIGTERM", "SIGINT")])
def test_a_signal_ignored_at_start_stays_ignored(serve, kind, protocol, ignored, stop):
    served = serve(kind, protocol, "127.0.0.1", free_port(), ignoring=[getattr(signal, ignored)])
    if kind == "sim":
        assert served.line.startswith("Demo simulator serving")
    served.child.send_signal(getattr(signal, ignored))
    time.sleep(0.5)  # what the signal would have done has had its time
    assert served.child.poll() is None
    if kind != "perceptor":
        assert good_call(kind, protocol, f"127.0.0.1:{served.port}", 30) is not None
    served.child.send_signal(getattr(signal, stop))
    assert served.child.wait(timeout=30) == 0
