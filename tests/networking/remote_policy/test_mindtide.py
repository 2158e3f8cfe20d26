"""The policy server's construction, connection, consumer groups and stream primitives, on a real redis-server."""

from __future__ import annotations

import json

import pytest

from nuvra_core.networking.remote_policy import mindtide
from nuvra_core.networking.tidecore import EventBase, EventMessage

ARGS = ["policy_id", "redis_url", "compute_action_topic", "update_policy_topic", "output_topic", "consumer_group"]


@pytest.fixture
async def server(redis_server, streams):
    s = mindtide.RemotePolicyEventBase("p-1", redis_server.url, **streams)
    await s.connect()
    yield s
    await s.disconnect()


def test_defaults():
    s = mindtide.RemotePolicyEventBase("p-1")
    assert isinstance(s, EventBase) and s.get_policy_id() == "p-1"
    assert (s.input_topic, s.compute_action_topic, s.update_policy_topic, s.output_topic, s.consumer_group) == (
        "nuvra.compute_action", "nuvra.compute_action", "nuvra.update_policy", "nuvra.policy_output",
        "nuvra-policy-consumer-group")
    assert s.redis_url == "redis://localhost:6379" and s.consumer_name.startswith("consumer-")
    assert (s.model, s.model_path, s.input_name, s.output_name, s.redis_client) == (None,) * 5
    assert (s.compute_action_client, s.update_policy_client, s._is_running) == (None, None, False)
    assert s.model_lock.acquire(blocking=False)
    s.model_lock.release()


@pytest.mark.parametrize("name", ARGS)
@pytest.mark.parametrize("value", [None, 5, b"x"], ids=["None", "int", "bytes"])
def test_every_argument_must_be_text(name, value):
    kwargs = {"policy_id": "p"} | {name: value}
    with pytest.raises(TypeError, match=f"argument '{name}' must be str"):
        mindtide.RemotePolicyEventBase(**kwargs)


def test_policy_id_is_required():
    with pytest.raises(TypeError):
        mindtide.RemotePolicyEventBase()


async def test_connect_shares_one_client(redis_server, streams, policy_log):
    server = mindtide.RemotePolicyEventBase("p-1", redis_server.url, **streams)
    await server.connect()
    assert server.compute_action_client is server.redis_client is server.update_policy_client
    assert await server.redis_client.ping()
    assert "Connected to Redis for remote policy p-1" in policy_log("INFO")
    await server.disconnect()


async def test_groups_are_created_once(server, streams, redis, policy_log):
    await server.create_consumer_groups()
    assert policy_log("INFO")[-1:] == [
        f"Created consumer group for compute_action topic: {streams['compute_action_topic']}"]
    # The update stream has no group: each server reads every update itself.
    assert [g["name"].decode() for g in await redis.xinfo_groups(streams["compute_action_topic"])] == [
        streams["consumer_group"]]
    assert not await redis.exists(streams["update_policy_topic"])
    before = len(policy_log())
    await server.create_consumer_groups()
    assert len(policy_log()) == before


async def test_group_creation_before_connect_is_an_error(streams, policy_log):
    s = mindtide.RemotePolicyEventBase("p", **streams)
    with pytest.raises(AttributeError):
        await s.create_consumer_groups()
    [line] = policy_log("ERROR")
    assert line.startswith("Error creating consumer group for compute_action: ")


async def test_entries_become_messages_and_bad_ones_are_acknowledged(server, streams, redis, policy_log):
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    await server.create_consumer_groups()
    first = await redis.xadd(topic, {"data": json.dumps({"a": 1})})
    bad_array = await redis.xadd(topic, {"data": "[1, 2]"})
    bad_json = await redis.xadd(topic, {"data": "{nope"})
    last = await redis.xadd(topic, {"data": "{}", "timestamp": "12.5", "correlation_id": "", "unique_id": "u-1"})
    messages = await server.read_messages_from_topic(topic, group, 10, 100)
    assert messages == [
        EventMessage(message_id=first.decode(), timestamp=0.0, data={"a": 1}),
        EventMessage(message_id=last.decode(), timestamp=12.5, data={}, unique_id="u-1")]
    errors = policy_log("ERROR")
    assert [line.split(":")[0] for line in errors] == [
        f"Error parsing message {bad_array.decode()}", f"Error parsing message {bad_json.decode()}"]
    # Sound behaviour: what can never be parsed is acknowledged, not left pending for good.
    pending = await redis.xpending_range(topic, group, "-", "+", 10)
    assert [p["message_id"] for p in pending] == [first, last]


async def test_reads_that_find_nothing(server, streams, policy_log, redis):
    await server.create_consumer_groups()
    assert await server.read_messages_from_topic(streams["compute_action_topic"], streams["consumer_group"], 10, 50) == []
    assert policy_log("ERROR") == []
    # Sound behaviour: a group that is gone is made again, with a warning, and read on.
    assert await server.read_messages_from_topic(streams["compute_action_topic"], "no-such-group", 10, 50) == []
    assert policy_log("ERROR") == []
    [line] = [w for w in policy_log("WARNING") if "was gone" in w]
    assert line.startswith(f"Stream '{streams['compute_action_topic']}' or its group 'no-such-group' was gone")
    await redis.xadd(streams["compute_action_topic"], {"data": "{}"})
    [message] = await server.read_messages_from_topic(streams["compute_action_topic"], "no-such-group", 10, 50)
    assert message.data == {}


async def test_one_stream_serves_both_kinds(redis_server, streams, redis):
    streams["update_policy_topic"] = streams["compute_action_topic"]
    s = mindtide.RemotePolicyEventBase("p", redis_server.url, **streams)
    await s.connect()
    await s.create_consumer_groups()
    entry = (await redis.xadd(streams["compute_action_topic"], {"data": "{}"})).decode()
    [message] = await s.read_messages_from_topic(streams["compute_action_topic"], streams["consumer_group"], 10, 50)
    [update] = await s._read_update_messages(5, 50)
    assert message.message_id == update.message_id == entry
    await s.disconnect()


async def test_acknowledging(server, streams, redis, policy_log):
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    await server.create_consumer_groups()
    await redis.xadd(topic, {"data": "{}"})
    [message] = await server.read_messages_from_topic(topic, group, 10, 50)
    await server.acknowledge_message_from_topic(message.message_id, topic, group)
    await server.acknowledge_message_from_topic(message.message_id, topic, group)  # no longer pending: silent
    assert (await redis.xpending(topic, group))["pending"] == 0
    assert policy_log("ERROR") == []


async def test_pending_entries_are_read_again_own_first_then_a_stopped_consumers(server, streams, redis):
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    await server.create_consumer_groups()
    mine = (await redis.xadd(topic, {"data": '{"n": 1}'})).decode()
    await server.read_messages_from_topic(topic, group, 1, 50)
    theirs = (await redis.xadd(topic, {"data": '{"n": 2}'})).decode()
    fresh = (await redis.xadd(topic, {"data": '{"n": 3}'})).decode()
    await redis.xreadgroup(group, "stopped-consumer", {topic: ">"}, count=2)
    # The stopped consumer's second entry has been idle for a minute; the first has not.
    await redis.xclaim(topic, group, "stopped-consumer", 0, [theirs], idle=120000)
    own, done = await server._read_pending_from_topic(topic, group, 10)
    assert [m.message_id for m in own] == [mine] and not done
    await server.acknowledge_message_from_topic(mine, topic, group)
    claimed, _ = await server._read_pending_from_topic(topic, group, 10)
    assert [m.message_id for m in claimed] == [theirs]
    await server.acknowledge_message_from_topic(theirs, topic, group)
    rest, done = await server._read_pending_from_topic(topic, group, 10)
    assert rest == [] and done
    assert fresh not in {m.message_id for m in own + claimed}


@pytest.mark.parametrize("call", [
    lambda s: s.read_messages_from_topic("t", "g"),
    lambda s: s.acknowledge_message_from_topic("1-0", "t", "g"),
])
async def test_stream_primitives_need_a_connection(streams, call):
    with pytest.raises(RuntimeError, match="^Not connected to Redis$"):
        await call(mindtide.RemotePolicyEventBase("p", **streams))


@pytest.mark.parametrize("call, name", [
    (lambda s: s.read_messages_from_topic(b"t", "g"), "topic"),
    (lambda s: s.read_messages_from_topic("t", None), "consumer_group"),
    (lambda s: s.read_messages_from_topic("t", "g", "10"), "count"),
    (lambda s: s.acknowledge_message_from_topic(1, "t", "g"), "message_id"),
])
def test_stream_arguments_are_checked_at_the_call(call, name):
    with pytest.raises(TypeError, match=name):
        call(mindtide.RemotePolicyEventBase("p"))


async def test_counts_accept_any_number(server, streams, redis):
    await server.create_consumer_groups()
    for _ in range(3):
        await redis.xadd(streams["compute_action_topic"], {"data": "{}"})
    got = await server.read_messages_from_topic(streams["compute_action_topic"], streams["consumer_group"], 2.9, 50.5)
    assert len(got) == 2
