import asyncio
import uuid
import warnings

import gymnasium as gym
import numpy as np
import paho.mqtt.client as mqtt
import pytest

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.remote_agent.hostnative import ServerNuvra
from nuvra_core.networking.remote_agent.hostroot import ServerBase
from nuvra_core.networking.serializer import Serializer
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto
from nuvra_core.singletons.pulseledger import pulseledger

HOOKS = ["make", "reset", "close", "compute_reward", "compute_action_mask", "compute_success_criteria",
         "compute_termination", "transform_sensors", "transform_action", "filtered_sensor_space",
         "get_custom_action_space"]


class Agent(ServerNuvra):
    """Records every call; answers what `answers` holds for a hook."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls, self.answers = args, kwargs, [], {}

    def _answer(self, name, *args):
        self.calls.append((name, args))
        answer = self.answers.get(name)
        if isinstance(answer, Exception):
            raise answer
        return answer


for _name in HOOKS:
    async def _hook(self, *args, _name=_name):
        return self._answer(_name, *args)
    _hook.__name__ = _name
    setattr(Agent, _name, _hook)
Agent.__abstractmethods__ = frozenset()


class Server(ServerBase):
    """A protocol server of the least kind: the base's request methods, nothing served."""

    inits = 0

    async def init(self):
        Server.inits += 1

    async def start(self):
        pass

    async def stop(self):
        pass


for _name in HOOKS:
    setattr(Server, _name, (lambda n: lambda self, req=None: getattr(ServerBase, n)(self, req))(_name))
Server.__abstractmethods__ = frozenset()


def dt(value):
    return Serializer.serialize(value)


def test_identity_fields_and_passed_arguments(monkeypatch):
    monkeypatch.delenv("NUVRA_SIM_ID", raising=False)
    config = {"run_id": "mine"}
    server = Server(Agent, "localhost", 1706.0, config, None, 1, 2, key="v")
    assert uuid.UUID(server.id).version == 4 and len(server.id) == 36
    assert (server.host, server.port, server.sim_id, server.run_id) == ("localhost", 1706, "sim-unknown", "unknown")
    assert type(server.port) is int and server.config is config and server._server is None
    assert server._historian == ()
    assert server.hostbody.args == (1, 2) and server.hostbody.kwargs == {"key": "v"}
    monkeypatch.setenv("NUVRA_SIM_ID", "")
    assert Server(Agent, "h", 1).sim_id == "" and Server(Agent, "h", 1).config == {}
    assert Server(Agent, "h", 1).config is not Server(Agent, "h", 1).config  # no shared default


@pytest.mark.parametrize(
    "args, error, text",
    [(("h", "1706"), TypeError, "port"), ((1, 1), TypeError, "host"), (("h", 1, None), TypeError, "config"),
     (("h", 1, {}, 5), TypeError, "historian_moniker_mqtt")],
)
def test_typed_arguments_are_refused_before_the_implementation_is_made(args, error, text):
    made = []

    class Counted(Agent):
        def __init__(self):
            made.append(1)

    with pytest.raises(error, match=text):
        Server(Counted, *args)
    assert made == []


@pytest.mark.parametrize("hostbody", [None, dict])
def test_implementation_must_derive_from_the_interface(hostbody):
    with pytest.raises(Exception, match="^hostbody must be an instance of ServerNuvra$"):
        Server(hostbody, "h", 1)


@pytest.mark.parametrize(
    "extra, refused",
    [({"zeta": lambda self: 1, "beta": lambda self: 2}, "beta"), ({"_beta": lambda self: 1}, None),
     ({"count": 3, "label": "text"}, None), ({"Kind": type("Kind", (), {})}, "Kind"),
     ({"plain": staticmethod(lambda: 1)}, "plain")],
)
def test_vetting_refuses_public_synchronous_callables(extra, refused):
    cls = type("Impl", (Agent,), extra)
    if refused is None:
        Server(cls, "h", 1)
    else:
        with pytest.raises(Exception, match=f"^Method '{refused}' in hostbody must be async$"):
            Server(cls, "h", 1)


def test_init_hook_is_closed_not_left_unawaited():
    before = Server.inits
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Server(Agent, "h", 1)
        import gc
        gc.collect()
    assert Server.inits == before  # the body does not run from the constructor


async def test_base_hooks_raise_not_implemented():
    for name in ("init", "start", "stop"):
        with pytest.raises(NotImplementedError):
            await getattr(ServerBase, name)(Server(Agent, "h", 1))


def test_ids_differ_between_servers():
    assert Server(Agent, "h", 1).id != Server(Agent, "h", 1).id


async def test_dispatch_decodes_fields_in_order_and_encodes_results():
    server = Server(Agent, "h", 1)
    agent = server.hostbody
    agent.answers.update(compute_reward=1.5, compute_success_criteria=True, transform_sensors={"a": "b"},
                         get_custom_action_space=gym.spaces.Discrete(4), filtered_sensor_space=["x", "y"])
    req = proto.ComputeRewardRequest(transformed_sensors=dt({"s": 1}), action=dt(2), sim_reward=dt(0.5))
    reply = await server.compute_reward(req)
    assert agent.calls[-1] == ("compute_reward", ({"s": 1}, 2, 0.5))
    assert reply == proto.ComputeRewardResponse(reward=dt(1.5))
    reply = await server.compute_success_criteria(proto.ComputeSuccessCriteriaRequest(transformed_sensors=dt(1),
                                                                                      action=dt(0)))
    assert reply.success_criteria is True
    reply = await server.transform_sensors(proto.TransformSensorRequest(transformed_sensors=dt(3), action=dt(4)))
    assert Deserializer.deserialize(reply.transformed_sensors) == {"a": "b"}
    assert agent.calls[-1] == ("transform_sensors", (3, 4))
    reply = await server.get_custom_action_space()
    assert reply.HasField("action_space")
    assert Deserializer.deserialize(reply.action_space) == gym.spaces.Discrete(4)
    assert list(Deserializer.deserialize((await server.filtered_sensor_space()).filtered_sensors)) == ["x", "y"]
    agent.answers["get_custom_action_space"] = None
    # No space is the none member: a reply value with no member set is not one the proto allows.
    reply = await server.get_custom_action_space()
    assert reply.HasField("action_space") and reply.action_space.WhichOneof("value") == "none"


async def test_make_passes_the_address_as_text_and_answers_empty():
    server = Server(Agent, "h", 1)
    server.hostbody.answers["make"] = "ignored"
    reply = await server.make(proto.RemoteAgentMakeRequest(remote_url="http://127.0.0.1/p.tar.gz"))
    assert reply == proto.RemoteAgentMakeResponse()
    assert server.hostbody.calls == [("make", ("http://127.0.0.1/p.tar.gz",))]
    for name in ("reset", "close"):
        assert (await getattr(server, name)()).ByteSize() == 0


async def test_failures_propagate_and_the_next_request_is_served():
    server = Server(Agent, "h", 1)
    with pytest.raises(AttributeError):
        await server.compute_reward()
    assert server.hostbody.calls == []
    server.hostbody.answers["transform_action"] = KeyError("boom")
    req = proto.TransformActionRequest(transformed_sensors=dt(1), action=dt(np.array([1.0, 2.0])))
    with pytest.raises(KeyError, match="boom"):
        await server.transform_action(req)
    server.hostbody.answers["transform_action"] = 7
    assert Deserializer.deserialize((await server.transform_action(req)).transformed_action) == 7
    server.hostbody.answers["compute_reward"] = object()
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type"):
        await server.compute_reward(proto.ComputeRewardRequest(transformed_sensors=dt(1), action=dt(1),
                                                               sim_reward=dt(1)))


async def test_handle_log_checks_its_text_arguments():
    server = Server(Agent, "h", 1)
    with pytest.raises(TypeError, match="category"):
        await server._handle_log(1, "sub", None)
    assert await server._handle_log("c", "s", {"x": 1}) is None


TELEMETRY_CHILD = """
import asyncio, sys, time
sys.path.insert(0, {here!r})
import test_hostroot as t
try:
    t.Server(type("Bad", (t.Agent,), {{"sync": lambda self: 1}}), "h", 1, {{}}, {url!r})
except Exception as e:
    print("refused:", e)
from nuvra_core.singletons.pulseledger import pulseledger
print("enabled:", pulseledger._client_id is not None)
server = t.Server(t.Agent, "h", 1, {{}}, {url!r})
for _ in range(30):
    asyncio.run(server._handle_log("category", "sub", {{"n": 1}}))
    time.sleep(0.1)
"""


def test_telemetry_is_on_before_vetting_and_events_carry_the_sim_id(mqtt_broker, monkeypatch, tmp_path):
    import os
    import subprocess
    import sys

    received = []
    sub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    sub.on_message = lambda c, u, msg: received.append(msg.payload)
    sub.connect(mqtt_broker.host, mqtt_broker.port)
    sub.subscribe("/job/unknown")
    sub.loop_start()
    try:
        code = TELEMETRY_CHILD.format(here=os.path.dirname(__file__), url=mqtt_broker.url)
        env = dict(os.environ, NUVRA_SIM_ID="sim-42")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert "refused: Method 'sync' in hostbody must be async" in out.stdout
        assert "enabled: True" in out.stdout
        for _ in range(50):
            if received:
                break
            import time
            time.sleep(0.1)
        assert received and b"sim-42" in received[0] and b"category" in received[0]
    finally:
        sub.loop_stop()
        sub.disconnect()
