"""The simulator protocol: the example simulator served in process and as a child, reached by the client."""

import asyncio
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import gymnasium as gym
import numpy as np
import pytest
from loopback import free_port, port_open

import nuvra_core
from nuvra_core.networking.exception import NuvraException
from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking.sim.server import SimServer, make_in_process

DEMO = Path(nuvra_core.__file__).parent / "examples" / "demo" / "sim" / "server.py"


@pytest.fixture(params=["grpc", "http"])
async def demo(request):
    server = await make_in_process(str(DEMO), "127.0.0.1", 0, {}, protocol=request.param)
    client = sim_client.make(run_id="run", sim_id="sim", env_id="demo-v0", address=f"127.0.0.1:{server.port}",
                             env_init={"max_steps": 3}, protocol=request.param)
    await client.init()
    yield server, client
    await client.disconnect()
    await server.stop()


async def test_an_episode_through_the_client(demo):
    server, client = demo
    assert await client.make() == {"id": "demo-v0", "max_episode_steps": 3}
    obs, info = await client.reset()
    assert obs["frame"].shape == (64, 64) and obs["frame"].dtype == np.float32 and obs["readings"].shape == (20,)
    assert info == {}
    actions = await client.action_space_sample()
    assert isinstance(actions, list) and actions[0] in (0, 1, 2)
    results = [await client.step(2) for _ in range(3)]
    obs, reward, terminated, truncated, info = results[-1]
    assert obs["readings"][0] == 3.0 and reward == -7.0 and (terminated, truncated) == (False, True)
    assert info == {"steps": 3}
    assert await client.action_space_info() == gym.spaces.Discrete(3)
    assert (await client.sensor_space_info())["frame"].shape == (64, 64)
    await client.set_scenario({"goal": 5})
    assert await client.get_scenario() == {"goal": 5}
    assert (await client.get_render("rgb_array")).shape == (64, 64)
    assert await client.close() is None


async def test_a_failed_step_is_a_record_and_the_next_step_is_served(demo):
    server, client = demo
    await client.make()
    await client.reset()
    with pytest.raises(NuvraException) as info:
        await client.step("not an action")
    assert "invalid literal" in info.value.error_message
    assert (await client.step(1))[2:4] == (False, False)


async def test_terminate_stops_the_in_process_server():
    server = await make_in_process(str(DEMO), "127.0.0.1", 0, {}, protocol="grpc")
    port = server.port
    assert port_open(port)
    await server.terminate()
    assert not port_open(port)


async def test_uninitialised_client_and_bad_arguments():
    client = sim_client.make(run_id="r", sim_id="s", env_id="e", address="127.0.0.1:1", env_init={},
                             protocol="grpc", init_client=False)
    assert isinstance(client, sim_client.Client)
    with pytest.raises(RuntimeError, match="not initialised"):
        await client.reset()
    with pytest.raises(ValueError, match="protocol"):
        sim_client.make("r", "s", "e", "a", {}, protocol="udp")
    with pytest.raises(TypeError, match="ServerNuvra"):
        SimServer(object(), "127.0.0.1", 0)
    with pytest.raises(ValueError, match="exactly one concrete subclass"):
        await make_in_process(__file__, "127.0.0.1", 0, {})


@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_the_script_serves_as_a_child_and_ends_on_sigterm(protocol):
    port = free_port()
    child = subprocess.Popen([sys.executable, str(DEMO), "--host", "127.0.0.1", "--port", str(port), "--protocol",
                              protocol, "--env_init", "{'max_steps': 2}"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 5
        while not port_open(port):
            assert child.poll() is None and time.monotonic() < deadline, child.stdout.read()
            time.sleep(0.05)

        async def episode():
            client = sim_client.make("r", "s", "e", f"127.0.0.1:{port}", {}, protocol=protocol)
            await client.init()
            await client.make()
            await client.reset()
            steps = [await client.step(1) for _ in range(2)]
            await client.disconnect()
            return steps

        assert asyncio.run(episode())[-1][3] is True  # env_init's max_steps reached the simulator
        started = time.monotonic()
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=5) == 0
        assert time.monotonic() - started < 5 and not port_open(port)
        assert b"Demo simulator serving" in child.stdout.read()
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
