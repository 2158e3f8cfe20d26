"""Per-id tables of the agent, perceptor and controller nodes end when their ids go quiet: each node
runs its real stream loop on a real redis-server with a one-second idle timeout and serves many
ids; their tables come back to empty, their components are closed, and a later request for a
dropped id is answered by a fresh component. An id whose request is in flight is never dropped."""

from __future__ import annotations

import asyncio
import json
import logging
import uuid
from dataclasses import dataclass

import pytest
from eventually import eventually

from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
from nuvra_core.networking.remote_controller.v2.helmrelay import EventControllerProcessor
from nuvra_core.networking.remote_perceptor.v2.sightrelay import EventPerceptorProcessor

IDLE = 1  # processor_idle_timeout, seconds
IDS = [f"sim-{k}" for k in range(40)]


class Gated:
    """Components of one test: every one made, every one closed, and an optional gate their
    request waits on."""

    made: list
    closed: list
    gate: asyncio.Event | None = None
    waiting: asyncio.Event | None = None

    @classmethod
    async def at_gate(cls):
        if cls.gate is not None:
            cls.waiting.set()
            await cls.gate.wait()

    async def init(self):
        type(self).made.append(self)

    async def close(self):
        type(self).closed.append(self)


class Lane(Gated):
    """Without a policy: the node's discovery rule marks the lane on its first step."""

    def __init__(self, context, observation_schema_bundle=None):
        self.policy = None

    async def compute_step(self, **kw):
        await self.at_gate()
        return 1, {}, [0.0], 0.5, False, False, False

    async def reset(self):
        pass

    def is_done(self):
        return False


class Controller(Gated):
    def __init__(self, context):
        self.controller = context.agent

    async def compute_action(self, transformed_sensors, action):
        await self.at_gate()
        return {"action": 1}


class Pilot:
    def get_name(self):
        return "pilot"


def context():
    c = AgentProcessorContext()
    c.agent, c.orchestration = Pilot(), None
    return c


@dataclass
class Node:
    """One node of the table: how it is made, what a request for an id is, which tables it keeps
    per id, and how an id is used outside a request."""

    name: str
    make: object
    requests: object  # id -> [(data, expected reply type)]
    tables: tuple
    use: object  # (processor, id) -> awaitable
    component_cls: type | None


def perceptor_gate(processor, cls):
    """The perceptor node's components are its own: its perceive handler waits at the gate instead."""
    handler = processor._handle_perceive_request

    async def gated(data, message, part):
        await cls.at_gate()
        return await handler(data, message, part)

    processor._handle_perceive_request = gated


NODES = [
    Node("agent",
         lambda cls, **kw: EventAgentProcessor(context(), cls, **kw),
         lambda i: [({"type": "reset", "sim_id": i}, None),
                    ({"type": "step", "sim_id": i, "episode_id": "e", "result": {"sim_sensors": {"x": 1}}}, "step")],
         ("agent_processors", "_episode_step_by_unique", "_processing_locks", "_discovery_seeded_unique_ids",
          "_current_episode_by_unique"),
         lambda p, i: p.get_or_create_agent_processor(i), Lane),
    Node("perceptor",
         lambda cls, **kw: EventPerceptorProcessor(**kw),
         lambda i: [({"type": "reset", "sim_id": i, "episode_id": "e"}, "reset"),
                    ({"type": "perceive", "obs": {"x": 1}}, "perceive_response")],
         ("sightparts", "_current_episode_per_session"),
         lambda p, i: p.get_or_create_sightpart(i), None),
    Node("controller",
         lambda cls, **kw: EventControllerProcessor(context(), cls, **kw),
         lambda i: [({"type": "compute_action", "transformed_sensors": {"x": 1}}, "compute_action_response")],
         ("controller_components",),
         lambda p, i: p._get_or_create_controller_component(i), Controller),
]


@pytest.fixture
async def running(redis_server):
    """Starts a node's stream loop on streams of its own; stops it after the test."""
    started = []

    async def start(node: Node, cls):
        n = uuid.uuid4().hex[:8]
        p = node.make(cls, redis_url=redis_server.url, input_topic=f"in.{n}", output_topic=f"out.{n}",
                      consumer_group=f"group-{n}", processor_idle_timeout=IDLE)
        await p.init()
        task = asyncio.create_task(p.start())
        started.append((p, task))
        assert await eventually(lambda: p._is_running or task.done())
        return p

    yield start
    for p, task in started:
        await p.stop()
        await asyncio.wait_for(task, 10)


async def send(client, p, unique_id, requests):
    for data, _ in requests:
        await client.xadd(p.input_topic, {"data": json.dumps(data), "correlation_id": f"c-{uuid.uuid4().hex[:6]}",
                                          "unique_id": unique_id})


async def replies(client, p):
    return [json.loads(f[b"data"]) for _, f in await client.xrange(p.output_topic)]


def sizes(p, node):
    return {name: len(getattr(p, name)) for name in node.tables + ("_id_activity",)}


def gated_cls(node):
    base = node.component_cls or Gated
    return type(base.__name__, (base,), {"made": [], "closed": []})


def answered(node, unique_id):
    return [t for _, t in node.requests(unique_id) if t is not None]


@pytest.mark.parametrize("node", NODES, ids=lambda n: n.name)
async def test_tables_of_quiet_ids_end_and_a_later_request_starts_afresh(node, running, client, caplog):
    caplog.set_level(logging.DEBUG, logger="nuvra_core")  # whatever level an earlier test left it at
    cls = gated_cls(node)
    p = await running(node, cls)
    for i in IDS:
        await send(client, p, i, node.requests(i))
    expected = [t for i in IDS for t in answered(node, i)]
    assert await eventually(lambda: replies_count(client, p, len(expected)), timeout=15)
    assert [r["type"] for r in await replies(client, p)] == expected

    empty = {name: 0 for name in sizes(p, node)}
    assert await eventually(lambda: sizes(p, node) == empty, timeout=10), sizes(p, node)
    released = [r for r in caplog.records if r.getMessage().startswith(f"[{type(p).__name__}] Released id ")]
    assert len(released) == len(IDS) and {r.levelno for r in released} == {logging.DEBUG}
    if node.component_cls is not None:
        assert len(cls.made) == len(IDS) and sorted(map(id, cls.closed)) == sorted(map(id, cls.made))

    # A dropped id is served as on its first request, by a component made afresh.
    await send(client, p, IDS[0], node.requests(IDS[0]))
    assert await eventually(lambda: replies_count(client, p, len(expected) + len(answered(node, IDS[0]))))
    again = (await replies(client, p))[len(expected):]
    assert [r["type"] for r in again] == answered(node, IDS[0])
    assert not [r for r in again if isinstance(r.get("result"), dict) and r["result"].get("type") == "error"]
    assert list(getattr(p, node.tables[0])) == [IDS[0]]
    if node.component_cls is not None:
        assert len(cls.made) == len(IDS) + 1


async def replies_count(client, p, n):
    return await client.xlen(p.output_topic) >= n


@pytest.mark.parametrize("node", NODES, ids=lambda n: n.name)
async def test_an_id_with_a_request_in_flight_is_kept(node, running, client):
    cls = gated_cls(node)
    cls.gate, cls.waiting = asyncio.Event(), asyncio.Event()
    p = await running(node, cls)
    if node.component_cls is None:
        perceptor_gate(p, cls)
    slow = node.requests("slow")
    await send(client, p, "slow", slow)
    await asyncio.wait_for(cls.waiting.wait(), 10)
    # An id used after the slow request began: once it is released, a sweep found the slow id
    # idle long enough too, and kept it only for its request in flight.
    await node.use(p, "quick")
    assert await eventually(lambda: "quick" not in getattr(p, node.tables[0]), timeout=10)
    assert "slow" in getattr(p, node.tables[0])

    cls.gate.set()
    expected = [t for _, t in slow if t is not None]
    assert await eventually(lambda: replies_count(client, p, len(expected)), timeout=10)
    assert [r["type"] for r in await replies(client, p)] == expected
    assert await eventually(lambda: "slow" not in getattr(p, node.tables[0]), timeout=10)
