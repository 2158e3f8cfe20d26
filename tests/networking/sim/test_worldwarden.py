"""SimMgr against real simulators: the example simulator over gRPC through SimLocal, an aiohttp
server for the HTTP probe, a closed port for the time-out, the Docker engine stand-in running the
example simulator as a container, and a pod of the Kubernetes API stand-in walking through its
states during the readiness wait."""

from __future__ import annotations

import logging
import re
import threading
import time

import pytest
from aiohttp import web
from kube_api import serve_pod_create, set_pod
from loopback import Listener, free_port
from sim_process import SimContainers, SimProcess

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.sim.client import Client
from nuvra_core.networking.sim.targets.worldcrate import SimDocker
from nuvra_core.networking.sim.targets.worldhere import SimLocal
from nuvra_core.networking.sim.targets.worldpod import SimKubernetes
from nuvra_core.networking.sim.worldwarden import SimMgr
from nuvra_core.networking.watchdog import Watchdog
from nuvra_core.settings import settings

LOGGER = "nuvra_core.networking.sim.worldwarden"
BASE_LOGGER = "nuvra_core.networking.wardenroot"


def local(address: str, protocol: str = "grpc", sim_timeout: int = 3) -> TrainerConfig:
    return TrainerConfig(target={"local": {"address": address, "protocol": protocol},
                                 "config": {"sim_timeout": sim_timeout}})


@pytest.fixture
def managers():
    made = []

    def make(config, cls=SimMgr):
        made.append(cls(config))
        return made[-1]

    yield make
    for m in made:
        m.watchdog_thread.stop()


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda name=LOGGER: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


@pytest.fixture(scope="module")
def example_sim():
    sim = SimProcess(free_port())
    yield sim
    sim.stop()


def live_watchdogs():
    return {t for t in threading.enumerate() if isinstance(t, Watchdog) and t.is_alive()}


@pytest.mark.parametrize("target, cls", [({"local": {"address": "127.0.0.1:1"}}, SimLocal),
                                         ({"docker": {"image": "my-sim"}}, SimDocker)])
def test_the_target_class_follows_the_target_type(managers, docker_engine, target, cls):
    m = managers(TrainerConfig(target=target))
    assert m.resource_cls is cls and m.resource_name == "sim"
    pinged = any(p == "/_ping" for _, p, _ in docker_engine.requests)  # the availability check
    assert pinged is (cls is SimDocker)


@pytest.mark.parametrize("target, message", [
    ({"kubernetes": {"image": "i"}}, "Unknown compute: TrainerTargetEnum.KUBERNETES"),
    ({"v2": {}}, "Unknown compute: TrainerTargetEnum.V2"),
])
def test_an_unknown_compute_fails_and_stops_the_watchdog(target, message):
    before = live_watchdogs()
    with pytest.raises(Exception, match=f"^{re.escape(message)}$"):
        SimMgr(TrainerConfig(target=target))
    assert live_watchdogs() <= before


def test_a_failed_availability_check_fails_and_stops_the_watchdog(docker_engine):
    import nuvra_core.utils.docker as docker_util

    docker_util.get_client()
    docker_engine.ping_status = 500  # the daemon went away since the client was made
    before = live_watchdogs()
    with pytest.raises(AssertionError):
        SimMgr(TrainerConfig(target={"docker": {"image": "my-sim"}}))
    assert live_watchdogs() <= before


async def test_create_with_client_on_the_example_simulator(managers, lines, example_sim):
    m = managers(local(example_sim.address))
    sim_id, client = await m.create_with_client()
    try:
        assert isinstance(client, Client) and m.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
        assert (client.run_id, client.sim_id, client.address, client.env_init, client.protocol) == (
            settings.RUN_ID, sim_id, example_sim.address, {}, "grpc")
        assert re.fullmatch(r"sim-manual-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", client.env_id)
        assert await client.sensor_space_info() is not None  # init() made the simulator
        # Disconnected, it is handed out again with a new client name.
        m.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
        again, second = await m.create_with_client("grpc", None, {"level": 2})
        assert again == sim_id and second.env_id != client.env_id and second.env_init == {"level": 2}
        await second.disconnect()
    finally:
        await client.disconnect()
    assert lines() == []


async def test_the_http_probe_reaches_an_aiohttp_server(managers):
    app = web.Application()
    app.router.add_get("/", lambda request: web.Response(text="ok"))
    runner = web.AppRunner(app)
    await runner.setup()
    port = free_port()
    await web.TCPSite(runner, "127.0.0.1", port).start()
    try:
        m = managers(local(f"127.0.0.1:{port}", protocol="http"))
        sim_id = await m.create()
        assert m.sim_get_status(sim_id) is SimStatus.SIM_STARTED
    finally:
        await runner.cleanup()


async def test_a_simulator_that_never_answers_times_out_and_is_not_left_registered(managers, lines):
    closed = free_port()  # nothing listens there
    m = managers(local(f"127.0.0.1:{closed}", sim_timeout=2))
    began = time.monotonic()
    with pytest.raises(Exception, match=r"^\[sim-[0-9a-f]{10}\] Timeout waiting for sim to be ready$"):
        await m.create()
    assert 2 <= time.monotonic() - began < 6 and m.sims == {}
    progress = [t for level, t in lines(BASE_LOGGER) if "Awaiting sim (" in t]
    assert len(progress) == 2 and progress[1].endswith("port: False, is grpc open: False)")


@pytest.mark.parametrize("call, line", [
    (lambda m: m.sim_create_client(sim_id="sim-0a1b2c3d4e"),
     "[sim-0a1b2c3d4e] Error attaching client: Sim 'sim-0a1b2c3d4e' not found"),
    (lambda m: m.sim_create_client(), "[None] Error attaching client: Sim 'None' not found"),
])
def test_attaching_to_an_unknown_simulator_logs_and_gives_none(managers, lines, call, line):
    m = managers(local("127.0.0.1:1"))
    assert call(m) is None and lines() == [("ERROR", line)]


@pytest.mark.parametrize("call, argument", [
    (lambda m: m.sim_create_client(protocol=None), "protocol"),
    (lambda m: m.sim_create_client(sim_id=5), "sim_id"),
    (lambda m: m.sim_create_client(sim_name=b"x"), "sim_name"),
    (lambda m: m.sim_create_client(env_init="text"), "env_init"),
    (lambda m: m.sim_create_client(version=1), "version"),
])
def test_attaching_refuses_wrong_argument_kinds_without_a_line(managers, lines, call, argument):
    m = managers(local("127.0.0.1:1"))
    with pytest.raises(TypeError, match=argument):
        call(m)
    assert lines() == []


def test_attaching_names_clients_and_keeps_the_version_to_itself(managers):
    m = managers(local("127.0.0.1:1"))
    target = SimLocal("sim-0a1b2c3d4e", m.config, 0)
    m.sims[target.id] = target
    first = m.sim_create_client(sim_id=target.id, version="9.9")
    second = m.sim_create_client("http", target.id, "", {"a": 1})
    assert first.env_id.startswith("sim-manual-") and first.protocol == "grpc"
    assert (second.env_id, second.protocol, second.env_init) == ("", "http", {"a": 1})
    assert target.get_status() is SimStatus.SIM_CLIENT_CONNECTED


async def test_create_with_client_refuses_text_env_init_before_creating(managers):
    m = managers(local("127.0.0.1:1"))
    with pytest.raises(TypeError, match="env_init"):
        await m.create_with_client(env_init="redis://somewhere")
    assert m.sims == {}


async def test_a_docker_simulator_runs_as_a_container_of_the_engine(managers, docker_engine):
    containers = SimContainers()
    docker_engine.on_start, docker_engine.on_stop = containers.on_start, containers.on_stop
    docker_engine.add_image("my-sim:latest")
    m = managers(TrainerConfig(target={"docker": {"image": "my-sim"}, "config": {"sim_timeout": 60}}))
    try:
        sim_id, client = await m.create_with_client()
        (body,) = docker_engine.created
        assert body["name"] == sim_id and body["Image"] == "my-sim:latest"  # no version: the image's latest
        assert await client.sensor_space_info() is not None
        await client.disconnect()
        await m.stop_all()
        assert m.sims == {} and not containers.running
    finally:
        containers.close()


class FixedPod(SimMgr):
    """A simulator manager whose next id and port are known to the test (both come through the object)."""

    sim_id = "sim-0a1b2c3d4e"
    port = 0

    def generate_sim_id(self):
        return self.sim_id

    async def get_free_port(self):
        return self.port


async def test_a_pod_walks_through_its_states_during_the_wait(managers, lines, kube_in_cluster):
    server = Listener()
    FixedPod.port = server.port
    namespace = "nuvra-sims"
    serve_pod_create(kube_in_cluster, namespace, FixedPod.sim_id)
    stages = [({}, None), ({"PodScheduled": "True"}, None), ({"PodScheduled": "True", "Initialized": "True"}, None),
              ({"PodScheduled": "True", "Initialized": "True", "Ready": "True"}, "127.0.0.1")]
    set_pod(kube_in_cluster, namespace, FixedPod.sim_id, *stages[0])
    done = threading.Event()

    def script():  # from its creation on, the pod moves one stage on every 1.5 seconds
        while not done.is_set() and not any(method == "POST" for method, *_ in kube_in_cluster.requests):
            time.sleep(0.02)
        created = time.monotonic()
        while not done.is_set():
            stage = min(int((time.monotonic() - created) / 1.5), len(stages) - 1)
            set_pod(kube_in_cluster, namespace, FixedPod.sim_id, *stages[stage])
            time.sleep(0.02)

    threading.Thread(target=script, daemon=True).start()
    try:
        m = managers(TrainerConfig(target={"kubernetes_job": {"image": "sim-image:1"}, "config": {"sim_timeout": 20}}),
                     cls=FixedPod)
        assert m.resource_cls is SimKubernetes
        assert await m.create() == FixedPod.sim_id
        assert m.sim_get_status(FixedPod.sim_id) is SimStatus.SIM_STARTED
        shown = [re.search(r"status: (\S+),", t).group(1) for _, t in lines(BASE_LOGGER) if "Awaiting sim (" in t]
        seen = [s for i, s in enumerate(shown) if i == 0 or s != shown[i - 1]]
        assert seen[:4] == ["SimStatus.SIM_INITIALIZING", "SimStatus.SIM_AWAIT_SCALE_OUT", "SimStatus.SIM_SCHEDULED",
                            "SimStatus.SIM_CREATING"]
        assert server.connections() == 2
    finally:
        done.set()
        server.close()
