"""The agent node under the real EventBase loop, fed on its input stream of a real redis-server
and read on its output stream."""

from __future__ import annotations

import asyncio
import json
import logging
import time
import uuid

from eventually import HANG_S, eventually
import pytest
from loopback import free_port
from sim_process import SimProcess

from nuvra_core import spaces
from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor

from .conftest import SIM_SPACE, StandInAgent, StandInOrchestration, sensors


def topics():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"nuvra.agent.input.{n}", output_topic=f"nuvra.agent.output.{n}",
                consumer_group=f"nuvra-agent-consumer-group-{n}")


async def feed(client, processor, entries):
    for data, unique_id in entries:
        fields = {"data": json.dumps(data), "correlation_id": f"c-{data.get('type')}"}
        if unique_id:
            fields["unique_id"] = unique_id
        await client.xadd(processor.input_topic, fields)


async def serve(processor, client, expected_replies, timeout=10.0):
    await processor.init()
    task = asyncio.create_task(processor.start())
    deadline = time.monotonic() + timeout
    while await client.xlen(processor.output_topic) < expected_replies and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.3)  # anything published beyond the expected replies shows up too
    await processor.stop()
    await asyncio.wait_for(task, 10)
    return [(json.loads(f[b"data"]), f) for _, f in await client.xrange(processor.output_topic)]


async def test_one_lane_through_the_stream(redis_server, client, make_processor, tmp_path):
    p = make_processor(agent=StandInAgent(sim_space=SIM_SPACE), orchestration=StandInOrchestration(),
                       redis_url=redis_server.url, **topics(), initialized=False)
    result = {"sim_sensors": {"x": 1, "y": 0}, "sim_reward": 0.5}
    await feed(client, p, [
        ({"type": "set_sensors", "sensors": [{"name": "x"}, {"name": "y"}]}, None),
        ({"type": "reset", "sim_id": "sim-1"}, "sim-1"),
        ({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "result": result}, "sim-1"),
        ({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "result": result}, "sim-1"),  # no policy: dropped
        ({"type": "update_model", "model_uri": str(tmp_path)}, None),
        ({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "result": result}, "sim-1"),
    ])
    replies = await serve(p, client, 4)
    assert [d["type"] for d, _ in replies] == ["set_sensors_response", "step", "update_model_response", "step"]
    step = replies[1][0]
    assert list(step) == ["type", "result", "sim_id", "episode_id", "connection_urls", "message_id",
                          "correlation_id", "episode_step", "done"]
    assert (step["sim_id"], step["episode_id"], step["episode_step"], step["done"]) == ("sim-1", "e1", 1, False)
    assert step["result"]["action"] == "act" and replies[3][0]["episode_step"] == 2
    assert replies[1][1][b"unique_id"] == b"sim-1" and replies[1][1][b"correlation_id"] == b"c-step"
    assert replies[2][0]["model_uri"] == str(tmp_path)
    assert p._shared_observation_schema_bundle is p.agent_processors["sim-1"].bundle
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0


async def test_assigned_sim_id_reads_through_its_own_group(redis_server, client, make_processor):
    names = topics()
    p = make_processor(redis_url=redis_server.url, assigned_sim_id="sim-7", initialized=False, **names)
    await feed(client, p, [({"type": "set_action_space", "action_space": spaces.Discrete(2).to_json()}, None)])
    [(reply, _)] = await serve(p, client, 1)
    assert reply["type"] == "set_action_space_response" and reply["status"] == "success"
    groups = [g["name"].decode() for g in await client.xinfo_groups(p.input_topic)]
    assert groups == [names["consumer_group"] + "-sim-7"]


class RightwardLane:
    """A lane component with a policy from the start: always step right, done when the simulator
    says so."""

    seen: list = []

    def __init__(self, context, observation_schema_bundle=None):
        self.policy, self.done = "always-right", False

    async def init(self):
        pass

    async def compute_step(self, **kw):
        self.seen.append(kw)
        self.done = kw["sim_terminated"] or kw["truncated"]
        return 2, kw["sim_sensors"]["readings"][:2], None, kw["sim_reward"], self.done, kw["sim_terminated"], \
            kw["truncated"]

    async def reset(self):
        self.done = False

    def is_done(self):
        return self.done


async def test_one_episode_through_the_simulator_node_and_the_agent_node(redis_server, client, make_processor):
    """The episode walk-through: reset at the simulator node, its "step" answers read by the agent
    node, the agent's actions written back as step requests until done."""
    n = uuid.uuid4().hex[:8]
    sim = SimProcess(free_port())
    sim_node = EventSimProcessor(env_init={"sim_address": sim.address}, redis_url=redis_server.url,
                                 input_topic=f"nuvra.sim.input.{n}", output_topic=f"nuvra.sim.output.{n}",
                                 consumer_group=f"nuvra-sim-consumer-group-{n}")
    agent_node = make_processor(cls=type("Lane", (RightwardLane,), {"seen": []}), redis_url=redis_server.url,
                                input_topic=sim_node.output_topic, output_topic=f"nuvra.agent.output.{n}",
                                consumer_group=f"nuvra-agent-consumer-group-{n}", initialized=False)
    await asyncio.gather(sim_node.init(), agent_node.init())
    tasks = [asyncio.create_task(sim_node.start()), asyncio.create_task(agent_node.start())]
    replies, last = [], "0-0"

    async def request(data, k):
        nonlocal last
        await client.xadd(sim_node.input_topic, {"data": json.dumps(data), "correlation_id": f"c-{k}"})
        while True:
            got = await client.xread({agent_node.output_topic: last}, count=1, block=10000)
            assert got, f"no agent reply to request {k}"
            last, fields = got[0][1][0]
            replies.append((json.loads(fields[b"data"]), fields))
            return replies[-1][0]

    try:
        reply = await request({"type": "reset", "sim_id": "sim-1", "episode_id": "ep-1"}, 0)
        k = 0
        while not reply["done"]:
            k += 1
            reply = await request({"type": "step", "sim_id": "sim-1", "episode_id": "ep-1",
                                   "action": reply["result"]["action"]}, k)
        final = await request({"type": "step", "sim_id": "sim-1", "episode_id": "ep-1", "action": 1, "done": True},
                              k + 1)
    finally:
        await asyncio.gather(sim_node.stop(), agent_node.stop())
        await asyncio.wait_for(asyncio.gather(*tasks), 10)
        sim.stop()
    steps = [d for d, _ in replies[:-1]]
    # Ten steps right reach position 10, where the example simulator terminates.
    assert len(steps) == 11 and [d["episode_step"] for d in steps] == list(range(11))
    assert {(d["type"], d["sim_id"], d["episode_id"]) for d in steps} == {("step", "sim-1", "ep-1")}
    assert all(f[b"unique_id"] == b"sim-1" for _, f in replies)
    assert [f[b"correlation_id"].decode() for _, f in replies] == [f"c-{i}" for i in range(12)]
    seen = agent_node.agent_processors["sim-1"].seen
    assert [s["sim_sensors"]["readings"][0] for s in seen] == [float(i) for i in range(11)]
    assert [s["sim_reward"] for s in seen] == [0.0] + [-abs(10.0 - i) for i in range(1, 11)]
    assert steps[-1]["result"]["teacher_terminated"] is True and steps[-2]["done"] is False
    # The done request locks the simulator: a null result, which the agent answers as an error.
    assert final["type"] == "step" and final["result"]["type"] == "error"
    assert final["result"]["error"] == "step request 'result' must be a mapping, not NoneType"
    for topic, group in [(sim_node.input_topic, sim_node.consumer_group),
                         (agent_node.input_topic, agent_node.consumer_group)]:
        assert (await client.xpending(topic, group))["pending"] == 0


async def started_with_a_caller_update(p, component_cls, client):
    """The node's loop running, a caller's update beside it held until the returned event is set,
    and a step fed on the stream that meets that update (read, not answered)."""
    updating = asyncio.Event()

    async def slow_update(self, model_uri):
        self.calls.append(("update_model", model_uri))
        await updating.wait()
        self.policy = model_uri

    component_cls.update_model = slow_update
    lane = await p._get_or_create_agent_processor("sim-1")
    lane.policy = "first"
    task = asyncio.create_task(p.start())
    # The loop makes the consumer group: asked before it exists, Redis answers NOGROUP.
    assert await eventually(lambda: p._is_running or task.done()) and not task.done()
    update = asyncio.create_task(p._handle_update_model_request({"model_uri": "second"}, message_of("u")))
    assert await eventually(lambda: p._is_updating_model)
    await feed(client, p, [({"type": "step", "sim_id": "sim-1", "episode_id": "e1",
                             "result": {"sim_sensors": {"x": 1}}}, "sim-1")])
    assert await eventually(lambda: pending(client, p))
    return task, update, updating


async def pending(client, p):
    return (await client.xpending(p.input_topic, p.consumer_group))["pending"]


async def acknowledged(client, p):
    return await pending(client, p) == 0


async def test_a_step_that_arrives_during_an_update_run_beside_the_stream_stays_pending_then_is_served(
        redis_server, client, make_processor, component_cls):
    p = make_processor(redis_url=redis_server.url, **topics())
    task, update, updating = await started_with_a_caller_update(p, component_cls, client)
    try:
        await asyncio.sleep(0.3)
        # Read, not answered, not acknowledged while the update runs.
        assert await pending(client, p) == 1
        assert await client.xlen(p.output_topic) == 0
        updating.set()
        assert (await asyncio.wait_for(update, HANG_S))["status"] == "success"
        assert await eventually(lambda: client.xlen(p.output_topic))
        [(_, fields)] = await client.xrange(p.output_topic)
        assert json.loads(fields[b"data"])["type"] == "step" and fields[b"correlation_id"] == b"c-step"
        assert await eventually(lambda: acknowledged(client, p))
        order = [c[0] for c in component_cls.calls if c[0] in ("compute_step", "update_model")]
        assert order == ["update_model", "compute_step"]
    finally:
        updating.set()
        await p.stop()
        await asyncio.wait_for(task, 10)


async def test_a_stop_ends_the_wait_of_a_step_for_an_update_that_has_not_ended(
        redis_server, client, make_processor, component_cls):
    p = make_processor(redis_url=redis_server.url, **topics())
    task, update, updating = await started_with_a_caller_update(p, component_cls, client)
    try:
        await p.stop()
        # The update still runs: the step's wait sees the stop, not the update's end.
        await asyncio.wait_for(task, 10)
        assert p._is_updating_model and not update.done()
        [(_, fields)] = await client.xrange(p.output_topic)
        assert json.loads(fields[b"data"])["error"] == "the node stopped while a model update was in progress"
        assert fields[b"correlation_id"] == b"c-step" and await pending(client, p) == 0
    finally:
        updating.set()
        await asyncio.wait_for(update, HANG_S)


def message_of(correlation_id):
    from nuvra_core.networking.tidecore import EventMessage

    return EventMessage(message_id="0-1", timestamp=0.0, data={}, correlation_id=correlation_id)


async def test_a_step_through_the_stream_tells_each_stage_at_debug_level(redis_server, client, make_processor, caplog):
    caplog.set_level(logging.DEBUG, "nuvra_core.networking")
    p = make_processor(redis_url=redis_server.url, **topics())
    await feed(client, p, [({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": 3,
                             "result": {"sim_sensors": {"x": 1}}}, "sim-1")])
    replies = await serve(p, client, 1)
    assert [d["type"] for d, _ in replies] == ["step"]
    entry_id = replies[0][0]["message_id"]
    lines = caplog.messages
    for expected in ["[EventBase] Received 1 message(s)",
                     f"[EventBase] Processing message: id={entry_id}, unique_id=sim-1",
                     f"[EventAgentProcessor] Processing message: id={entry_id}, unique_id=sim-1",
                     "[EventAgentProcessor] Message type: step, unique_id=sim-1",
                     "[EventAgentProcessor] Using unique_id: sim-1",
                     "[EventAgentProcessor] Handling step request for unique_id=sim-1",
                     "[EventAgentProcessor] Step request processed for unique_id=sim-1"]:
        assert expected in lines
    done = [m for m in lines if m.startswith("[EventAgentProcessor] step compute done")]
    assert len(done) == 1 and done[0].startswith("[EventAgentProcessor] step compute done (unique_id=sim-1 "
                                                 "episode_id=e1 step=3 elapsed=")
    assert any(m.startswith(f"[EventBase] Reading messages from '{p.input_topic}'") for m in lines)
    assert any(m.startswith("Published message ") and m.endswith(f"to topic '{p.output_topic}'") for m in lines)
