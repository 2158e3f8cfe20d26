"""The Step reply goes onto the wire and back without protobuf messages; peers reading it with protobuf see the same."""

import grpc
import numpy as np
import pytest

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.exception import NuvraException
from nuvra_core.networking.serializer import Serializer
from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.networking.sim.server import SimServer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto


class ScriptedSim(ServerNuvra):
    """Steps return whatever the test puts in `result`."""

    result = None

    def __init__(self):
        self.actions = []

    async def make(self, env_id, env_init):
        return None

    async def sensor_space_info(self):
        return None

    async def action_space_info(self):
        return None

    async def action_space_sample(self):
        return [0]

    async def reset(self):
        return None, {}

    async def step(self, action):
        self.actions.append(action)
        return self.result

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        return None

    async def get_scenario(self):
        return None

    async def get_render(self, render_mode):
        return None


STEP_RESULTS = [
    pytest.param(1, ({"frame": np.arange(6, dtype=np.float32).reshape(3, 2), "n": [1, 2]}, -2.5, True, False,
                     {"k": "v"}), id="nested-arrays"),
    pytest.param(None, (None, 0.0, False, True, {}), id="none-and-zero-reward"),
    pytest.param({"move": np.array([0.5, -1.0])}, (np.arange(3), -0.0, 1, 0, None), id="truthy-flags-negative-zero"),
]


@pytest.mark.parametrize("action, result", STEP_RESULTS)
async def test_step_replies_read_the_same_through_the_client_and_protobuf(action, result):
    sim = ScriptedSim()
    sim.result = result
    server = SimServer(sim, "127.0.0.1", 0, "grpc")
    await server.start()
    client = sim_client.make("run", "sim", "env", f"127.0.0.1:{server.port}")
    await client.init()
    try:
        obs, reward, terminated, truncated, info = await client.step(action)
        async with grpc.aio.insecure_channel(f"127.0.0.1:{server.port}") as channel:
            request = proto.SimStepRequest(action=Serializer.serialize(action)).SerializeToString()
            raw = await channel.unary_unary("/brevantic.v1.Simulator/Step")(request)
    finally:
        await client.disconnect()
        await server.stop()
    expected = proto.SimStepResponse(observation=Serializer.serialize(result[0]), reward=float(result[1]),
                                     terminated=bool(result[2]), truncated=bool(result[3]),
                                     info=Serializer.serialize(result[4]))
    assert proto.SimStepResponse.FromString(raw) == expected
    want = Deserializer.deserialize(expected.observation)
    assert (terminated, truncated) == (bool(result[2]), bool(result[3]))
    assert reward == float(result[1]) and isinstance(reward, float)
    assert np.signbit(reward) == np.signbit(float(result[1]))
    assert info == Deserializer.deserialize(expected.info)
    if isinstance(want, dict):
        assert want.keys() == obs.keys() and all(np.array_equal(want[k], obs[k]) for k in want)
    else:
        assert np.array_equal(want, obs) if want is not None else obs is None
    # The client's request and a protobuf peer's request reach the simulator as the same action.
    sent = Deserializer.deserialize(Serializer.serialize(action))
    for seen in sim.actions:
        if isinstance(sent, dict):
            assert seen.keys() == sent.keys() and all(np.array_equal(seen[k], sent[k]) for k in sent)
        else:
            assert seen == sent
    assert len(sim.actions) == 2


# Both protocols check a step's result the same way: five values, a number as reward; the reward
# and the flags reach the client as float and booleans over either.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_step_result_is_checked_alike_on_both_protocols(protocol):
    sim = ScriptedSim()
    server = SimServer(sim, "127.0.0.1", 0, protocol)
    await server.start()
    client = sim_client.make("run", "sim", "env", f"127.0.0.1:{server.port}", protocol=protocol)
    await client.init()
    try:
        for result, error in [((None, 1.0, False, False), "step must return 5 values, got 4"),
                              ((None, None, False, False, {}), "float() argument must be a string or a real number")]:
            sim.result = result
            with pytest.raises(NuvraException) as failed:
                await client.step(0)
            assert error in failed.value.error_message
        sim.result = (None, 2, 1, 0, {})
        obs, reward, terminated, truncated, info = await client.step(0)
    finally:
        await client.disconnect()
        await server.stop()
    assert (obs, reward, terminated, truncated, info) == (None, 2.0, True, False, {})
    assert type(reward) is float and terminated is True and truncated is False
