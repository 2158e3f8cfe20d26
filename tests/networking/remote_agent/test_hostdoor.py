"""The remote-agent launcher as a child process: options, environment, serving and stopping."""

import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_help import option_help
from eventually import wait_until
from loopback import free_port, port_open
from signalled_stop import AT_BOUND, BEFORE_BOUND, one_call, signalled_stop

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
    ("config not an object", 2, "error: --config must be a JSON object, not list"),
    ("missing file", 1, "No Python implementation at"),
    ("no concrete class", 1, "Agent still lacks close, compute_action_mask, compute_reward"),
])
def test_a_mistake_is_one_line_before_serving(agent_file, tmp_path, case, code, message):
    options = {"config not JSON": ["--path", str(agent_file), "--config", "{nope"],
               "config not an object": ["--path", str(agent_file), "--config", "[1,2]"],
               "missing file": ["--path", str(tmp_path / "missing.py")],
               "no concrete class": ["--path", str(tmp_path / "unfinished.py")]}[case]
    (tmp_path / "unfinished.py").write_text(UNFINISHED)
    failed = run(launcher("module") + options + ["--port", str(free_port())])
    assert failed.returncode == code and failed.stderr.count("\n") == 1 and message in failed.stderr, failed.stderr
    verbose = run(launcher("module") + options + ["--port", str(free_port()), "--verbose"])
    # A value refused as it stands raised nothing: there is no traceback to show.
    traced = case != "config not an object"
    assert verbose.returncode == code and ("Traceback" in verbose.stderr) is traced, verbose.stderr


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
        # While the child lives: a busy machine starts it late. A live child's stderr is never read:
        # that would wait for its end, past every bound here.
        assert wait_until(lambda: child.poll() is not None or port_open(port), timeout=60) and child.poll() is None, \
            child.stderr.read() if child.poll() is not None else "the server did not listen within 60 s"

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
        child.wait(timeout=30)  # the stop's bound is 5 s; the rest stands for a hang on a busy machine
        assert child.returncode == 0 and time.monotonic() - started < 30 and not port_open(port)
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


@pytest.mark.parametrize("kind, program", [("module", "python -m nuvra_core.networking.remote_agent"),
                                           ("script", "nuvra-remote-agent-server")])
def test_help_names_the_program_and_every_default(kind, program):
    helped = run(launcher(kind) + ["--help"], env={"COLUMNS": "200"})
    assert helped.returncode == 0 and helped.stdout.startswith(f"usage: {program} ")
    lines = option_help(helped.stdout)
    assert set(lines) == {"--path", "--host", "--port", "--config", "--protocol", "--verbose"}
    assert all("default:" in lines[flag] for flag in lines if flag != "--path"), lines
    assert "(default: $PORT when set, else 1706)" in lines["--port"]
    assert "`config` attribute" in lines["--config"] and "(default: {})" in lines["--config"]
    assert "RemoteAgentServerNuvra" in helped.stdout


# Unchecked, the socket layer served 70000 on 4464 and -1 on 65535.
@pytest.mark.parametrize("args, env, line", [
    (["--port", "70000"], {}, "error: --port must be from 1 to 65535, not 70000"),
    (["--port=-1"], {}, "error: --port must be from 1 to 65535, not -1"),
    (["--port", "0"], {}, "error: --port must be from 1 to 65535, not 0"),
    (["--port", str(2**70)], {}, f"error: --port must be from 1 to 65535, not {2**70}"),
    ([], {"PORT": "65536"}, "error: PORT must be from 1 to 65535, not 65536"),
])
def test_a_port_outside_the_range_is_one_line_and_exit_2(agent_file, args, env, line):
    failed = run(launcher("module") + ["--path", str(agent_file)] + args, env=env)
    assert failed.returncode == 2 and failed.stderr == line + "\n"


SLOW_AGENT = """
import asyncio, os, time
from nuvra_core.examples.remote_agent.agent import Agent


class Slow(Agent):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        open(os.environ["HOOK_STARTED"], "w").close()
        if os.environ["HOOK"] == "blocking":
            time.sleep(10**6)  # holds the event loop
        if os.environ["HOOK"] == "threaded":
            await asyncio.to_thread(time.sleep, 10**6)  # the exit waits for the thread
        if os.environ["HOOK"] == "pooled":
            await asyncio.get_running_loop().run_in_executor(None, time.sleep, 10**6)  # so does the loop's end
        await asyncio.sleep(10**6)
"""


def call_reward(port, protocol):
    return one_call(lambda: agent_client.make("r", "s", "e", f"127.0.0.1:{port}", remote_url="", protocol=protocol),
                    lambda client: client.compute_reward({"position": 1.0}, 1, 0.0))


IN_THREAD = r"hook 'compute_reward' in thread 'asyncio_\d+' is still running"


# The first signal asks for the stop; a hook that holds the loop, or a thread the exit waits for, is
# named when the stop cannot end: once a blocking hook ignored both signals for good, a hook in a
# worker thread kept the process alive after the stop (a second SIGTERM ended it with 143 and no
# line), and an awaiting hook was left "destroyed but pending".
@pytest.mark.parametrize("hook, protocol, signals, code, line, seconds", [
    ("awaiting", "grpc", ["SIGTERM"], 0, None, BEFORE_BOUND),
    ("awaiting", "http", ["SIGINT"], 0, None, BEFORE_BOUND),
    ("blocking", "grpc", ["SIGTERM"], 1, r"error: the server did not stop within 5\.0 s: hook 'compute_reward' is "
                                         "still running", AT_BOUND),
    ("blocking", "http", ["SIGINT", "SIGTERM"], 1, "error: a second SIGTERM while stopping: hook 'compute_reward' "
                                                   "is still running", BEFORE_BOUND),
    ("threaded", "grpc", ["SIGTERM"], 1, r"error: the process did not end within 5\.0 s of the stop: " + IN_THREAD,
     AT_BOUND),
    ("threaded", "http", ["SIGINT", "SIGTERM"], 1, "error: a second SIGTERM while stopping: " + IN_THREAD, BEFORE_BOUND),
    ("threaded", "grpc", ["SIGTERM", "SIGINT"], 1, "error: a second SIGINT while stopping: " + IN_THREAD, BEFORE_BOUND),
    ("pooled", "http", ["SIGTERM"], 1, r"error: the process did not end within 5\.0 s of the stop: thread 'asyncio_\d+' "
                                       "is still running", AT_BOUND),
])
def test_a_stop_with_a_hook_in_flight(tmp_path, hook, protocol, signals, code, line, seconds):
    agent, started, port = tmp_path / "slow.py", tmp_path / "started", free_port()
    agent.write_text(SLOW_AGENT)
    stopped = signalled_stop(
        launcher("module") + ["--path", str(agent), "--host", "127.0.0.1", "--port", str(port), "--protocol", protocol],
        dict(os.environ, HOOK=hook, HOOK_STARTED=str(started)), port, started, call_reward(port, protocol), signals)
    assert stopped.returncode == code, stopped.stderr
    assert seconds[0] <= stopped.seconds < seconds[1], stopped.seconds
    assert re.fullmatch("" if line is None else line + "\n", stopped.stderr), stopped.stderr
    assert not stopped.port_open


CLEANING_AGENT = """
import asyncio, os, time
from nuvra_core.examples.remote_agent.agent import Agent


class Cleaning(Agent):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        open(os.environ["HOOK_STARTED"], "a").close()
        try:
            await asyncio.sleep(10**6)
        except asyncio.CancelledError:
            began = time.monotonic()
            try:
                await asyncio.sleep(float(os.environ["CLEAN_UP_S"]))
            finally:
                with open(os.environ["CLEANED"], "a") as f:
                    f.write(f"{time.monotonic() - began:.1f}\\n")
            raise
"""


# A request that came during the stop was not cancelled with the others: the server library's own stop
# cancelled it later, and its clean-up was cut without a word (exit 0). Every call's clean-up now runs
# to its end within the bound; one that outruns it is named.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("clean_up, code, line", [
    (2, 0, ""),
    (30, 1, r"error: the server did not stop within 5\.0 s: hook 'compute_reward' is still running\n"),
], ids=["within-the-bound", "past-the-bound"])
def test_every_call_in_flight_at_a_sigterm_is_cancelled_once_and_awaited(tmp_path, protocol, clean_up, code, line):
    agent, started, cleaned, port = tmp_path / "cleaning.py", tmp_path / "started", tmp_path / "cleaned", free_port()
    agent.write_text(CLEANING_AGENT)
    env = dict(os.environ, HOOK_STARTED=str(started), CLEANED=str(cleaned), CLEAN_UP_S=str(clean_up))
    stopped = signalled_stop(
        launcher("module") + ["--path", str(agent), "--host", "127.0.0.1", "--port", str(port), "--protocol", protocol],
        env, port, started, call_reward(port, protocol), ["SIGTERM"], late=call_reward(port, protocol))
    assert stopped.returncode == code and re.fullmatch(line, stopped.stderr), stopped.stderr
    if code == 0:
        assert cleaned.read_text().split() == ["2.0", "2.0"]  # both calls, each to the end of its clean-up
    assert not stopped.port_open
