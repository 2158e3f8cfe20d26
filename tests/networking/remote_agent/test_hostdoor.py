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


def test_bad_config_json_fails_before_serving(agent_file):
    failed = run(launcher("module") + ["--path", str(agent_file), "--config", "{nope"])
    assert failed.returncode != 0 and "JSONDecodeError" in failed.stderr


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


def test_importing_runs_nothing():
    out = run([sys.executable, "-c", "import nuvra_core.networking.remote_agent.hostdoor as h; print(h.main.__name__)"])
    assert out.returncode == 0 and out.stdout.strip() == "main"
