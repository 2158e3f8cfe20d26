"""Agent nodes of one consumer group in separate processes on a real redis-server: a live one
takes over what a killed one left pending, and two live ones never answer a request twice."""

from __future__ import annotations

import asyncio
import json
import uuid
from collections import Counter

from agent_node import AgentNode
from eventually import eventually
import pytest
import redis.asyncio as aioredis

THRESHOLD = {"NUVRA_PENDING_CLAIM_IDLE_S": "1"}


@pytest.fixture
def nodes():
    started = []

    def start(*args, **kw):
        started.append(AgentNode(*args, **kw))
        return started[-1]

    yield start
    for node in started:
        node.stop()


def topics():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"agent-in-{n}", output_topic=f"agent-out-{n}", consumer_group=f"agent-g-{n}")


def request(lane, i):
    data = {"type": "step", "sim_id": lane, "episode_id": f"e-{lane}", "episode_step": i,
            "result": {"sim_sensors": {"x": i}, "sim_reward": 0.0, "sim_terminated": False, "truncated": False,
                       "info": {}}}
    return {"data": json.dumps(data), "correlation_id": f"{lane}-{i}", "unique_id": lane}


async def answered(client, topic):
    return Counter(f[b"correlation_id"].decode() for _, f in await client.xrange(topic))


async def consumer_holds(client, t, consumer):
    try:
        info = await client.xinfo_consumers(t["input_topic"], t["consumer_group"])
    except aioredis.ResponseError:  # the node has not made its group yet
        return False
    return any(c["name"].decode() == consumer and c["pending"] > 0 for c in info)


async def test_a_live_processor_answers_what_a_killed_one_left_pending(redis_server, client, nodes):
    t = topics()
    stuck = nodes(redis_server.url, t, "stuck", hang=True, env=THRESHOLD)
    sent = []
    for i in range(10):
        await client.xadd(t["input_topic"], request("sim-1", i))
        sent.append(f"sim-1-{i}")
    assert await eventually(lambda: consumer_holds(client, t, "stuck"), timeout=30)
    nodes(redis_server.url, t, "live", env=THRESHOLD)
    stuck.kill()  # mid-episode, with its batch read and not one answered
    counts = await eventually(lambda: _all_answered(client, t, sent), timeout=30)
    assert counts == Counter(sent)  # each once
    assert await eventually(lambda: _nothing_pending(client, t))


async def _all_answered(client, t, sent):
    counts = await answered(client, t["output_topic"])
    return counts if set(counts) >= set(sent) else None


async def _nothing_pending(client, t):
    return (await client.xpending(t["input_topic"], t["consumer_group"]))["pending"] == 0


async def test_two_live_processors_of_one_group_answer_each_request_once(redis_server, client, nodes):
    t = topics()
    for name in ("one", "two"):
        nodes(redis_server.url, t, name, env=THRESHOLD)
    sent = []
    for i in range(20):
        for lane in ("sim-1", "sim-2", "sim-3"):
            await client.xadd(t["input_topic"], request(lane, i))
            sent.append(f"{lane}-{i}")
        await asyncio.sleep(0.05)  # over a few sweeps of both
    assert await eventually(lambda: _all_answered(client, t, sent), timeout=30)
    await asyncio.sleep(1.5)  # past the threshold: a late duplicate would show by now
    assert await answered(client, t["output_topic"]) == Counter(sent)
    assert await eventually(lambda: _nothing_pending(client, t))
