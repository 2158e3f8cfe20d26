"""worldkit: worldhostkit's servers and clients on its own names, and its own demo steps."""

import asyncio
import logging
import os

import pytest

from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking.sim import worldhostkit, worldkit

SIM_DIR = os.path.dirname(worldkit.__file__)


def test_functions_look_up_this_modules_names(monkeypatch):
    seen = []

    async def fake_create_server(**kwargs):
        seen.append(kwargs["port"])
        return f"p{kwargs['port']}"

    monkeypatch.setattr(worldkit, "create_server", fake_create_server)
    assert asyncio.run(worldkit.create_servers(2)) == (["p1337", "p1338"], [1337, 1338])
    assert seen == [1337, 1338]
    assert not hasattr(worldkit, "create_server_cstr")
    assert worldkit.logger.name == "nuvra_core.networking.sim.worldkit"
    made = []
    monkeypatch.setattr(sim_client, "make", lambda **kw: made.append(kw) or "c")
    worldkit.create_client(port="1400")
    assert made[0]["address"] == "localhost:1400"


def test_benchmark_logs_on_its_own_logger(caplog, monkeypatch):
    caplog.set_level(logging.INFO)

    class Ready(sim_client.Client):
        def __init__(self):
            super().__init__("r", "s", "e", "localhost:1")

        async def init(self): ...
        async def make(self): ...
        async def reset(self): ...
        async def action_space_sample(self):
            return {0: 2}
        async def step(self, action):
            assert action == 2

    asyncio.run(worldkit.benchmark(Ready(), samples=100))
    assert [r.name for r in caplog.records] == ["nuvra_core.networking.sim.worldkit"]


@pytest.fixture
def demo(docker_engine, monkeypatch):
    import nuvra_core.utils.docker as docker_util

    builds, sleeps = [], []

    def build_image(*args, **kwargs):
        builds.append((args, kwargs))
        docker_engine.add_image("nuvrainc/sim-cicd:latest")

    monkeypatch.setattr(docker_util, "build_image", build_image)
    monkeypatch.setattr(worldkit.time, "sleep", lambda s: sleeps.append(s))
    return docker_engine, builds, sleeps


def test_build_has_one_argument_and_start_probes_once(demo, monkeypatch):
    engine, builds, sleeps = demo
    stale = engine.add_container("old", "nuvrainc/sim-cicd")
    probes = []
    monkeypatch.setattr(worldkit.wirekit, "is_port_in_use", lambda port: probes.append(port) or True)
    container_id = worldkit.start_demo_container()
    assert builds == [(("nuvrainc/sim-cicd", os.path.join(SIM_DIR, "../../examples/sim-cicd/Dockerfile")),
                       {"context_path": os.path.join(SIM_DIR, "../../../../"),
                        "build_args": {"DIR_SIM": "nuvra_core/nuvra_core/examples/sim-cicd/module"}})]
    assert probes == [1337] and sleeps == [] and stale["Id"] in engine.containers
    assert engine.containers[container_id]["State"]["Status"] == "running"

    monkeypatch.setattr(worldkit.wirekit, "is_port_in_use", lambda port: False)
    with pytest.raises(AssertionError) as info:
        worldkit.start_demo_container()
    assert info.value.args == ()


@pytest.mark.parametrize("port_in_use, raises", [(False, False), (True, True)])
def test_stop_asserts_the_port_is_free(demo, monkeypatch, port_in_use, raises):
    engine, _, sleeps = demo
    record = engine.add_container("demo", "nuvrainc/sim-cicd")
    monkeypatch.setattr(worldkit.wirekit, "is_port_in_use", lambda port: port_in_use)
    if raises:
        with pytest.raises(AssertionError):
            worldkit.stop_demo_container(record["Id"])
    else:
        worldkit.stop_demo_container(record["Id"])
    assert sleeps == [2.0]
    with pytest.raises(TypeError, match="container_id"):
        worldkit.stop_demo_container(None)


def test_both_modules_share_the_default_script():
    import inspect

    defaults = [inspect.signature(m.create_server).parameters["path_to_server"].default for m in (worldkit, worldhostkit)]
    assert defaults[0] == defaults[1] == os.path.join(SIM_DIR, "../../examples/demo/sim/server.py")
