"""SimComponent: the address, broker and local Docker paths to a real example simulator, the
forwarding calls with their re-encoding, the start limit and the release on close."""

import asyncio
import logging
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import gymnasium as gym
import numpy as np
import pytest
from loopback import free_port
from sim_process import Answers, SimContainers, SimProcess

from nuvra_core.networking.sim.v2 import worldpart
from nuvra_core.networking.sim.v2.worldpart import SimComponent

LOGGER = "nuvra_core.networking.sim.v2.worldpart"
SIM_IMAGE = "nuvrainc/sim-cicd:1.2"


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture(scope="module")
def sim():
    process = SimProcess(free_port())
    yield process
    process.stop()


@pytest.fixture
def containers():
    running = SimContainers()
    yield running
    running.close()


@pytest.fixture
def sim_engine(docker_engine, containers, monkeypatch):
    """The Docker stand-in with the simulator image, running the real simulator in every container."""
    for variable in ("NUVRA_COMPUTE_URL", "NUVRA_JOB_ID"):
        monkeypatch.delenv(variable, raising=False)
    # The tests may themselves run in a container, where the default would be the Docker host.
    monkeypatch.setenv("NUVRA_DOCKER_PUBLISHED_HOST", "127.0.0.1")
    docker_engine.add_image(SIM_IMAGE)
    docker_engine.on_start = containers.on_start
    docker_engine.on_stop = containers.on_stop
    return docker_engine


@pytest.fixture
def sim_broker(container_broker, containers, monkeypatch):
    monkeypatch.setenv("NUVRA_COMPUTE_URL", container_broker.url)
    monkeypatch.setenv("NUVRA_JOB_ID", "job-7")
    container_broker.on_spawn = containers.on_spawn
    container_broker.on_release = containers.on_release
    return container_broker


async def drive(part):
    """The calls the simulator node makes, against the example simulator."""
    assert await part.make("run", "env-x", {"max_steps": 2}) == {"id": "env-x", "max_episode_steps": 2}
    obs, info = await part.reset()
    assert obs["frame"].dtype == np.float32 and obs["frame"].shape == (64, 64) and info == {}
    obs, reward, terminated, truncated, info = await part.step(2)
    assert obs["readings"][0] == 1.0 and reward == -9.0 and (terminated, truncated) == (False, False)
    assert info == {"steps": 1}


# --- construction --------------------------------------------------------------------------

def test_construction_keeps_a_given_env_init_and_replaces_an_empty_one():
    given = {"sim_address": "127.0.0.1:1"}
    part = SimComponent("a", given)
    assert part.env_init is given and part.get_sim_id() == "a"
    assert part.get_sim_client() is None and part.is_initialized() is False
    empty = {}
    assert SimComponent("b", empty).env_init is not empty and SimComponent("c").env_init == {}


@pytest.mark.parametrize("args, name", [((3,), "sim_id"), (("a", [("k", 1)]), "env_init")])
def test_construction_refuses_wrong_types_naming_the_argument(args, name):
    with pytest.raises(TypeError, match=name):
        SimComponent(*args)


# --- the address path ------------------------------------------------------------------------

async def test_address_path_connects_and_forwards_to_the_real_simulator(sim, sim_engine, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    # An address wins over an image: nothing is started, the engine is never asked.
    part = SimComponent("s1", {"sim_address": sim.address, "sim_image": SIM_IMAGE})
    await part.init()
    assert part.is_initialized() and part.get_sim_client().address == sim.address
    assert f"[s1] - Connected to sim at {sim.address}" in lines(caplog, logging.INFO)
    assert "SimComponent initialized for sim_id: s1" in lines(caplog, logging.DEBUG)
    await drive(part)
    assert await part.action_space_info() == gym.spaces.Discrete(3)
    assert (await part.sensor_space_info())["frame"].shape == (64, 64)
    assert (await part.action_space_sample())[0] in (0, 1, 2)
    scenario = {"goal": 3}
    assert await part.set_scenario(scenario) is None
    assert await part.get_scenario() == scenario
    await part.close()
    await part.close()
    assert part.get_sim_client() is not None and part.is_initialized()
    assert sim_engine.requests == []


@pytest.mark.parametrize("env_init", [{}, {"sim_address": ""}, {"sim_address": None, "sim_image": ""}])
async def test_init_without_address_or_image_fails_and_stays_uninitialised(env_init):
    part = SimComponent("s", env_init)
    with pytest.raises(ValueError, match=r"^env_init must include 'sim_address' or 'sim_image'$"):
        await part.init()
    assert part.is_initialized() is False


# --- forwarding ------------------------------------------------------------------------------



def connected(**answers):
    part = SimComponent("fx")
    part.sim_client = Answers(**answers)
    return part


@pytest.mark.parametrize("call", [
    lambda p: p.make("r", "e", {}), lambda p: p.reset(), lambda p: p.step(1), lambda p: p.sensor_space_info(),
    lambda p: p.action_space_info(), lambda p: p.action_space_sample(), lambda p: p.set_scenario({}),
    lambda p: p.get_scenario(), lambda p: p.get_render()])
async def test_every_call_without_a_client_raises_the_guard_error_without_logging(call, caplog):
    part = SimComponent("none")
    with pytest.raises(RuntimeError, match="^Sim client not initialized$"):
        await call(part)
    assert [r for r in caplog.records if r.name == LOGGER] == []


f32 = np.float32(0.5)


@pytest.mark.parametrize("observation, check", [
    ([[1, 2], [3, 4]], lambda o: isinstance(o, np.ndarray) and o.shape == (2, 2)),
    ([], lambda o: o == ()),
    ((np.zeros(2), np.ones(3)), lambda o: isinstance(o, list) and len(o) == 2),
    (f32, lambda o: type(o) is float and o == 0.5),
    ({"a": np.int64(3), "b": b"x"}, lambda o: o == {"a": 3, "b": b"x"} and type(o["a"]) is int),
], ids=["nested-list", "empty-list", "tuple-of-arrays", "float32", "mapping"])
async def test_reset_and_step_re_encode_observation_and_info(observation, check):
    part = connected(reset=(observation, {"k": observation}), step=(observation, f32, True, False, {}))
    obs, info = await part.reset()
    assert check(obs) and check(info["k"])
    obs, reward, terminated, truncated, info = await part.step("act")
    assert check(obs) and reward is f32 and (terminated, truncated, info) == (True, False, {})
    assert part.sim_client.calls[-1] == ("step", ("act",))


@pytest.mark.parametrize("call, answers, error, prefix", [
    (lambda p: p.reset(), {"reset": (1, 2, 3)}, ValueError, "Error resetting sim environment: "),
    (lambda p: p.step(0), {"step": (1, 2)}, ValueError, "Error stepping sim environment: "),
    (lambda p: p.reset(), {"reset": (np.bool_(True), {})}, ValueError, "Error resetting sim environment: "),
    (lambda p: p.make("r", "e", {}), {"make": [1]}, TypeError, "Error making sim environment: "),
    (lambda p: p.get_render(), {"get_render": RuntimeError("no frame")}, RuntimeError, "Error getting render: "),
    (lambda p: p.sensor_space_info(), {"sensor_space_info": KeyError("x")}, KeyError, "Error getting sensor space info: "),
], ids=["reset-count", "step-count", "unsupported-value", "make-list", "render", "space"])
async def test_a_failed_call_is_logged_once_with_its_prefix_and_raised_unchanged(call, answers, error, prefix, caplog):
    part = connected(**answers)
    with pytest.raises(error) as raised:
        await call(part)
    assert lines(caplog, logging.ERROR) == [prefix + str(raised.value)]


async def test_make_checks_its_arguments_before_the_client_and_passes_them_positionally(caplog):
    part = connected(make=None)
    with pytest.raises(TypeError, match="run_id"):
        await part.make(1, "e", {})
    assert part.sim_client.calls == [] and lines(caplog, logging.ERROR) == []
    env_init = {"a": 1}
    assert await part.make("r", "e", env_init) is None
    assert part.sim_client.calls == [("make", ("r", "e", env_init))]


async def test_cancelling_a_step_logs_nothing(caplog):
    class Slow:
        async def step(self, action):
            await asyncio.sleep(30)

    part = SimComponent("slow")
    part.sim_client = Slow()
    task = asyncio.ensure_future(part.step(1))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert lines(caplog, logging.ERROR) == []


# --- the local Docker path -------------------------------------------------------------------

def test_published_host(monkeypatch):
    import os.path

    real_exists = os.path.exists
    inside = False
    monkeypatch.setattr(os.path, "exists", lambda p: inside if p == "/.dockerenv" else real_exists(p))
    monkeypatch.setenv("NUVRA_DOCKER_PUBLISHED_HOST", "")
    assert worldpart._published_container_host() == "127.0.0.1"
    inside = True
    assert worldpart._published_container_host() == "host.docker.internal"
    monkeypatch.setenv("NUVRA_DOCKER_PUBLISHED_HOST", "sims.internal")
    assert worldpart._published_container_host() == "sims.internal"


@pytest.mark.parametrize("reference, image", [
    ("sim:2.0", "sim:2.0"),
    ("sim", "sim:latest"),
    ("registry:5000/team/sim:2.0", "registry:5000/team/sim:2.0"),
    ("registry:5000/team/sim", "registry:5000/team/sim:latest"),
])
def test_start_container_runs_the_image_with_the_simulator_port_and_environment(docker_engine, reference, image):
    docker_engine.add_image(image)
    container_id = worldpart._start_container(sim_image=reference, port=40123, container_name="nuvra-sim-x-1")
    created = docker_engine.created[-1]
    assert docker_engine.containers[container_id]["State"]["Status"] == "running"
    assert (created["name"], created["Image"]) == ("nuvra-sim-x-1", image)
    assert sorted(created["Env"]) == ["HOST=0.0.0.0", "PORT=1337"]
    host = created["HostConfig"]
    assert host["PortBindings"] == {"1337/tcp": [{"HostIp": "127.0.0.1", "HostPort": "40123"}]}
    assert host.get("NetworkMode") != "host"


@pytest.mark.parametrize("args, name", [
    ({"sim_image": 5, "port": 1, "container_name": "n"}, "sim_image"),
    ({"sim_image": "i", "port": "1", "container_name": "n"}, "port"),
    ({"sim_image": "i", "port": 1, "container_name": None}, "container_name"),
])
def test_start_container_refuses_wrong_types(args, name):
    with pytest.raises(TypeError, match=name):
        worldpart._start_container(**args)


async def test_docker_path_starts_connects_and_stops_off_the_loop(sim_engine, containers, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    part = SimComponent("line/3", {"sim_image": SIM_IMAGE})
    await part.init()
    created = sim_engine.created[0]
    assert created["name"].startswith("nuvra-sim-line-3-") and len(created["name"]) == len("nuvra-sim-line-3-") + 8
    assert part._spawned_container_name == created["name"] and part.get_sim_client().env_id == "env-line/3"
    port = created["HostConfig"]["PortBindings"]["1337/tcp"][0]["HostPort"]
    assert part.get_sim_client().address == f"127.0.0.1:{port}"
    await drive(part)

    def slow_stop(record):  # a container that takes its time to stop
        time.sleep(0.4)
        containers.on_stop(record)

    sim_engine.on_stop = slow_stop
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.02)
            ticks += 1

    ticker = asyncio.ensure_future(tick())
    container_id = part._spawned_container_id
    await part.close()
    ticker.cancel()
    assert ticks >= 5  # the loop kept running while the container stopped
    assert sim_engine.containers[container_id]["State"]["Status"] == "exited" and containers.running == {}
    assert (part._spawned_container_id, part._spawned_container_name) == (None, None)
    assert f"Stopped spawned sim container {container_id}" in lines(caplog, logging.DEBUG)
    await part.close()
    assert sim_engine.paths("POST").count(f"/containers/{container_id}/stop") == 1


async def test_a_container_that_listens_late_is_connected_once_it_serves(sim_engine, containers):
    """A started container's simulator is not listening yet: the connection is tried again until
    it serves, where one fail-fast attempt would give up at once."""
    late = []
    sim_engine.on_start = _starting_late(late, containers)
    part = SimComponent("late", {"sim_image": SIM_IMAGE})
    await part.init()
    assert part._is_initialized and await part.reset() is not None
    await part.close()


def _starting_late(timers, containers):
    def on_start(record):
        timer = threading.Timer(1.0, containers.on_start, [record])
        timers.append(timer)
        timer.start()
    return on_start


async def test_a_given_address_that_refuses_fails_fast():
    part = SimComponent("gone", {"sim_address": f"127.0.0.1:{free_port()}"})
    with pytest.raises(ConnectionError):
        await asyncio.wait_for(part.init(), 10)  # not retried up to the connection deadline


async def test_a_failed_start_gives_its_permit_back_and_records_only_the_name(docker_engine, monkeypatch):
    monkeypatch.delenv("NUVRA_COMPUTE_URL", raising=False)
    part = SimComponent("gone", {"sim_image": "nowhere/sim:1"})
    with pytest.raises(Exception, match="(?i)not found|does not exist"):
        await part.init()
    assert part._spawned_container_name.startswith("nuvra-sim-gone-") and part._spawned_container_id is None
    assert worldpart._get_container_semaphore()._value == 8 and part.is_initialized() is False


async def test_compute_url_without_job_id_takes_the_docker_path(sim_engine, monkeypatch):
    monkeypatch.setenv("NUVRA_COMPUTE_URL", "http://127.0.0.1:9")
    monkeypatch.setenv("NUVRA_JOB_ID", "")
    part = SimComponent("local", {"sim_image": SIM_IMAGE})
    await part.init()
    assert len(sim_engine.created) == 1 and part._broker_client is None
    await part.close()


async def test_at_most_eight_local_starts_run_at_once(sim_engine, containers):
    assert worldpart._get_container_semaphore() is worldpart._get_container_semaphore()
    # The starts run on the loop's executor: wide enough here for nine at once on any machine.
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(max_workers=9))
    starts = {"now": 0, "most": 0}
    changed = threading.Condition()

    def on_start(record):
        # Each start waits in the engine until eight are in at once: starts made one after
        # another, or a ninth beside the eight, show in the largest count.
        with changed:
            starts["now"] += 1
            starts["most"] = max(starts["most"], starts["now"])
            changed.notify_all()
            changed.wait_for(lambda: starts["most"] >= 8, timeout=20)
            starts["now"] -= 1
        containers.on_start(record)

    sim_engine.on_start = on_start
    connected_at = []

    async def start(i):
        part = SimComponent(f"many-{i}", {"sim_image": SIM_IMAGE})
        await part.init()
        connected_at.append(time.monotonic())
        return part

    parts = await asyncio.gather(*(start(i) for i in range(9)))
    creates = sorted(sim_engine.create_times)
    assert len(creates) == 9
    assert max(creates[:8]) < min(connected_at)  # the first eight overlap
    assert creates[8] > min(connected_at)  # the ninth waits for a permit
    assert starts["most"] == 8  # eight starts in the engine together, never nine
    await asyncio.gather(*(p.close() for p in parts))


# --- the broker path -------------------------------------------------------------------------

async def test_broker_path_spawns_connects_and_releases(sim_broker, containers, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    part = SimComponent("b1", {"sim_image": SIM_IMAGE})
    await part.init()
    method, path, keys, body = sim_broker.requests[0]
    assert (method, path) == ("POST", "/containers")
    assert body == {"container_type": "sim", "image": SIM_IMAGE, "job_id": "job-7", "internal_port": 1337,
                    "container_id": "b1", "env": {"HOST": "0.0.0.0", "PORT": "1337"}}
    address = containers.running["b1"].address
    assert f"[b1] - Connected to sim at {address} (via broker)" in lines(caplog, logging.INFO)
    await drive(part)
    broker = part._broker_client
    await part.close()
    assert sim_broker.requests[-1][:2] == ("DELETE", "/containers/job-7/b1") and containers.running == {}
    assert (part._broker_client, part._broker_container_id) == (None, None) and broker._session is None
    assert "Released broker sim container b1" in lines(caplog, logging.DEBUG)
    await part.close()
    assert [r[0] for r in sim_broker.requests].count("DELETE") == 1


async def test_a_refused_spawn_closes_the_broker_session_and_releases_nothing(sim_broker):
    sim_broker.spawn_reply = (500, "no capacity")
    part = SimComponent("b2", {"sim_image": SIM_IMAGE})
    with pytest.raises(RuntimeError, match=r"^Broker spawn failed \(500\): no capacity$"):
        await part.init()
    broker = part._broker_client
    assert broker is not None and part._broker_container_id is None
    await part.close()
    # The session opened for the spawn is closed; nothing was handed out, so nothing is released.
    assert broker._session is None and part._broker_client is None
    assert [r[0] for r in sim_broker.requests] == ["POST"]


async def test_a_failed_release_is_one_warning_and_the_fields_are_cleared(sim_broker, caplog):
    part = SimComponent("b3", {"sim_image": SIM_IMAGE})
    await part.init()
    part._broker_client.compute_url = f"http://127.0.0.1:{free_port()}"  # nothing answers the release
    await part.close()
    warnings = lines(caplog, logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Error releasing broker sim container: ")
    assert (part._broker_client, part._broker_container_id) == (None, None)
