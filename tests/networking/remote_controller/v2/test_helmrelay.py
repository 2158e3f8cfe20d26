"""EventControllerProcessor: its replies for each request type, one component per unique id, and
one run under the real EventBase loop on a real redis-server."""

from __future__ import annotations

import asyncio
import json
import logging
import re
import time
import uuid

import pytest
import redis.asyncio as aioredis

from nuvra_core.networking.remote_controller.v2.helmrelay import AgentProcessorContext, EventControllerProcessor
from nuvra_core.networking.tidecore import EventMessage

LOGGER = "nuvra_core.networking.remote_controller.v2.helmrelay"
FALLBACK = re.compile(r"^episode_\d+_[0-9a-f]{8}$")


class NamedController:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class ControllerComponent:
    """The controller component class the node is given: records its calls; a sensors value
    "boom" makes a computation fail, and `fail_init` makes construction's init fail once."""

    made: list = []
    fail_init = 0

    def __init__(self, context):
        self.context = context
        self.controller = context.agent
        self.calls = []
        self.initialized = False
        type(self).made.append(self)

    async def init(self):
        if type(self).fail_init:
            type(self).fail_init -= 1
            raise RuntimeError("init refused")
        self.initialized = True

    async def _compute(self, what, sensors, action):
        self.calls.append((what, sensors, action))
        if sensors == "boom":
            raise ValueError("controller broke")
        return {"what": what, "action": action}

    async def compute_action(self, transformed_sensors, action):
        return await self._compute("action", transformed_sensors, action)

    async def compute_success_criteria(self, transformed_sensors, action):
        return await self._compute("success", transformed_sensors, action)

    async def compute_termination(self, transformed_sensors, action):
        return await self._compute("termination", transformed_sensors, action)

    async def reset(self):
        self.calls.append(("reset",))
        if self.context.agent is not None and self.context.agent.name == "stuck":
            raise RuntimeError("reset refused")

    def get_controller_name(self):
        return f"ctl-{len(type(self).made)}"

    def is_initialized(self):
        return self.initialized


def context(name="helm"):
    c = AgentProcessorContext()
    c.agent = None if name is None else NamedController(name)
    return c


@pytest.fixture(autouse=True)
def fresh_components():
    ControllerComponent.made, ControllerComponent.fail_init = [], 0


async def node(name="helm", **kwargs):
    p = EventControllerProcessor(context(name), ControllerComponent, **kwargs)
    await p.init()
    return p


def msg(data, unique_id=None, correlation_id=None, message_id="1-0"):
    return EventMessage(message_id=message_id, timestamp=0.0, data=data, correlation_id=correlation_id,
                        unique_id=unique_id)


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# --- construction and init -----------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, argument", [
    ((None, ControllerComponent), {}, "context"),
    ((context(), "cls"), {}, "controller_component_cls"),
    ((context(), ControllerComponent), {"redis_url": 1}, "redis_url"),
    ((context(), ControllerComponent), {"input_topic": None}, "input_topic"),
    ((context(), ControllerComponent), {"consumer_name": 5}, "consumer_name"),
    ((context(), ControllerComponent), {"processor_idle_timeout": "5"}, "processor_idle_timeout"),
])
def test_construction_refuses_wrong_kinds(args, kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        EventControllerProcessor(*args, **kwargs)


async def test_defaults_and_init(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = EventControllerProcessor(context(), ControllerComponent, processor_idle_timeout=12.7)
    assert (p.input_topic, p.output_topic, p.consumer_group, p.processor_idle_timeout) == (
        "nuvra.controller.input", "nuvra.controller.output", "nuvra-controller-consumer-group", 12)
    assert await p.is_compute_done() is False and p.is_initialized() is False
    assert await p.process_message(msg({"transformed_sensors": [1]})) is None
    assert lines(caplog, logging.WARNING) == ["EventControllerProcessor not initialized, skipping message"]
    await p.init()
    assert lines(caplog, logging.INFO) == ["EventControllerProcessor initialized for controller: helm"]
    assert (p.get_name(), p.get_controller_name(), p.controller_components) == ("EventControllerProcessor-helm",
                                                                                "helm", {})
    assert ControllerComponent.made == [] and await p.is_compute_done() is False


# --- replies -------------------------------------------------------------------------------


@pytest.mark.parametrize("data, reply", [
    ({"transformed_sensors": {"s": 1}},
     {"type": "compute_action_response", "result": {"what": "action", "action": None}, "episode_step": None}),
    ({"type": "compute_action", "transformed_sensors": [], "action": 2, "episode_step": 4, "step_number": 9},
     {"type": "compute_action_response", "result": {"what": "action", "action": 2}, "episode_step": 4}),
    ({"type": "compute_success_criteria", "transformed_sensors": [1], "action": 0, "step_number": 9},
     {"type": "compute_success_criteria_response", "result": {"what": "success", "action": 0}, "episode_step": 9}),
    ({"type": "compute_termination", "transformed_sensors": [1], "action": 1, "episode_step": None, "step_number": 9},
     {"type": "compute_termination_response", "result": {"what": "termination", "action": 1},
      "episode_step": None}),
])
async def test_compute_replies(data, reply):
    p = await node()
    got = await p.process_message(msg(data, "u", "c"))
    assert got == {"type": reply["type"], "result": reply["result"], "message_id": "1-0", "correlation_id": "c",
                   "episode_step": reply["episode_step"]}


@pytest.mark.parametrize("data, error", [
    ({"type": "compute_action", "transformed_sensors": None}, "transformed_sensors is required for compute_action request"),
    ({"type": "compute_success_criteria"}, "transformed_sensors is required for compute_success_criteria request"),
    ({"type": "compute_success_criteria", "transformed_sensors": [1]},
     "action is required for compute_success_criteria request"),
    ({"type": "compute_termination", "transformed_sensors": {}}, "action is required for compute_termination request"),
    ({"type": "compute_termination", "transformed_sensors": "boom", "action": 1}, "controller broke"),
])
async def test_compute_failures_get_error_replies(data, error, caplog):
    p = await node()
    assert await p.process_message(msg(data, "u", "c")) == {"type": "error", "error": error, "message_id": "1-0"}
    kind = data["type"]
    assert lines(caplog, logging.ERROR) == [f"Error in {kind} request: {error}"]


@pytest.mark.parametrize("type_, shown", [
    (None, "None"), ("bogus", "bogus"), ("", ""),
    ("\ud800x", "\ufffdx"),  # valid JSON, not valid UTF-8: the node's own answer, not a cast failure
    ("t" * 1_000_000, "t" * 200 + "…"),
], ids=["none", "bogus", "empty", "lone-surrogate", "huge"])
async def test_unknown_types_create_no_component(type_, shown, caplog):
    p = await node()
    reply = await p.process_message(msg({"type": type_}, "u"))
    assert reply == {"type": "error", "error": f"Unknown request type: {shown}", "message_id": "1-0"}
    assert p.get_controller_count() == 0 and ControllerComponent.made == []
    assert lines(caplog, logging.WARNING) == [f"Unknown request type: {shown}"]


async def test_one_component_per_unique_id(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = await node()
    for uid in ("a", None, "", "a", "b"):
        await p.process_message(msg({"transformed_sensors": [1]}, uid))
    assert list(p.controller_components) == ["a", "default", "b"] and len(ControllerComponent.made) == 3
    created = [line for line in lines(caplog, logging.INFO) if line.startswith("Created")]
    assert created == [f"Created new controller component for unique ID: {u}" for u in ("a", "default", "b")]
    assert p.get_controller_names() == ["ctl-3"] * 3
    assert p.get_controller_component_for_unique_id("zz") is None and p.get_controller_count() == 3
    assert p.get_controller_isolation_info()["a"] == {"controller_name": "helm", "is_initialized": True}
    copy = p.get_all_controller_components()
    copy.clear()
    assert p.get_controller_count() == 3
    with pytest.raises(TypeError, match="'unique_id'"):
        p.get_controller_component_for_unique_id(None)
    with pytest.raises(TypeError, match="'unique_id'"):
        await p._get_or_create_controller_component(b"a")


async def test_a_failing_init_is_answered_and_tried_again(caplog):
    ControllerComponent.fail_init = 1
    p = await node()
    assert await p.process_message(msg({"transformed_sensors": [1]}, "u")) == {
        "type": "error", "error": "init refused", "message_id": "1-0"}
    assert lines(caplog, logging.ERROR) == ["Error processing message 1-0: init refused"]
    assert p.get_controller_count() == 0
    assert (await p.process_message(msg({"transformed_sensors": [1]}, "u")))["type"] == "compute_action_response"


@pytest.mark.parametrize("correlation_id", ["c-9", None, ""])
async def test_reset_replies(correlation_id):
    p = await node()
    first = await p.process_message(msg({"type": "reset", "episode_id": "ignored"}, "new", correlation_id))
    second = await p.process_message(msg({"type": "reset"}, "new", correlation_id))
    assert list(first) == ["type", "episode_id", "message_id", "correlation_id"] and first["type"] == "reset_response"
    if correlation_id:
        assert first["episode_id"] == second["episode_id"] == correlation_id
    else:
        assert FALLBACK.match(first["episode_id"]) and first["episode_id"] != second["episode_id"]
    assert p._current_episode == second["episode_id"]
    assert p.controller_components["new"].calls == [("reset",), ("reset",)]


async def test_a_failed_reset_keeps_the_episode():
    p = await node("stuck")
    reply = await p.process_message(msg({"type": "reset"}, "u", "c"))
    assert reply == {"type": "error", "error": "reset refused", "message_id": "1-0"} and p._current_episode is None
    with pytest.raises(RuntimeError, match="reset refused"):
        await p.reset()


async def test_isolation_without_a_controller_and_wrong_request_data():
    p = await node(None)
    await p.process_message(msg({"transformed_sensors": [1]}, "u"))
    assert p.get_controller_isolation_info() == {"u": {"controller_name": None, "is_initialized": True}}
    assert p.get_name() == "EventControllerProcessor-None"
    with pytest.raises(TypeError, match="'request_data'"):
        await p._handle_compute_action_request([], msg({}), p.controller_components["u"])


# --- under the stream loop -----------------------------------------------------------------


async def test_requests_through_the_streams(redis_server):
    n = uuid.uuid4().hex[:8]
    p = await node(redis_url=redis_server.url, input_topic=f"ctl.in.{n}", output_topic=f"ctl.out.{n}",
                   consumer_group=f"ctl-group-{n}")
    client = aioredis.from_url(redis_server.url)
    requests = [({"type": "reset"}, "sim-1", "ep-1"), ({"transformed_sensors": [1.0], "episode_step": 1}, "sim-1", "c1"),
                ({"type": "compute_termination", "transformed_sensors": [1.0]}, "sim-2", "c2"),
                ({"type": "nope"}, "sim-3", "c3")]
    for data, uid, cid in requests:
        await client.xadd(p.input_topic, {"data": json.dumps(data), "unique_id": uid, "correlation_id": cid})
    task = asyncio.create_task(p.start())
    deadline = time.monotonic() + 10
    while await client.xlen(p.output_topic) < len(requests) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await p.stop()
    await asyncio.wait_for(task, 10)
    entries = await client.xrange(p.output_topic)
    replies = [json.loads(f[b"data"]) for _, f in entries]
    assert [r["type"] for r in replies] == ["reset_response", "compute_action_response", "error", "error"]
    assert replies[0]["episode_id"] == "ep-1" and replies[1]["result"] == {"what": "action", "action": None}
    assert replies[2]["error"] == "action is required for compute_termination request"
    assert [(f[b"unique_id"], f[b"correlation_id"]) for _, f in entries] == [
        (b"sim-1", b"ep-1"), (b"sim-1", b"c1"), (b"sim-2", b"c2"), (b"sim-3", b"c3")]
    assert list(p.controller_components) == ["sim-1", "sim-2"]
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0
    await p.disconnect()
    await client.aclose()
