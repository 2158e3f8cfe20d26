"""The agent node under the real EventBase loop, fed on its input stream of a real redis-server
and read on its output stream."""

from __future__ import annotations

import asyncio
import json
import time
import uuid

import pytest
import redis.asyncio as aioredis

from nuvra_core import spaces

from .conftest import SIM_SPACE, StandInAgent, StandInOrchestration, sensors


@pytest.fixture
async def client(redis_server):
    c = aioredis.from_url(redis_server.url)
    yield c
    await c.aclose()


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
