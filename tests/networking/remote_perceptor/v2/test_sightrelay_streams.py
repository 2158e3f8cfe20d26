"""The perceptor node under the real EventBase loop between a simulator's output and an agent's
input, on a real redis-server, with a real gRPC perceptor server behind the cluster endpoint."""

from __future__ import annotations

import asyncio
import json
import time
import uuid

import pytest

from nuvra_core import spaces
from nuvra_core.networking.remote_perceptor.v2.sightrelay import EventPerceptorProcessor

from .conftest import Counting, local

URL = "https://plugins.example/sum.tar.gz"
SPACE = spaces.Dict({"a": spaces.Box(0.0, 1.0, (1,)), "b": spaces.Box(0.0, 1.0, (1,))}).to_json()


def topics():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"nuvra.perceptor.input.{n}", output_topic=f"nuvra.perceptor.output.{n}",
                consumer_group=f"nuvra-perceptor-consumer-group-{n}")


async def serve(processor, client, entries, expected, timeout=15.0):
    for data, unique_id in entries:
        fields = {"data": json.dumps(data), "correlation_id": f"c-{data['type']}"}
        if unique_id:
            fields["unique_id"] = unique_id
        await client.xadd(processor.input_topic, fields)
    await processor.init()
    task = asyncio.create_task(processor.start())
    deadline = time.monotonic() + timeout
    while await client.xlen(processor.output_topic) < expected and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.3)  # anything published beyond the expected replies shows up too
    await processor.stop()
    await asyncio.wait_for(task, 10)
    await processor.disconnect()
    return [(json.loads(f[b"data"]), f) for _, f in await client.xrange(processor.output_topic)]


def step(sim_id, episode, sensors, number):
    return {"type": "step", "sim_id": sim_id, "episode_id": episode, "episode_step": number,
            "result": {"sim_sensors": sensors, "sim_reward": 0.5, "sim_terminated": False}}


async def test_steps_travel_from_the_simulator_to_the_agent_enriched(redis_server, client, sum_server):
    server, endpoint = sum_server, sum_server.address
    counting = Counting()
    p = EventPerceptorProcessor(sightbodys=[counting, local("sum", URL, URL)], redis_url=redis_server.url,
                                connection_urls={"remote_perceptor_by_name": {"sum": endpoint}},
                                scale_via_cluster=True, **topics())
    replies = await serve(p, client, [
        ({"type": "sensor_space_info_response", "result": SPACE, "sim_id": "sim-1", "request_id": "r1"}, "sim-1"),
        ({"type": "action_space_info_response", "result": spaces.Discrete(2).to_json()}, "sim-1"),
        ({"type": "reset", "sim_id": "sim-1", "episode_id": "e1"}, "sim-1"),
        (step("sim-1", "e1", {"a": 0.25, "b": 0.5}, 1), "sim-1"),
        (step("sim-2", "f1", {"a": 1.0, "b": 1.0}, 1), None),
        (step("sim-1", "e2", {"a": 0.0, "b": 0.0}, 1), "sim-1"),
    ], expected=5)
    assert [d["type"] for d, _ in replies] == ["sensor_space_info_response", "reset", "step", "step", "step"]
    space = replies[0][0]["result"]
    assert space["type"] == "Dict" and {"count", "total", "url"} <= set(space["order"])
    first = replies[2][0]["result"]
    assert first["sim_sensors"]["total"] == pytest.approx(0.75) and first["sim_sensors"]["url"] == URL
    assert (first["sim_reward"], first["sim_terminated"], first["truncated"], first["info"]) == (0.5, False, False, {})
    # The agent node keys each step to its simulator: the entry's unique id, else the reply's sim_id.
    assert [f[b"unique_id"] for _, f in replies] == [b"sim-1", b"sim-1", b"sim-1", b"sim-2", b"sim-1"]
    assert replies[2][1][b"correlation_id"] == b"c-step"
    # An entry without a unique id is the session of its correlation id.
    assert list(p.sightparts) == ["sim-1", "c-step"]
    assert [c for c in server.impl.calls if c[0] == "make"] == [("make", URL)] * 2  # one client per session
    # The reset request resets sim-1 once (its first episode id resets nothing), e1 -> e2 once more.
    assert [c[0] for c in server.impl.calls].count("reset") == 2
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0


async def test_an_assigned_simulator_reads_through_its_own_group(redis_server, client):
    names = topics()
    p = EventPerceptorProcessor(sightbodys=[Counting()], redis_url=redis_server.url, assigned_sim_id="sim-7", **names)
    replies = await serve(p, client, [(step("sim-7", "e", {"x": 1}, 3), "sim-7")], expected=1)
    [(reply, fields)] = replies
    assert reply["result"]["sim_sensors"] == {"x": 1, "count": 1} and reply["episode_step"] == 3
    groups = [g["name"].decode() for g in await client.xinfo_groups(p.input_topic)]
    assert groups == [names["consumer_group"] + "-sim-7"] and fields[b"unique_id"] == b"sim-7"
