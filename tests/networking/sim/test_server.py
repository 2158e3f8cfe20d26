"""The simulator protocol: the example simulator served in process and as a child, reached by the client."""

import asyncio
import base64
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import aiohttp
import grpc
import gymnasium as gym
import numpy as np
import pytest
from cli_help import option_help
from loopback import free_port, port_open
from sim_process import SimProcess
from wire_bytes import field, nested_value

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
    # Over HTTP the demo's [2] came back as [array([1])], which step could not take.
    actions = await client.action_space_sample()
    assert isinstance(actions, list) and len(actions) == 1 and type(actions[0]) is int and actions[0] in (0, 1, 2)
    assert len(await client.step(actions[0])) == 5
    await client.reset()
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


# A client made the simulator with max_steps 5 and reconnected by itself after a rolling restart:
# the next episode ran 200 steps, the new process's default.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
async def test_a_restarted_simulator_is_made_again_as_the_client_made_it(protocol, how, caplog):
    from nuvra_core import NuvraConnectionError

    port = free_port()
    server = await asyncio.to_thread(SimProcess, port, protocol=protocol)
    client = sim_client.make(run_id="run", sim_id="sim", env_id="demo-v0", address=f"127.0.0.1:{port}",
                             env_init={"max_steps": 5}, protocol=protocol)
    try:
        await client.init()
        assert await client.make() == {"id": "demo-v0", "max_episode_steps": 5}
        await client.set_scenario({"goal": 5})
        await client.reset()
        await client.step(2)
        os.kill(server.process.pid, how)
        server.process.wait(30)
        server = await asyncio.to_thread(SimProcess, port, protocol=protocol)
        # The episode went with the process: the step is not taken on a simulator never reset.
        with pytest.raises(NuvraConnectionError, match=rf"^the simulator server at 127\.0\.0\.1:{port} restarted "
                                                       "since its make: .* reset to start a new episode$"):
            await client.step(2)
        await client.reset()
        steps = [await client.step(2) for _ in range(5)]
        assert [truncated for _, _, _, truncated, _ in steps] == [False] * 4 + [True]
        assert await client.get_scenario() == {"goal": 5}
        told = [r.getMessage() for r in caplog.records if "restarted since its make" in r.getMessage()]
        assert told == [f"[sim] The simulator server at 127.0.0.1:{port} restarted since its make: made it again "
                        "with the settings it was made with"]
        # A client that never made it relies on nothing, and is served as before.
        plain = sim_client.make(run_id="run", sim_id="sim", env_id="demo-v0", address=f"127.0.0.1:{port}",
                                protocol=protocol)
        await plain.init()
        await plain.reset()
        await plain.disconnect()
    finally:
        await client.disconnect()
        server.stop()


def recording_sim():
    """A demo simulator that records the makes and closes it serves."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("demo_recording", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    class Recording(module.DemoSim):
        def __init__(self):
            super().__init__()
            self.calls = []

        async def make(self, env_id, env_init):
            self.calls.append("make")
            return await super().make(env_id, env_init)

        async def close(self):
            self.calls.append("close")
            return await super().close()

    return Recording()


# A close ends the session: on a server restarted since the make there is none left to close, so
# nothing is made there only to be closed.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_close_after_a_restart_makes_nothing_on_the_restarted_server(protocol):
    first = SimServer(recording_sim(), "127.0.0.1", 0, protocol)
    await first.start()
    port = first.port
    client = sim_client.make(run_id="run", sim_id="sim", env_id="demo-v0", address=f"127.0.0.1:{port}",
                             env_init={"max_steps": 5}, protocol=protocol)
    restarted = None
    try:
        await client.init()
        await client.make()
        await first.stop()
        assert first.sim.calls == ["make"]
        restarted = SimServer(recording_sim(), "127.0.0.1", port, protocol)
        await restarted.start()
        assert await client.close() is None
        assert restarted.sim.calls == []
        # Made on this server, a close reaches it.
        await client.make()
        assert await client.close() is None
        assert restarted.sim.calls == ["make", "close"]
    finally:
        await client.disconnect()
        await first.stop()
        if restarted is not None:
            await restarted.stop()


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
        deadline = time.monotonic() + 30  # a loaded machine starts an interpreter slowly
        while not port_open(port):
            assert child.poll() is None, child.stdout.read()
            assert time.monotonic() < deadline, "the simulator does not listen"  # reading its output would wait for it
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


NESTED = "[Deserializer] Malformed DataType message: nested deeper than 100 levels"


@pytest.fixture(params=["grpc", "http"])
def demo_child(request):
    sim = SimProcess(free_port(), protocol=request.param)
    yield sim, request.param
    sim.stop()


async def send_step(protocol, address, action: bytes):
    """A Step with the raw DataType bytes `action`; the error record's message it is answered with."""
    if protocol == "grpc":
        async with grpc.aio.insecure_channel(address) as channel:
            with pytest.raises(grpc.aio.AioRpcError) as failed:
                await channel.unary_unary("/brevantic.v1.Simulator/Step")(field(1, action))
        assert failed.value.code() is grpc.StatusCode.ABORTED
        return json.loads(failed.value.details())["error_message"]
    body = {"method": "step", "params": [base64.b64encode(action).decode()]}
    async with aiohttp.ClientSession() as session:
        async with session.post(f"http://{address}/", json=body) as response:
            assert response.status == 500
            return (await response.json())["error_message"]


# Just under the bound the action reaches the simulator (which has no use for a tuple); past it
# the request is refused by the reader. Either way the call fails with the error status, and the
# child serves on: 5,000 levels once overflowed the native stack and killed it.
@pytest.mark.parametrize("depth, message", [(100, "not 'tuple'"), (101, NESTED), (5000, NESTED)])
async def test_nested_actions_past_the_bound_are_refused_and_the_child_serves_on(demo_child, depth, message):
    sim, protocol = demo_child
    assert message in await send_step(protocol, sim.address, nested_value(depth))
    assert sim.process.poll() is None
    client = sim_client.make("r", "s", "e", sim.address, {}, protocol=protocol)
    await client.init()
    try:
        await client.make()
        await client.reset()
        assert len(await client.step(1)) == 5
    finally:
        await client.disconnect()


_DEEP_REPLY = """
import asyncio, sys
import grpc
from wire_bytes import field, nested_value
from nuvra_core.networking.sim import client as sim_client

depth, shape = int(sys.argv[1]), sys.argv[2]

async def step(request, context):
    return field(1, nested_value(depth, shape))

async def main():
    server = grpc.aio.server()
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "brevantic.v1.Simulator", {"Step": grpc.unary_unary_rpc_method_handler(step)}),))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    client = sim_client.make("r", "s", "e", f"127.0.0.1:{port}", {})
    await client.init()
    try:
        obs = (await client.step(0))[0]
        levels = 1
        while isinstance(obs, tuple) or hasattr(obs, "spaces"):
            obs, levels = (obs[0] if isinstance(obs, tuple) else obs.spaces[0]), levels + 1
        print("read", levels + (1 if shape == "space" else 0))
    except ValueError as e:
        print(type(e).__name__, e)
    await client.disconnect()
    await server.stop(None)

asyncio.run(main())
"""


# The client reads the reply in a child of its own: a reply that overflowed the native stack
# would kill it (SIGSEGV) rather than raise.
@pytest.mark.parametrize("shape", ["tuple", "space"])
@pytest.mark.parametrize("depth, shown", [(100, "read 100"), (101, "ValueError " + NESTED), (5000, "ValueError " + NESTED)])
def test_a_reply_nested_past_the_bound_raises_in_the_client(shape, depth, shown):
    if shape == "space" and depth > 100:
        shown = shown.replace("DataType", "space")
    helpers = str(Path(__file__).parents[2] / "helpers")
    child = subprocess.run([sys.executable, "-c", _DEEP_REPLY, str(depth), shape], capture_output=True, text=True,
                           timeout=120, env={**os.environ, "PYTHONPATH": helpers})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == shown


def test_the_demo_command_line_explains_its_flags_and_refuses_a_port_out_of_range():
    helped = subprocess.run([sys.executable, str(DEMO), "--help"], capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, COLUMNS="200"))
    assert helped.returncode == 0 and helped.stdout.startswith("usage: python server.py ")
    lines = option_help(helped.stdout)
    assert {flag: lines[flag].rsplit("(default: ", 1)[-1] for flag in lines} == {
        "--host": "127.0.0.1)", "--port": "50051)", "--protocol": "grpc)", "--env_init": "{})"}
    for port in ["70000", "-1", "0"]:
        refused = subprocess.run([sys.executable, str(DEMO), f"--port={port}"], capture_output=True, text=True,
                                 timeout=30)
        assert refused.returncode == 2 and refused.stderr == f"error: --port must be from 1 to 65535, not {port}\n"


async def test_a_make_that_returns_none_sends_the_none_member():
    import importlib.util

    spec = importlib.util.spec_from_file_location("demo_for_none", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    class Quiet(module.DemoSim):
        async def make(self, env_id, env_init):
            return None

    from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

    server = SimServer(Quiet(), "127.0.0.1", 0, "grpc")
    await server.start()
    try:
        async with grpc.aio.insecure_channel(f"127.0.0.1:{server.port}") as channel:
            call = channel.unary_unary("/brevantic.v1.Simulator/Make", request_serializer=proto.SimMakeRequest.SerializeToString,
                                       response_deserializer=proto.SimMakeResponse.FromString)
            reply = await call(proto.SimMakeRequest(env_id="e"))
        assert reply.HasField("spec") and reply.spec.WhichOneof("value") == "none"
    finally:
        await server.stop()
