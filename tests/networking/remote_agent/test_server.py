"""The remote-agent protocol servers, reached by the kit's clients and by plain grpcio over loopback."""

import asyncio
import textwrap

import grpc
import gymnasium as gym
import numpy as np
import pytest
from eventually import eventually

from nuvra_core.networking.exception import NuvraException
from nuvra_core.networking.remote_agent import client as agent_client
from nuvra_core.networking.remote_agent.server import make_from_remote_agent_path
from nuvra_core.networking.serializer import Serializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

AGENT = textwrap.dedent('''
    import asyncio
    import numpy as np
    import gymnasium as gym
    from nuvra_core.networking import RemoteAgentServerNuvra

    class Agent(RemoteAgentServerNuvra):
        def __init__(self):
            self.made = None
            self.failures = 0
            self.waiting, self.ended = False, None

        async def make(self, remote_url):
            self.made = remote_url

        async def reset(self):
            pass

        async def close(self):
            pass

        async def compute_reward(self, transformed_sensors, action, sim_reward):
            if action == "fail":
                self.failures += 1
                raise ValueError("reward exploded")
            return float(np.sum(transformed_sensors)) + sim_reward

        async def compute_action_mask(self, transformed_sensors, action):
            return np.array([True, False])

        async def compute_success_criteria(self, transformed_sensors, action):
            return True

        async def compute_termination(self, transformed_sensors, action):
            return False

        async def transform_sensors(self, sensors, action):
            return {"seen": sensors, "made": self.made}

        async def transform_action(self, transformed_sensors, action):
            if action == "wait":
                self.waiting = True
                try:
                    await asyncio.Event().wait()
                except asyncio.CancelledError:
                    self.ended = "cancelled"
                    raise
            return action * 2

        async def filtered_sensor_space(self):
            return ["a", "b"]

        async def get_custom_action_space(self):
            return gym.spaces.Discrete(5)
''')


@pytest.fixture
def agent_file(tmp_path):
    path = tmp_path / "agent.py"
    path.write_text(AGENT)
    return path


@pytest.fixture(params=["grpc", "http"])
async def served(request, agent_file):
    server = make_from_remote_agent_path(path=str(agent_file), host="127.0.0.1", port=0, config={},
                                         protocol=request.param)
    await server.start()
    address = f"127.0.0.1:{server.port}"
    client = agent_client.make("run", "res", "name", address, remote_url="http://127.0.0.1/p.tar.gz",
                               protocol=request.param)
    await client.init()
    yield server, client
    await client.disconnect()
    await server.stop()


async def test_a_stop_cancels_and_awaits_the_calls_in_flight(served):
    # A call left running was once reported as "Task was destroyed but it is pending!" at exit.
    server, client = served
    call = asyncio.ensure_future(client.transform_action(0, "wait"))
    assert await eventually(lambda: server.hostbody.waiting)
    await server.stop()
    assert server.hostbody.ended == "cancelled" and server._calls == {}
    with pytest.raises(Exception):
        await call


async def test_every_hook_round_trips_through_the_client(served):
    server, client = served
    assert server.port > 0
    await client.make()
    assert server.hostbody.made == "http://127.0.0.1/p.tar.gz"
    assert await client.compute_reward(np.array([1.0, 2.0]), 0, 0.5) == 3.5
    np.testing.assert_array_equal(await client.compute_action_mask(1, 2), [True, False])
    assert await client.compute_success_criteria(1, 2) is True
    assert await client.compute_termination(1, 2) is False
    assert await client.transform_sensors({"x": 1}, 0) == {"seen": {"x": 1}, "made": "http://127.0.0.1/p.tar.gz"}
    assert await client.transform_action(1, 21) == 42
    assert list(await client.filtered_sensor_space()) == ["a", "b"]
    assert await client.get_custom_action_space() == gym.spaces.Discrete(5)
    assert await client.reset() is None and await client.close() is None


# A close ends the session: a server restarted since the make holds none, and the client made the
# agent there again only to close it.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_close_after_the_server_restarted_makes_nothing_there(agent_file, protocol, caplog):
    def serving(port):
        return make_from_remote_agent_path(path=str(agent_file), host="127.0.0.1", port=port, config={},
                                           protocol=protocol)

    server = serving(0)
    await server.start()
    client = agent_client.make("run", "res", "name", f"127.0.0.1:{server.port}", remote_url="http://127.0.0.1/p.tar.gz",
                               protocol=protocol)
    again = None
    try:
        await client.init()
        await client.make()
        await server.stop()
        again = serving(server.port)
        await again.start()
        assert await client.close() is None
        assert again.hostbody.made is None
        assert not [r for r in caplog.records if "restarted since its make" in r.getMessage()]
    finally:
        await client.disconnect()
        for s in (server, again):
            if s is not None:
                await s.stop()


async def test_a_failed_request_reaches_the_client_as_a_record_and_the_server_goes_on(served):
    server, client = served
    with pytest.raises(NuvraException) as info:
        await client.compute_reward(1.0, "fail", 0.0)
    assert info.value.error_type == "ValueError" and info.value.error_message == "reward exploded"
    assert "reward exploded" in info.value.stack_trace
    assert await client.compute_reward(1.0, 0, 1.0) == 2.0
    assert server.hostbody.failures == 1


async def test_plain_grpcio_stub_gets_the_aborted_record(agent_file):
    server = make_from_remote_agent_path(path=str(agent_file), host="127.0.0.1", port=0, config={}, protocol="grpc")
    await server.start()
    try:
        async with grpc.aio.insecure_channel(f"127.0.0.1:{server.port}") as channel:
            call = channel.unary_unary("/brevantic.v1.RemoteAgent/ComputeReward",
                                       request_serializer=proto.ComputeRewardRequest.SerializeToString,
                                       response_deserializer=proto.ComputeRewardResponse.FromString)
            req = proto.ComputeRewardRequest(transformed_sensors=Serializer.serialize(1.0),
                                             action=Serializer.serialize("fail"), sim_reward=Serializer.serialize(0))
            with pytest.raises(grpc.aio.AioRpcError) as info:
                await call(req)
            assert info.value.code() == grpc.StatusCode.ABORTED
            assert '"error_message": "reward exploded"' in info.value.details()
    finally:
        await server.stop()


async def test_http_hook_call_form_answers_result_or_error(agent_file):
    import base64

    import aiohttp

    server = make_from_remote_agent_path(path=str(agent_file), host="127.0.0.1", port=0, config={}, protocol="http")
    await server.start()
    try:
        def b64(v):
            return base64.b64encode(Serializer.serialize(v).SerializeToString()).decode()

        async with aiohttp.ClientSession() as session:
            url = f"http://127.0.0.1:{server.port}/"
            async with session.post(url, json={"method": "transform_action", "params": [b64(0), b64(4)]}) as r:
                body = await r.json()
            assert proto.DataType.FromString(base64.b64decode(body["result"])) == Serializer.serialize(8)
            for bad in ({"method": "nope", "params": []}, {"method": "transform_action", "params": [b64(0)]},
                        {"method": "transform_action", "params": ["!!", "??"]}):
                async with session.post(url, json=bad) as r:
                    body = await r.json()
                assert "result" not in body and body["error"]["error_message"]
    finally:
        await server.stop()


@pytest.mark.parametrize(
    "source, message",
    [("x = 1\n", "exactly one concrete subclass"), (AGENT + "\nclass Second(Agent):\n    pass\n", "found 2"),
     ("raise RuntimeError('broken import')\n", "broken import")],
)
def test_the_path_must_hold_one_implementation(tmp_path, source, message):
    path = tmp_path / "impl.py"
    path.write_text(source)
    with pytest.raises(Exception, match=message):
        make_from_remote_agent_path(path=str(path), host="127.0.0.1", port=0, config={}, protocol="grpc")


def test_a_package_folder_is_loaded_and_bad_arguments_are_refused(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text(AGENT)
    server = make_from_remote_agent_path(path=str(tmp_path / "pkg"), host="127.0.0.1", port=0, config={},
                                         protocol="http")
    assert type(server).__name__ == "HttpServer" and type(server.hostbody).__name__ == "Agent"
    with pytest.raises(ValueError, match="protocol"):
        make_from_remote_agent_path(path=str(tmp_path / "pkg"), host="h", port=0, config={}, protocol="udp")
    with pytest.raises(ValueError, match="No Python implementation"):
        make_from_remote_agent_path(path=str(tmp_path / "missing.py"), host="h", port=0, config={}, protocol="grpc")


async def test_make_in_process_serves_the_path_until_terminated(agent_file):
    from loopback import port_open

    from nuvra_core.networking.remote_agent.server import make_in_process

    server = await make_in_process(str(agent_file), "127.0.0.1", 0, {}, protocol="grpc")
    # The server utilities' address route hands the factory an env_init as well.
    client = agent_client.make(run_id="r", sim_id="s", env_id="e", address=f"127.0.0.1:{server.port}", env_init={},
                               protocol="grpc")
    await client.init()
    assert await client.compute_reward(np.array([1.0]), 0, 1.0) == 2.0
    await client.disconnect()
    await server.terminate()
    assert not port_open(server.port)


HOOKS = ["make", "reset", "close", "filtered_sensor_space", "transform_sensors", "compute_reward",
         "compute_success_criteria", "compute_termination", "compute_action_mask", "transform_action",
         "get_custom_action_space"]


@pytest.mark.parametrize("cls", ["hostnative.ServerNuvra", "hostroot.ServerBase", "server.GrpcServer",
                                 "server.HttpServer"])
def test_help_explains_the_class_and_every_hook(cls):
    import importlib

    module, name = cls.split(".")
    found = getattr(importlib.import_module(f"nuvra_core.networking.remote_agent.{module}"), name)
    assert found.__doc__ and all(getattr(found, hook).__doc__ for hook in HOOKS)
    if name == "ServerNuvra":
        from nuvra_core.networking import RemoteAgentServerNuvra

        assert found is RemoteAgentServerNuvra and "RemoteAgentServerNuvra" in found.__doc__


NONE_AGENT = '''
from nuvra_core.networking import RemoteAgentServerNuvra


async def nothing(self, *args):
    return None


class Agent(RemoteAgentServerNuvra):
    make = reset = close = compute_action_mask = transform_sensors = transform_action = nothing
    filtered_sensor_space = get_custom_action_space = compute_reward = nothing

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    compute_termination = compute_success_criteria
'''


# GetCustomActionSpace with no space sent a DataType with no member set; the proto says exactly one is.
async def test_every_reply_value_has_exactly_one_member_none_for_none(tmp_path):
    path = tmp_path / "none_agent.py"
    path.write_text(NONE_AGENT)
    server = make_from_remote_agent_path(path=str(path), host="127.0.0.1", port=0, config={}, protocol="grpc")
    await server.start()
    try:
        async with grpc.aio.insecure_channel(f"127.0.0.1:{server.port}") as channel:
            for rpc in ("ComputeReward", "ComputeActionMask", "TransformSensors", "TransformAction",
                        "FilteredSensorSpace", "GetCustomActionSpace"):
                request_cls = getattr(proto, {"TransformSensors": "TransformSensorRequest"}.get(rpc, rpc + "Request"))
                response_cls = getattr(proto, {"TransformSensors": "TransformSensorResponse"}.get(rpc, rpc + "Response"))
                request = request_cls(**{f.name: Serializer.serialize(0) for f in request_cls.DESCRIPTOR.fields})
                call = channel.unary_unary(f"/brevantic.v1.RemoteAgent/{rpc}",
                                           request_serializer=request_cls.SerializeToString,
                                           response_deserializer=response_cls.FromString)
                reply = await call(request)
                (field,) = response_cls.DESCRIPTOR.fields
                assert reply.HasField(field.name) and getattr(reply, field.name).WhichOneof("value") == "none", rpc
    finally:
        await server.stop()
