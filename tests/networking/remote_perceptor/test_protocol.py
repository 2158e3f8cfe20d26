"""The remote-perceptor and remote-controller protocols: implementations served in process over gRPC
and HTTP, reached by the kinds' clients, and by a plain protobuf peer."""

import asyncio

import gymnasium as gym
import grpc
import numpy as np
import pytest
from eventually import eventually
from remote_components import CONTROLLER, PERCEPTOR

from nuvra_core.networking.exception import NuvraException
from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_controller import hostnative as controller_hostnative
from nuvra_core.networking.remote_controller import server as controller_server
from nuvra_core.networking.remote_perceptor import client as perceptor_client
from nuvra_core.networking.remote_perceptor import server as perceptor_server
from nuvra_core.networking.remote_perceptor.hostnative import ServerNuvra
from nuvra_core.proto.brevantic.v1 import main_pb2

KINDS = {"perceptor": (PERCEPTOR, perceptor_server, perceptor_client),
         "controller": (CONTROLLER, controller_server, controller_client)}


async def served(kind, protocol, **keywords):
    path, server_module, client_module = KINDS[kind]
    server = await server_module.make_in_process(path, "127.0.0.1", 0, {}, protocol=protocol)
    client = client_module.make("run", "id", "env", f"127.0.0.1:{server.port}", protocol=protocol, **keywords)
    await client.init()
    return server, client


@pytest.fixture
async def stop_after():
    held = []
    yield held.append
    for server, client in held:
        await client.disconnect()
        await server.stop()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_perceive_round_trip_keeps_values_and_spaces(protocol, stop_after):
    server, client = await served("perceptor", protocol)
    stop_after((server, client))
    spec = gym.spaces.Dict({"a": gym.spaces.Box(0.0, 1.0, shape=(2,), dtype=np.float32)})
    obs = {"a": np.float32(1.5), "b": 2}
    out = await client.perceive(spec, obs)
    assert out == {"total": 3.5, "spec": repr(spec), "url": None}
    _, got_spec, got_obs = server.impl.calls[-1]
    assert got_spec == spec and got_obs == obs
    assert (await client.perceive(None, {}))["spec"] == "None"


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_failing_operation_reaches_the_client_and_the_server_goes_on(protocol, stop_after):
    server, client = await served("perceptor", protocol)
    stop_after((server, client))
    with pytest.raises(NuvraException) as failure:
        await client.perceive(None, {"boom": 1})
    assert failure.value.error_type == "ValueError" and failure.value.error_message == "boom"
    assert (await client.perceive(None, {"a": 1}))["total"] == 1.0


@pytest.mark.parametrize("kind, keywords, made", [
    ("perceptor", {"remote_url": "http://127.0.0.1:1/p.tar.gz"}, ("make", "http://127.0.0.1:1/p.tar.gz")),
    ("controller", {"remote_url": "http://127.0.0.1:1/c.tar.gz", "version": "1.2"},
     ("make", "http://127.0.0.1:1/c.tar.gz", "1.2")),
])
async def test_init_sends_make_with_the_remote_url(kind, keywords, made, stop_after):
    server, client = await served(kind, "grpc", **keywords)
    stop_after((server, client))
    assert server.impl.calls == [made]
    await client.make()
    await client.reset()
    assert server.impl.calls == [made, made, ("reset",)]


async def test_init_without_a_remote_url_sends_nothing(stop_after):
    server, client = await served("controller", "grpc")
    stop_after((server, client))
    assert server.impl.calls == [] and client.remote_url == ""


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_controller_hooks(protocol, stop_after):
    server, client = await served("controller", protocol)
    stop_after((server, client))
    assert await client.compute_action({"x": 2.0}) == 1
    assert await client.compute_success_criteria({"x": 11.0}, 1) is True
    assert await client.compute_termination({"x": 0.0}, 1) is False
    assert await client.transform_sensors({"x": 2.0}, 1) == {"x": 4.0, "last": 1}
    assert list(await client.filtered_sensor_space()) == ["x"]
    sample = await client.action_space_sample()
    assert await client.step(sample[0]) == 1


async def test_operations_an_implementation_leaves_out_raise_not_implemented(stop_after):
    class Bare(ServerNuvra):
        async def perceive(self, obs_spec, obs):
            return None

    bare = perceptor_server.PerceptorServer(Bare(), "127.0.0.1", 0)
    await bare.start()
    bare_client = perceptor_client.make("r", "s", "e", f"127.0.0.1:{bare.port}")
    await bare_client.init()
    stop_after((bare, bare_client))
    assert await bare_client.perceive(None, {"a": 1}) is None
    await bare_client.make()
    await bare_client.reset()
    with pytest.raises(NuvraException) as failure:
        await bare_client.step(1)
    assert failure.value.error_type == "NotImplementedError"


async def test_a_protobuf_peer_speaks_the_same_wire(stop_after):
    server, client = await served("perceptor", "grpc")
    stop_after((server, client))
    async with grpc.aio.insecure_channel(f"127.0.0.1:{server.port}") as channel:
        perceive = channel.unary_unary("/brevantic.v1.RemotePerceptor/Perceive",
                                       request_serializer=main_pb2.PerceiveRequest.SerializeToString,
                                       response_deserializer=main_pb2.SimValue.FromString)
        obs = main_pb2.DataType(map=main_pb2.DataTypeMap(values={"a": main_pb2.DataType(double=2.5)}, keys=["a"]))
        reply = await perceive(main_pb2.PerceiveRequest(obs_spec=main_pb2.DataType(none=main_pb2.DataTypeNone()),
                                                        obs=obs))
    assert reply.value.map.values["total"].double == 2.5
    assert server.impl.calls[-1] == ("perceive", None, {"a": 2.5})


@pytest.mark.parametrize("client_module", [perceptor_client, controller_client])
def test_clients_as_the_managers_and_the_broker_make_them(client_module):
    made = client_module.make("run", "remote-x", "name", "127.0.0.1:1", remote_url="", version=None)
    assert isinstance(made, client_module.Client) and made.remote_url == "" and made.protocol == "grpc"
    by_broker = client_module.make(run_id="v2-broker", sim_id="t", env_id="v2-t", address="h:1",
                                   remote_url="http://u", protocol="grpc")
    assert (by_broker.address, by_broker.remote_url, by_broker._transport) == ("h:1", "http://u", None)
    with pytest.raises(ValueError, match="protocol must be 'grpc' or 'http'"):
        client_module.make("r", "s", "e", "h:1", protocol="udp")


async def test_a_call_before_init_says_so():
    client = perceptor_client.make("r", "s", "e", "127.0.0.1:1", init_client=False)
    with pytest.raises(RuntimeError, match="remote-perceptor client is not initialised"):
        await client.perceive(None, {})


def test_the_server_takes_only_its_interface():
    with pytest.raises(TypeError, match="^argument 'impl' must be ServerNuvra, not object$"):
        controller_server.ControllerServer(object(), "127.0.0.1", 0)


async def test_terminate_stops_an_in_process_server():
    from loopback import port_open

    server = await controller_server.make_in_process(CONTROLLER, "127.0.0.1", 0, {})
    assert port_open(server.port)
    await server.terminate()
    assert not port_open(server.port)


class Waiting:
    """A hook that waits until it is cancelled, and says so."""

    def __init__(self):
        self.waiting, self.ended = False, None

    async def wait(self, *args):
        self.waiting = True
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.ended = "cancelled"
            raise


class WaitingPerceptor(ServerNuvra, Waiting):
    perceive = Waiting.wait


class WaitingController(controller_hostnative.ServerNuvra, Waiting):
    compute_action = Waiting.wait
    compute_success_criteria = compute_termination = transform_sensors = filtered_sensor_space = Waiting.wait


@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("impl, server_module, client_module, call", [
    (WaitingPerceptor, perceptor_server.PerceptorServer, perceptor_client, lambda c: c.perceive(None, {})),
    (WaitingController, controller_server.ControllerServer, controller_client, lambda c: c.compute_action({"x": 1})),
])
async def test_a_stop_cancels_and_awaits_the_calls_in_flight(protocol, impl, server_module, client_module, call):
    # A call left running was once reported as "Task was destroyed but it is pending!" at exit.
    server = server_module(impl(), "127.0.0.1", 0, protocol)
    await server.start()
    client = client_module.make("r", "s", "e", f"127.0.0.1:{server.port}", protocol=protocol)
    await client.init()
    pending = asyncio.ensure_future(call(client))
    try:
        assert await eventually(lambda: server.impl.waiting)
        await server.stop()
        assert server.impl.ended == "cancelled" and server._calls == {}
        with pytest.raises(Exception):
            await pending
    finally:
        pending.cancel()
        await client.disconnect()
        await server.stop()
