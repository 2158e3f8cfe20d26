"""Pause/resume clients against a real Redis."""

from __future__ import annotations

import asyncio
import json
import logging
import time
import uuid

import pytest
import redis.asyncio as aioredis
from eventually import eventually

from nuvra_core.networking.boutcaller import EpisodeManagerClient, InferenceNodeClient

LOGGER = "nuvra_core.networking.boutcaller"


def topics():
    n = uuid.uuid4().hex[:8]
    return dict(pause_topic=f"pause-{n}", resume_topic=f"resume-{n}")


@pytest.fixture
async def raw(redis_server):
    c = aioredis.from_url(redis_server.url)
    yield c
    await c.aclose()


def test_defaults_and_argument_checks():
    c = EpisodeManagerClient("node-1")
    assert (c.redis_url, c.pause_topic, c.resume_topic, c.is_connected()) == (
        "redis://localhost:6379", "nuvra.pause", "nuvra.resume", False)
    with pytest.raises(TypeError, match="client_id"):
        EpisodeManagerClient(None)
    with pytest.raises(TypeError, match="resume_topic"):
        InferenceNodeClient("n", resume_topic=1)
    node = InferenceNodeClient("n-7")
    assert node.get_inference_node_id() == node.get_client_id() == "n-7"


async def test_operations_before_connect_fail():
    c = EpisodeManagerClient("node-1")
    for op in (c.send_resume_acknowledgment("ep"), c.get_episode_manager_stats("m"),
               c.listen_for_pause_messages(None)):
        with pytest.raises(RuntimeError, match="Client not connected"):
            await op
    await c.disconnect()


async def test_acknowledgement_and_stats_entries(redis_server, raw):
    c = EpisodeManagerClient("node-1", redis_url=redis_server.url, **topics())
    await c.connect()
    assert await c.send_resume_acknowledgment("ep-1") is True
    [(_, fields)] = await raw.xrange(c.resume_topic)
    assert list(fields) == [b"data", b"timestamp", b"correlation_id"]
    assert fields[b"correlation_id"] == b"resume-ack-ep-1-node-1"
    data = json.loads(fields[b"data"])
    assert list(data) == ["episode_id", "inference_node_id", "episode_manager_id", "timestamp", "message"]
    assert (data["episode_id"], data["inference_node_id"], data["episode_manager_id"], data["message"]) == (
        "ep-1", "node-1", None, "Resume acknowledgment from node-1")
    stats = f"stats-{uuid.uuid4().hex[:6]}"
    assert await c.get_episode_manager_stats("mgr-1", stats_topic=stats) is True
    [(_, fields)] = await raw.xrange(stats)
    assert fields[b"correlation_id"] == b"stats-request-node-1"
    assert json.loads(fields[b"data"])["request_type"] == "get_stats"
    with pytest.raises(TypeError, match="episode_manager_id"):
        await c.send_resume_acknowledgment("ep", 5)
    await c.disconnect()
    assert not c.is_connected()


async def clients_are(raw, count):
    return len(await raw.client_list()) == count


async def nothing_pending(raw, stream, group):
    return (await raw.xpending(stream, group))["pending"] == 0


async def test_repeated_connect_closes_the_replaced_client(redis_server, raw):
    before = len(await raw.client_list())
    c = EpisodeManagerClient("n", redis_url=redis_server.url)
    await c.connect()
    first = c._redis_client
    await c.connect()
    # The server drops a closed connection on one of its own passes.
    await eventually(lambda: clients_are(raw, before + 1))
    assert c._redis_client is not first
    assert len(await raw.client_list()) == before + 1  # the server sees only the new client
    await c.disconnect()


async def test_listener_hands_pauses_on_and_acknowledges_even_bad_ones(redis_server, raw, caplog):
    c = EpisodeManagerClient("node-1", redis_url=redis_server.url, **topics())
    await c.connect()
    await raw.xadd(c.pause_topic, {"data": '{"episode_id": "ep-1"}'})
    await raw.xadd(c.pause_topic, {"other": "x"})
    await raw.xadd(c.pause_topic, {"data": "not json"})
    await raw.xadd(c.pause_topic, {"data": '{"boom": 1}'})
    got = []

    async def callback(data):
        if "boom" in data:
            raise ValueError("callback failed")
        got.append(data)

    with caplog.at_level(logging.ERROR, LOGGER):
        task = asyncio.create_task(c.listen_for_pause_messages(callback, consumer_group="g1"))
        deadline = time.monotonic() + 5
        while (await raw.xinfo_groups(c.pause_topic) or [{}])[0].get("entries-read") != 4 and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        # The last entry read is acknowledged only after its callback.
        await eventually(lambda: nothing_pending(raw, c.pause_topic, "g1"))
        await c.disconnect()
        assert await asyncio.wait_for(task, 5) is None
    assert got == [{"episode_id": "ep-1"}, {}]
    assert (await raw.xpending(c.pause_topic, "g1"))["pending"] == 0
    errors = [m for m in caplog.messages if m.startswith("Error processing pause message: ")]
    assert len(errors) == 2 and "callback failed" in errors[1]


@pytest.mark.parametrize(
    "pause, ack",
    [
        ({"episode_id": "ep-1", "episode_manager_id": "mgr-1"}, ("ep-1", "mgr-1")),
        ({"episode_id": "ep-2"}, ("ep-2", None)),
        ({}, None),
        ({"episode_id": 7}, None),
    ],
)
async def test_inference_node_answers_a_pause_after_the_update(redis_server, raw, caplog, pause, ack):
    node = InferenceNodeClient("node-1", redis_url=redis_server.url, **topics())
    await node.connect()
    start = time.monotonic()
    with caplog.at_level(logging.INFO, LOGGER):
        assert await node.handle_pause_message(pause) is None
    assert time.monotonic() - start >= 0.95
    entries = await raw.xrange(node.resume_topic)
    if ack is None:
        assert entries == []
        assert any(m.startswith("Error handling pause message in inference node node-1: ") for m in caplog.messages)
    else:
        data = json.loads(entries[0][1][b"data"])
        assert (data["episode_id"], data["episode_manager_id"]) == ack
        assert caplog.messages[-1] == f"Inference node node-1 completed policy update for episode {ack[0]}"
    with pytest.raises(TypeError, match="pause_data"):
        await node.handle_pause_message([1])
    await node.disconnect()


async def test_connect_failure_is_logged_without_the_password_and_raised(caplog):
    c = EpisodeManagerClient("n", redis_url="redis://:pw-123@127.0.0.1:1")
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(Exception):
        await c.connect()
    assert caplog.messages[0].startswith("Failed to connect episode manager client to Redis: ")
    assert "pw-123" not in caplog.text and not c.is_connected()


async def listening(client, got, group="g1"):
    async def callback(data):
        got.append(data)

    return asyncio.create_task(client.listen_for_pause_messages(callback, consumer_group=group))


@pytest.mark.parametrize("loss", ["FLUSHALL", "deleted stream"])
async def test_pauses_are_heard_again_after_redis_lost_its_data(redis_server, raw, caplog, loss):
    caplog.set_level(logging.INFO, LOGGER)
    c = EpisodeManagerClient("node-1", redis_url=redis_server.url, **topics())
    await c.connect()
    got = []
    task = await listening(c, got)
    await raw.xadd(c.pause_topic, {"data": '{"episode_id": "before"}'})
    assert await eventually(lambda: len(got) == 1)
    await (raw.flushall() if loss == "FLUSHALL" else raw.delete(c.pause_topic))
    assert await eventually(lambda: "was gone" in caplog.text)
    await raw.xadd(c.pause_topic, {"data": '{"episode_id": "after"}'})
    assert await eventually(lambda: len(got) == 2)
    await c.disconnect()
    await asyncio.wait_for(task, 5)
    assert got[1] == {"episode_id": "after"}
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


async def test_redis_down_is_one_error_line_and_pauses_are_heard_again(start_own_redis, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    own = start_own_redis()
    c = EpisodeManagerClient("node-1", redis_url=own.url, **topics())
    await c.connect()
    got = []
    task = await listening(c, got)
    assert await eventually(lambda: "Listening for pause messages" in caplog.text)
    own.stop()
    assert await eventually(lambda: "Error reading pause messages of node-1" in caplog.text)
    await asyncio.sleep(2.0)  # the outage: reads pause 0.5 s, doubling, with no line of their own
    again = start_own_redis(port=own.port)
    raw = aioredis.from_url(again.url)
    await raw.xadd(c.pause_topic, {"data": '{"episode_id": "back"}'})
    assert await eventually(lambda: got == [{"episode_id": "back"}], timeout=15)
    await c.disconnect()
    await asyncio.wait_for(task, 5)
    await raw.aclose()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Error reading pause messages of node-1: ")
    assert sum("again after" in m for m in caplog.messages) == 1


async def test_a_dead_listeners_pauses_are_taken_over_and_a_poison_one_given_up(redis_server, raw, caplog,
                                                                                 monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.2")
    caplog.set_level(logging.INFO, LOGGER)
    c = EpisodeManagerClient("node-2", redis_url=redis_server.url, **topics())
    await c.connect()
    await raw.xgroup_create(c.pause_topic, "g1", id="0", mkstream=True)
    await raw.xadd(c.pause_topic, {"data": '{"episode_id": "left"}'})
    poison = (await raw.xadd(c.pause_topic, {"data": '{"episode_id": "poison"}'})).decode()
    await raw.xreadgroup("g1", "node-1-consumer", {c.pause_topic: ">"}, count=2)
    for _ in range(4):
        await raw.xclaim(c.pause_topic, "g1", "node-1-consumer", 0, [poison])
    got = []
    task = await listening(c, got)
    assert await eventually(lambda: got == [{"episode_id": "left"}])
    assert await eventually(lambda: f"Entry {poison} of stream '{c.pause_topic}' given up after 5 deliveries"
                            in caplog.text)
    await eventually(lambda: nothing_pending(raw, c.pause_topic, "g1"))
    assert await nothing_pending(raw, c.pause_topic, "g1")
    await c.disconnect()
    await asyncio.wait_for(task, 5)
    assert got == [{"episode_id": "left"}]
