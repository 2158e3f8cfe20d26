"""The remote-agent launcher as a child process: options, environment, serving and stopping."""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from eventually import wait_until
from loopback import free_port, port_open

from nuvra_core.networking.remote_agent import client as agent_client

AGENT = Path(__file__).with_name("test_server.py")


@pytest.fixture
def agent_file(tmp_path):
    sys.path.insert(0, str(AGENT.parent))
    try:
        import test_server
    finally:
        sys.path.remove(str(AGENT.parent))
    path = tmp_path / "agent.py"
    path.write_text(test_server.AGENT)
    return path


def launcher(kind):
    if kind == "module":
        return [sys.executable, "-m", "nuvra_core.networking.remote_agent"]
    return [str(Path(sys.executable).with_name("nuvra-remote-agent-server"))]


def run(args, env=None, **kw):
    return subprocess.run(args, env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=30, **kw)


@pytest.mark.parametrize("kind", ["module", "script"])
def test_help_and_usage_errors(kind):
    helped = run(launcher(kind) + ["--help"])
    assert helped.returncode == 0 and "Create a server instance." in helped.stdout
    assert "Configuration in JSON format" in helped.stdout and "Protocol to use" in helped.stdout
    for bad in ([], ["--path", "x", "--protocol", "udp"], ["--path", "x", "--port", "many"], ["--path", "x", "--y"]):
        failed = run(launcher(kind) + bad)
        assert failed.returncode == 2 and "usage:" in failed.stderr
    assert run(launcher(kind) + ["--path", "x"], env={"PORT": "many"}).returncode == 2


UNFINISHED = """
from nuvra_core.networking.remote_agent.hostnative import ServerNuvra


class Agent(ServerNuvra):
    async def make(self, remote_url):
        return None
"""


@pytest.mark.parametrize("case, code, message", [
    ("config not JSON", 2, "--config is not JSON: Expecting property name"),
    ("missing file", 1, "No Python implementation at"),
    ("no concrete class", 1, "Agent still lacks close, compute_action_mask, compute_reward"),
])
def test_a_mistake_is_one_line_before_serving(agent_file, tmp_path, case, code, message):
    options = {"config not JSON": ["--path", str(agent_file), "--config", "{nope"],
               "missing file": ["--path", str(tmp_path / "missing.py")],
               "no concrete class": ["--path", str(tmp_path / "unfinished.py")]}[case]
    (tmp_path / "unfinished.py").write_text(UNFINISHED)
    failed = run(launcher("module") + options + ["--port", str(free_port())])
    assert failed.returncode == code and failed.stderr.count("\n") == 1 and message in failed.stderr, failed.stderr
    verbose = run(launcher("module") + options + ["--port", str(free_port()), "--verbose"])
    assert verbose.returncode == code and "Traceback" in verbose.stderr


@pytest.mark.parametrize("kind, protocol, by", [("module", "grpc", "env"), ("script", "http", "options"),
                                                 ("module", "http", "env"), ("module", "grpc", "defaults")])
def test_serves_a_call_and_stops_on_sigterm(agent_file, kind, protocol, by):
    port = 1706 if by == "defaults" else free_port()
    options = ["--path", str(agent_file), "--protocol", protocol]
    # Empty HOST and PORT count as unset: "[::]" and 1706.
    env = {"env": {"HOST": "127.0.0.1", "PORT": str(port)}, "options": {"HOST": "", "PORT": "1"},
           "defaults": {"HOST": "", "PORT": ""}}[by]
    if by == "options":
        options += ["--host", "127.0.0.1", "--port", str(port)]
    child = subprocess.Popen(launcher(kind) + options, env=dict(os.environ, **env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not port_open(port):
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
            time.sleep(0.05)

        async def call():
            client = agent_client.make("r", "s", "e", f"127.0.0.1:{port}", remote_url="", protocol=protocol)
            await client.init()
            try:
                return await client.transform_action(0, 5)
            finally:
                await client.disconnect()

        assert asyncio.run(call()) == 10
        started = time.monotonic()
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=5)
        assert time.monotonic() - started < 5 and not port_open(port)
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()


def test_the_template_agent_serves_as_written():
    import nuvra_core.examples.remote_agent as examples

    template = Path(next(iter(examples.__path__))) / "agent.py"
    port = free_port()
    child = subprocess.Popen(launcher("module") + ["--path", str(template), "--host", "127.0.0.1", "--port", str(port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: child.poll() is not None or port_open(port), timeout=30) and child.poll() is None

        async def call():
            client = agent_client.make("r", "s", "e", f"127.0.0.1:{port}", remote_url="", protocol="grpc")
            await client.init()
            try:
                return (await client.compute_reward({"position": 4.0}, 1, 0.0),
                        await client.compute_termination({"position": 9.8}, 1))
            finally:
                await client.disconnect()

        assert asyncio.run(call()) == (-6.0, True)
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=10)


def test_importing_runs_nothing():
    out = run([sys.executable, "-c", "import nuvra_core.networking.remote_agent.hostdoor as h; print(h.main.__name__)"])
    assert out.returncode == 0 and out.stdout.strip() == "main"
