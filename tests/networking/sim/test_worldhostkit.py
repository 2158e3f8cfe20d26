"""Simulator servers as child processes, clients, the benchmark and the demo container."""

import asyncio
import collections
import logging
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import psutil
import pytest

import server_scripts
from eventually import eventually
from loopback import free_port, port_open
from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking import wirekit
from nuvra_core import NuvraTimeoutError
from nuvra_core.networking.sim import worldhostkit as kit

NAME = "nuvra_core.networking.sim.worldhostkit"
RELAY = "nuvra_core.utils.loopkit"
SIM_DIR = os.path.dirname(kit.__file__)


def messages(caplog, name=NAME):
    return [r.getMessage() for r in caplog.records if r.name == name]


# What a start of the demo simulator is given where the machine may be busy: create_server waits
# that long while the child lives.
START_BOUND = 120.0


def children():
    return [c.pid for c in psutil.Process().children()]


def test_server_runs_on_this_interpreter_relays_output_and_stops_on_its_own_port(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("PATH", str(tmp_path))  # no "python" on the search path
    monkeypatch.setenv("PYTHONPATH", "/somewhere")
    script = server_scripts.write(tmp_path, "listens")
    port = free_port()

    async def main():
        process = await kit.create_server("grpc", "127.0.0.1", port, {"seed": "a"}, script, start_timeout=START_BOUND)
        assert port_open(port)  # the script wrote its record and lines before it listens
        await kit.stop_sim(process)
        return process

    process = asyncio.run(main())
    seen = server_scripts.recorded(script)
    assert seen["executable"] == sys.executable and seen["pythonpath"] == "/somewhere"
    assert seen["argv"][1:] == ["--host", "127.0.0.1", "--port", str(port), "--protocol", "grpc",
                                "--env_init", "{'seed': 'a'}"]
    assert process.returncode is not None and not port_open(port)
    relayed = [r.getMessage() for r in caplog.records if r.name == RELAY]
    assert f"STDOUT: serving on {port}" in relayed and "STDERR: a warning" in relayed
    folder = seen["checkpoints"]
    assert os.path.basename(folder).startswith("nuvra-checkpoints-")
    assert messages(caplog) == [f"Cleaning up the checkpoint files (path: '{folder}') for clean state"]
    assert not os.path.lexists(folder)


def test_stop_without_cleanup_leaves_the_servers_checkpoints(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    script = server_scripts.write(tmp_path, "listens")

    async def main():
        process = await kit.create_server(port=free_port(), path_to_server=script)
        await kit.stop_sim(process, False)

    asyncio.run(main())
    folder = server_scripts.recorded(script)["checkpoints"]
    assert open(os.path.join(folder, "ckpt")).read() == "step 1" and messages(caplog) == []
    shutil.rmtree(folder)


def test_a_server_started_elsewhere_has_nothing_cleaned_up(caplog):
    caplog.set_level(logging.INFO)

    async def main():
        process = await asyncio.create_subprocess_exec(sys.executable, "-c", "import time; time.sleep(30)")
        await kit.stop_sim(process, cleanup=True)

    asyncio.run(main())
    assert messages(caplog) == []


# In a /tmp of its own (a mount namespace): another run's checkpoints under /tmp/nuvra, the
# shared default root, must outlive this run's stop.
KEEPS_OTHER_RUNS = """
import asyncio, os, sys
import server_scripts
from nuvra_core import NuvraTimeoutError
from nuvra_core.networking.sim import worldhostkit as kit
os.makedirs("/tmp/nuvra/other-run")
with open("/tmp/nuvra/other-run/checkpoint.pt", "w") as f:
    f.write("theirs")
script = server_scripts.write("/tmp", "listens")
async def main():
    process = await kit.create_server(port=int(sys.argv[1]), path_to_server=script)
    await kit.stop_sim(process)
asyncio.run(main())
folder = server_scripts.recorded(script)["checkpoints"]
private = os.path.dirname(os.path.dirname(folder))  # the process's own folder, gone with it
print(open("/tmp/nuvra/other-run/checkpoint.pt").read(), os.path.lexists(folder), os.path.dirname(private),
      os.path.basename(private).startswith("nuvra_core-"))
"""


# A private /tmp, with what the test runs from put back where it was when that lies in /tmp (a
# clone there, and its venv): the host's /tmp is kept at /mnt/host-tmp to bind them from.
PRIVATE_TMP = """
mount --make-rprivate / && mount -t tmpfs tmpfs /mnt && mkdir /mnt/host-tmp && mount --bind /tmp /mnt/host-tmp &&
mount -t tmpfs tmpfs /tmp || exit 1
for kept in $KEPT; do
  mkdir -p "$kept" && mount --bind "/mnt/host-tmp/${kept#/tmp/}" "$kept" || exit 1
done
exec "$@"
"""


def test_stop_sim_never_removes_another_runs_checkpoints():
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    helpers = os.path.join(tests, "helpers")
    kept = [p for p in {os.path.dirname(tests), os.path.realpath(sys.prefix)} if p.startswith("/tmp/")]
    env = {**os.environ, "PYTHONPATH": helpers, "TMPDIR": "/tmp", "KEPT": " ".join(sorted(kept))}
    done = subprocess.run(["unshare", "-m", "sh", "-c", PRIVATE_TMP, "sh",
                           sys.executable, "-c", KEEPS_OTHER_RUNS, str(free_port())],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["theirs", "False", "/tmp", "True"]


def test_port_in_use_starts_nothing(listener, counted_sleeps, tmp_path):
    before = children()
    with pytest.raises(Exception) as info:
        asyncio.run(kit.create_server(port=listener, path_to_server=server_scripts.write(tmp_path, "listens")))
    assert type(info.value) is Exception
    assert str(info.value) == f"Port '{listener}' is already in use, could not start the server"
    assert children() == before and counted_sleeps == []


@pytest.mark.parametrize("kind", ["silent", "exits"])
def test_start_that_gives_up_stops_its_child(tmp_path, counted_sleeps, kind):
    script = server_scripts.write(tmp_path, kind)
    before = children()

    async def main():
        await kit.create_server(port=free_port(), path_to_server=script)

    # The server, where it was to listen and how long it had: "within the given timeout" named none of them.
    with pytest.raises(NuvraTimeoutError, match=rf"^Server did not start within the given timeout: the server "
                                                rf"{re.escape(script)} did not listen on 0\.0\.0\.0:\d+ within 5\.0 s$"):
        asyncio.run(main())
    assert counted_sleeps[:101] == [0.05] * 101
    assert children() == before


# A caller that gives start_timeout waits that long while the child lives, and no longer once it ended.
# Real sleeps: a child that ends is seen as it ends, however long its interpreter took to get there.
def test_a_start_timeout_waits_while_the_child_lives(tmp_path):
    script = server_scripts.write(tmp_path, "exits")
    before = children()
    started = time.monotonic()
    with pytest.raises(Exception, match=rf"^Server process exited unexpectedly with code 3: the server "
                                        rf"{re.escape(script)} ended before it listened on 127\.0\.0\.1:\d+$"):
        asyncio.run(kit.create_server(host="127.0.0.1", port=free_port(), path_to_server=script, start_timeout=900))
    # Far below the bound (past the test's own timeout), so the end of the child ended the wait.
    assert time.monotonic() - started < 240 and children() == before


def test_a_start_timeout_outlasts_a_slow_start(tmp_path):
    script = server_scripts.write(tmp_path, "late")

    async def main():
        process = await kit.create_server(port=free_port(), path_to_server=script, start_timeout=60)
        await kit.stop_sim(process)

    asyncio.run(main())


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, ValueError), (float("nan"), ValueError),
                                          (2e9, ValueError), ("5", TypeError)])
def test_a_start_timeout_out_of_range_starts_nothing(value, error, counted_sleeps):
    before = children()
    with pytest.raises(error, match="start_timeout"):
        asyncio.run(kit.create_server(port=free_port(), start_timeout=value))
    assert children() == before and counted_sleeps == []


def test_server_ignoring_terminate_is_killed(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    script = server_scripts.write(tmp_path, "stubborn")

    async def main():
        process = await kit.create_server(port=free_port(), path_to_server=script, start_timeout=START_BOUND)
        await kit.stop_sim(process, cleanup=False)
        return process

    process = asyncio.run(main())
    assert process.returncode == -9
    assert messages(caplog) == ["Server did not terminate gracefully; killing it."]


def test_undecodable_output_left_at_stop_is_logged_with_replacement(caplog, tmp_path):
    caplog.set_level(logging.INFO)
    script = server_scripts.write(tmp_path, "garbled")
    pipe = asyncio.subprocess.PIPE

    async def main():
        process = await asyncio.create_subprocess_exec(sys.executable, script, "--port", "1", stdout=pipe, stderr=pipe)
        await eventually(lambda: os.path.exists(script + ".written"))
        # Not started here: the stop waits for the default port 1337.
        await kit.stop_sim(process, cleanup=False)

    asyncio.run(main())
    assert messages(caplog) == [
        "Server stopped. Stdout: bad \ufffd\ufffd out",
        "Server stopped with errors: Stderr: bad \ufffd err",
    ]


def test_create_servers_needs_ports_1337_and_1338_and_stops_what_started_on_failure():
    """Takes ports 1337 and 1338: the default script (the demo simulator) on the default ports."""
    assert not port_open(1337) and not port_open(1338)

    async def main():
        # The default 5 s is for an idle machine: each child imports gRPC and the kit.
        processes, ports = await kit.create_servers(2, env_init={"max_steps": 5}, start_timeout=START_BOUND)
        assert ports == [1337, 1338] and [port_open(p) for p in ports] == [True, True]
        client = kit.create_client(port=1338)
        await client.init()
        assert (await client.make())["max_episode_steps"] == 5
        await client.disconnect()
        await kit.stop_servers(processes)
        return processes

    processes = asyncio.run(main())
    assert all(p.returncode is not None for p in processes)
    assert not port_open(1337) and not port_open(1338)

    holder = socket.socket()
    holder.bind(("127.0.0.1", 1338))
    holder.listen()
    before = children()
    try:
        with pytest.raises(Exception, match="^Port '1338' is already in use"):
            asyncio.run(kit.create_servers(2))
    finally:
        holder.close()
    assert children() == before and not port_open(1337)
    assert asyncio.run(kit.create_servers(0)) == ([], [])


def test_shipped_cstr_server_serves_over_grpc():
    port = free_port()

    async def main():
        process = await kit.create_server_cstr(port=float(port) + 0.5, host="127.0.0.1")
        try:
            client = kit.create_client(host="127.0.0.1", port=port)
            await client.init()
            await client.make()
            obs, _ = await client.reset()
            action = (await client.action_space_sample())[0]
            step = await client.step(action)
            await client.disconnect()
        finally:
            await kit.stop_sim(process, cleanup=False)
        return obs, step

    obs, step = asyncio.run(main())
    assert set(obs) >= {"concentration", "temperature"}
    assert len(step) == 5


def v6_port():
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


# create_server(host="[::1]") probed "localhost" (127.0.0.1 here) and gave up; "--host ::1" failed to bind over gRPC.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("host", ["[::1]", "::1"])
def test_a_server_on_ipv6_loopback_starts_samples_and_steps(protocol, host):
    port = v6_port()

    async def main():
        process = await kit.create_server(protocol=protocol, host=host, port=port, start_timeout=START_BOUND)
        try:
            client = kit.create_client(protocol=protocol, host="[::1]", port=port)
            await client.init()
            await client.make()
            await client.reset()
            sample = await client.action_space_sample()
            step = await client.step(sample[0])
            await client.disconnect()
        finally:
            await kit.stop_sim(process)
        return sample, step

    sample, step = asyncio.run(main())
    assert isinstance(sample, list) and len(sample) == 1 and type(sample[0]) is int and len(step) == 5
    assert not wirekit.is_port_in_use(port, "[::1]")


@pytest.mark.parametrize("starter, script", [
    ("create_server_coordinated_agent_set", "demo_coordinated_set"),
    ("create_server_coordinated_brainswarm", "demo_coordinated_population"),
    ("create_server_cstr", "cstr"),
])
def test_example_starters_differ_only_in_script(monkeypatch, starter, script):
    seen = []

    async def fake_create_server(**kwargs):
        seen.append(kwargs)
        return "process"

    monkeypatch.setattr(kit, "create_server", fake_create_server)
    assert asyncio.run(getattr(kit, starter)("http", "127.0.0.1", 1400, {"a": 1})) == "process"
    assert seen == [{"protocol": "http", "host": "127.0.0.1", "port": 1400, "env_init": {"a": 1},
                     "path_to_server": os.path.join(SIM_DIR, f"../../examples/{script}/sim/server.py")}]
    assert os.path.isfile(seen[0]["path_to_server"])


@pytest.mark.parametrize("call, parameter", [
    (lambda: kit.create_server(env_init=[]), "env_init"),
    (lambda: kit.create_servers(1, env_init=collections.OrderedDict()), "env_init"),
    (lambda: kit.stop_servers(()), "server_tasks"),
    (lambda: kit.create_server_cstr(host=None), "host"),
    (lambda: kit.create_server_cstr(port="1400"), "port"),
    (lambda: kit.create_server_coordinated_agent_set(env_init="{}"), "env_init"),
    (lambda: kit.get_client("x", None), "protocol"),
    (lambda: kit._get_client_by_path(1), "path"),
    (lambda: kit._get_client_by_address(None), "address"),
    (lambda: kit.benchmark("x", samples="5"), "samples"),
    (lambda: kit.stop_demo_container(None), "container_id"),
    (lambda: kit.stop_demo_container(5), "container_id"),
])
def test_arguments_are_checked_at_the_call(call, parameter):
    with pytest.raises(TypeError, match=parameter):
        call()


def test_defaults_are_computed_once_at_load():
    import inspect

    params = inspect.signature(kit.create_server).parameters
    assert params["path_to_server"].default == os.path.join(SIM_DIR, "../../examples/demo/sim/server.py")
    assert os.path.isfile(params["path_to_server"].default)
    assert params["env_init"].default is None


@pytest.mark.parametrize("protocol, host, port, address", [
    ("grpc", "localhost", 1337, "localhost:1337"),
    ("http", "127.0.0.1", 1400, "http://127.0.0.1:1400"),
    ("HTTP", "127.0.0.1", "1400", "127.0.0.1:1400"),
    ("grpc", "::1", 1337, "[::1]:1337"),
    ("http", "[::1]", 1400, "http://[::1]:1400"),
])
def test_create_client_address(monkeypatch, protocol, host, port, address):
    seen = []
    monkeypatch.setattr(sim_client, "make", lambda **kw: seen.append(kw) or "client")
    assert kit.create_client(protocol, "e", host, port) == "client"
    assert seen == [{"run_id": "my-run-id", "sim_id": "my-sim-id", "env_id": "e", "address": address,
                     "env_init": {}, "init_client": False, "protocol": protocol}]


def test_get_client_routes(monkeypatch, tmp_path):
    ready = sim_client.Client("r", "s", "e", "localhost:1")
    assert asyncio.run(kit.get_client(ready, "anything")) is ready

    seen = []
    monkeypatch.setattr(sim_client, "make", lambda **kw: seen.append(kw) or "client")
    assert asyncio.run(kit.get_client("http://127.0.0.1:9", "http")) == "client"
    assert seen[0]["address"] == "http://127.0.0.1:9" and seen[0]["run_id"] == "sim-validation-run-id"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match=f"^Path '{tmp_path}/nothing' does not exist$"):
        asyncio.run(kit.get_client("nothing"))


def test_path_route_serves_in_process_until_the_client_disconnects(caplog):
    caplog.set_level(logging.INFO)
    script = os.path.join(SIM_DIR, "../../examples/demo/sim/server.py")

    async def main():
        client = await kit.get_client(script)
        port = int(client.address.rsplit(":", 1)[1])
        rate = await kit.benchmark(client, samples=250)
        await client.disconnect()
        return port, rate

    port, rate = asyncio.run(main())
    assert rate > 0 and not port_open(port)
    lines = messages(caplog)
    assert [line.split(" @ ")[0] for line in lines] == ["Benchmarking the sim: 100/250", "Benchmarking the sim: 200/250"]
    assert all(line.endswith(" samples/s") for line in lines)


class CountingClient(sim_client.Client):
    def __init__(self):
        super().__init__("r", "s", "e", "localhost:1")
        self.calls = []

    async def init(self):
        self.calls.append("init")

    async def make(self):
        self.calls.append("make")

    async def reset(self):
        self.calls.append("reset")

    async def action_space_sample(self):
        self.calls.append("sample")
        return [1]

    async def step(self, action):
        self.calls.append(("step", action))


@pytest.mark.parametrize("samples, steps, result_zero", [(0, 0, True), (10.7, 10, False)])
def test_benchmark_counts(samples, steps, result_zero):
    client = CountingClient()
    rate = asyncio.run(kit.benchmark(client, "ignored", samples))
    assert client.calls[:3] == ["init", "make", "reset"]
    assert client.calls.count(("step", 1)) == steps
    assert (rate == 0.0) is result_zero and isinstance(rate, float)


# --- demo container, against the stand-in engine; the build is asserted at its seam ----------

@pytest.fixture
def demo(docker_engine, monkeypatch):
    import nuvra_core.utils.docker as docker_util

    builds = []

    def build_image(*args, **kwargs):
        builds.append((args, kwargs))
        docker_engine.add_image("nuvrainc/sim-cicd:latest")

    monkeypatch.setattr(docker_util, "build_image", build_image)
    sleeps = []
    monkeypatch.setattr(kit.time, "sleep", lambda s: sleeps.append(s))
    return docker_engine, builds, sleeps


def test_build_demo_container_arguments(demo, caplog):
    caplog.set_level(logging.INFO)
    _, builds, _ = demo
    assert kit.build_demo_container() == "nuvrainc/sim-cicd"
    assert builds == [(("nuvrainc/sim-cicd", os.path.join(SIM_DIR, "../../examples/sim-cicd/Dockerfile")), {
        "context_path": os.path.join(SIM_DIR, "../../../../"),
        "build_args": {"DIR_SIM": "nuvra_core/nuvra_core/examples/sim-cicd/module",
                       "DIR_DOCKER": "nuvra_core/nuvra_core/examples/sim-cicd/docker",
                       "MAIN_PY": "nuvra_core/nuvra_core/examples/sim-cicd/main.py"}})]
    assert messages(caplog) == ["Building the sim image 'sim-cicd' from examples/sim-cicd"]
    assert os.path.isfile(builds[0][0][1])


def test_start_removes_stale_containers_and_needs_its_container_running(demo, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    engine, _, sleeps = demo
    old = engine.add_container("old-sim", "nuvrainc/sim-cicd")
    broken = engine.add_container("broken-sim", "nuvrainc/sim-cicd:latest", status="exited")
    other = engine.add_container("other", "redis")
    engine.failures[("DELETE", f"/containers/{broken['Id']}")] = (500, "device busy")
    monkeypatch.setattr(kit.wirekit, "is_port_in_use", lambda port: port == 1337)

    container_id = kit.start_demo_container()
    assert old["Id"] not in engine.containers and broken["Id"] in engine.containers and other["Id"] in engine.containers
    assert engine.containers[container_id]["State"]["Status"] == "running"
    lines = messages(caplog)
    assert f"Removing stale sim container before startup: old-sim ({old['Id'][:12]})" in lines
    assert any(line.startswith(f"Failed removing stale sim container {broken['Id'][:12]}: ") for line in lines)
    assert lines[-1] == "Starting the sim container" and sleeps == []

    # Port 1337 answers for something else while the new container never runs.
    engine.status_after_start = "created"
    with pytest.raises(Exception):
        kit.start_demo_container()


def test_start_times_out_and_stops_its_container(demo, monkeypatch):
    engine, _, sleeps = demo
    monkeypatch.setattr(kit.wirekit, "is_port_in_use", lambda port: False)
    with pytest.raises(AssertionError, match="^Sim demo container failed to bind port 1337 within timeout$"):
        kit.start_demo_container()
    assert sleeps == [0.5] * 20
    (record,) = engine.containers.values()
    assert record["State"]["Status"] == "exited"


def test_listing_failure_is_only_a_warning(demo, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    engine, _, _ = demo
    engine.failures[("GET", "/containers/json")] = (500, "listing down")
    monkeypatch.setattr(kit.wirekit, "is_port_in_use", lambda port: True)
    assert kit.start_demo_container() in engine.containers
    assert any(line.startswith("Failed stale container cleanup: ") for line in messages(caplog))


@pytest.mark.parametrize("status, sleeps_expected", [("exited", [2.0]), ("running", [1.0] * 5 + [2.0])])
def test_stop_demo_container_polls(demo, status, sleeps_expected, monkeypatch):
    engine, _, sleeps = demo
    record = engine.add_container("demo", "nuvrainc/sim-cicd")
    if status == "running":
        import nuvra_core.utils.docker as docker_util
        monkeypatch.setattr(docker_util, "stop", lambda cid: None)
    kit.stop_demo_container(record["Id"])
    assert sleeps == sleeps_expected
    kit.stop_demo_container("no-such-container")
