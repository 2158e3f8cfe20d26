"""The policy server's serving loop end to end: requests written to a real redis-server, replies read back."""

from __future__ import annotations

import asyncio
import json
import os
import time

import numpy as np
import pytest
import redis.asyncio as aioredis
from eventually import eventually
from onnx_models import echo_model, linear_model, shape_model, typed_model

from nuvra_core.networking.remote_policy import mindtide
from nuvra_core.networking.tidecore import EventMessage

NO_MODEL = "Failed to compute action - model not loaded or error occurred"


@pytest.fixture
def make_server(redis_server, streams):
    return lambda: mindtide.RemotePolicyEventBase("p-9", redis_server.url, **streams)


@pytest.fixture
async def running(make_server):
    """A started server; stopped (and awaited) after the test."""
    server = make_server()
    task = asyncio.create_task(server.start())
    while not server._is_running:
        await asyncio.sleep(0.01)
    yield server
    await server.stop()
    await asyncio.wait_for(task, 5)


async def replies(redis, streams, n, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        entries = await redis.xrange(streams["output_topic"])
        if len(entries) >= n or time.monotonic() > deadline:
            return [({k.decode(): v.decode() for k, v in fields.items()}) for _, fields in entries]
        await asyncio.sleep(0.02)


def data_of(entry):
    return json.loads(entry["data"])


async def pending(redis, stream, group):
    return (await redis.xpending(stream, group))["pending"]


async def test_requests_are_answered_end_to_end(running, redis, streams, tmp_path, policy_log, settled_pending):
    path = linear_model(tmp_path / "m.onnx", k=3, m=2)
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"inputs": {"sensors": [1, 2, 3]}}),
                                                       "correlation_id": "c-0"})
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": path}), "correlation_id": "c-1"})
    first = await replies(redis, streams, 2)
    assert data_of(first[0])["error"] == NO_MODEL
    assert list(data_of(first[0])) == ["error", "message_id", "timestamp", "reason"]
    assert data_of(first[0])["reason"] == "No model loaded, cannot compute action"
    assert first[0]["correlation_id"] == "c-0"
    update = data_of(first[1])
    assert list(update) == ["success", "model_path", "message_id", "timestamp", "message", "server"]
    assert update["success"] is True and update["server"] == running.consumer_name and update["message"] == f"Successfully updated policy model from {path}"
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [1, 2, 3]}), "unique_id": "u-7"})
    await redis.xadd(streams["compute_action_topic"],
                     {"data": json.dumps({"inputs": {"sensors": [1, 2, 3]}}), "correlation_id": "c-3"})
    both = (await replies(redis, streams, 4))[2:]
    a, b = data_of(both[0]), data_of(both[1])
    assert list(a) == ["action", "model_path", "timestamp", "message_id", "correlation_id", "unique_id"]
    assert a["action"] == b["action"] and len(a["action"]) == 2 and a["model_path"] == path
    assert (a["correlation_id"], a["unique_id"], b["correlation_id"], b["unique_id"]) == (None, "u-7", "c-3", None)
    assert "correlation_id" not in both[0] and "unique_id" not in both[0] and both[1]["correlation_id"] == "c-3"
    assert await settled_pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0


async def test_inputs_that_are_not_a_dictionary_get_the_type_error(running, redis, streams, policy_log):
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"inputs": [1, 2]})})
    [reply] = await replies(redis, streams, 1)
    assert "must be dict" in data_of(reply)["error"]
    assert any(line.startswith("Error processing compute_action message: ") for line in policy_log("ERROR"))


@pytest.mark.parametrize("stream", ["compute_action_topic", "update_policy_topic"])
@pytest.mark.parametrize("fields, reason", [
    ({"timestamp": "1.0"}, "the entry has no 'data' field"),
    ({"data": "{nope"}, "Expecting property name enclosed in double quotes"),
], ids=["no-data", "not-json"])
async def test_an_unreadable_request_is_answered_under_its_correlation_id(running, redis, streams, policy_log,
                                                                         settled_pending, stream, fields, reason):
    # Without a correlation id nobody can be told: acknowledged after its line, not answered.
    silent = (await redis.xadd(streams[stream], fields)).decode()
    entry = (await redis.xadd(streams[stream], {**fields, "correlation_id": "c-9"})).decode()
    [reply] = await replies(redis, streams, 1)
    assert reply["correlation_id"] == "c-9"
    answer = data_of(reply)
    assert answer["correlation_id"] == "c-9" and answer["message_id"] == entry and reason in answer["error"]
    if stream == "compute_action_topic":  # the update stream is read without a group
        assert await settled_pending(redis, streams[stream], streams["consumer_group"]) == 0
    errors = policy_log("ERROR")
    assert [line.split(":")[0] for line in errors] == [f"Error parsing message {silent}", f"Error parsing message {entry}"]
    assert len(await redis.xrange(streams["output_topic"])) == 1


async def test_pending_requests_are_read_back_one_at_a_time(make_server, redis, streams):
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    for n in range(3):
        await redis.xadd(topic, {"data": "{}", "correlation_id": f"c-{n}"})
    await redis.xreadgroup(group, server.consumer_name, {topic: ">"}, count=3)
    messages, done = await server._read_pending_from_topic(topic, group, 10)
    assert len(messages) == 1 and not done
    # Only the entry read back counts a delivery: a poison one never costs those beside it.
    delivered = [p["times_delivered"] for p in await redis.xpending_range(topic, group, "-", "+", 10)]
    assert delivered == [2, 1, 1]
    await server.disconnect()


@pytest.mark.parametrize("data", [{}, {"model_path": ""}, {"model_path": None}, {"model_path": 0}],
                         ids=["absent", "empty", "null", "zero"])
async def test_an_update_without_a_path_is_answered_and_acknowledged(running, redis, streams, policy_log,
                                                                     settled_pending, data):
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps(data)})
    [reply] = await replies(redis, streams, 1)
    # Sound behaviour: answered and acknowledged, not left waiting and pending for good.
    answer = data_of(reply)
    assert list(answer) == ["success", "model_path", "message_id", "timestamp", "message", "server", "reason"]
    assert (answer["success"], answer["model_path"], answer["message"], answer["reason"]) == (
        False, data.get("model_path"), "Update policy message missing model_path", "the request names no model_path")
    assert "Update policy message missing model_path" in policy_log("WARNING")


@pytest.mark.parametrize("data, expected", [
    ({"model_path": 42}, None),
    ({"model_path": "/no/such.onnx"}, "Failed to update policy model from /no/such.onnx"),
])
async def test_updates_that_fail(running, redis, streams, policy_log, settled_pending, data, expected):
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps(data)})
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({})})  # a marker after it
    got = [data_of(r) for r in await replies(redis, streams, 1 if expected is None else 2)]
    if expected is None:
        assert [g["message"] for g in got] == ["Update policy message missing model_path"]
        assert any(line.startswith("Error processing update_policy message ") and "must be str" in line
                   for line in policy_log("ERROR"))
    else:
        assert (got[0]["success"], got[0]["message"]) == (False, expected)


# With a model the requests are served from their entries' bytes.
@pytest.mark.parametrize("model", [None, echo_model], ids=["no model", "model"])
async def test_batches_take_ten_actions_and_five_updates(make_server, redis, streams, tmp_path, model):
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    if model is not None:
        assert await server.load_model(model(tmp_path / "m.onnx"))
    for i in range(12):
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [i]})})
    for _ in range(7):
        await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": "/missing.onnx"})})
    counts = []
    for handler in ("_process_compute_action_messages", "_process_compute_action_messages",
                    "_process_update_policy_messages", "_process_update_policy_messages"):
        await getattr(server, handler)()
        counts.append(len(await redis.xrange(streams["output_topic"])))
    assert counts == [10, 12, 17, 19]
    ids = [data_of({"data": f[b"data"].decode()})["message_id"] for _, f in await redis.xrange(streams["output_topic"])]
    written = [i.decode() for i, _ in await redis.xrange(streams["compute_action_topic"])]
    assert ids[:12] == written  # replies follow the requests' order
    assert ids[12:] == [i.decode() for i, _ in await redis.xrange(streams["update_policy_topic"])]
    await server.disconnect()


@pytest.mark.parametrize("n", [1, 3])  # one reply on its own, several in one round trip
async def test_a_reply_that_cannot_be_published_is_served_again(make_server, redis, streams, tmp_path, policy_log,
                                                                caplog, n):
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(shape_model(tmp_path / "s.onnx"))
    await redis.set(streams["output_topic"], "not a stream")  # XADD now fails
    entries = [(await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [1, 2]}),
                                                                   "correlation_id": f"c-{i}"})).decode()
               for i in range(n)]
    await server._process_compute_action_messages()
    assert "Error publishing message: WRONGTYPE" in caplog.text
    errors = policy_log("ERROR")
    assert len(errors) == n and all(line.startswith(f"Error processing compute_action message {entry}: WRONGTYPE")
                                    for line, entry in zip(errors, entries))
    # Sound behaviour: the requests were not answered, so they stay pending instead of being lost.
    assert await pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == n
    await redis.delete(streams["output_topic"])
    # Pending requests are read back one at a time: a pass serves one, in order.
    for _ in range(n):
        await server._process_compute_action_messages()
    got = await replies(redis, streams, n)
    assert [r["correlation_id"] for r in got] == [f"c-{i}" for i in range(n)]
    assert all(data_of(r)["action"] == [1, 2] for r in got)
    assert await pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0
    await server.disconnect()


async def test_start_serves_what_a_stopped_server_left_pending(make_server, redis, streams):
    stopped = make_server()
    await stopped.connect()
    await stopped.create_consumer_groups()
    await redis.xadd(streams["compute_action_topic"], {"data": "{}", "correlation_id": "left-1"})
    [message] = await stopped.read_messages_from_topic(streams["compute_action_topic"], streams["consumer_group"], 10, 50)
    await stopped.disconnect()
    await redis.xclaim(streams["compute_action_topic"], streams["consumer_group"], stopped.consumer_name, 0,
                       [message.message_id], idle=120000)
    server = make_server()
    task = asyncio.create_task(server.start())
    got = await replies(redis, streams, 1)
    await server.stop()
    await asyncio.wait_for(task, 5)
    assert [r["correlation_id"] for r in got] == ["left-1"]


async def test_stop_ends_the_loop_and_closes_the_connection(make_server, redis, streams, policy_log):
    server = make_server()
    task = asyncio.create_task(server.start())
    # Serving once the earlier updates are applied and the cleanup thread runs.
    while server._cleanup_thread is None:
        await asyncio.sleep(0.01)
    thread = server._cleanup_thread
    started = time.monotonic()
    await server.stop()
    await asyncio.wait_for(task, 5)
    assert time.monotonic() - started < 2.0
    assert not thread.is_alive() and server._is_running is False
    assert "Started remote policy event processing for p-9" in policy_log("INFO")
    assert server.redis_client.connection_pool._in_use_connections == set()


async def test_a_cancelled_start_leaves_nothing_running(make_server):
    server = make_server()
    task = asyncio.create_task(server.start())
    # Serving once the earlier updates are applied and the cleanup thread runs.
    while server._cleanup_thread is None:
        await asyncio.sleep(0.01)
    thread = server._cleanup_thread
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # Sound behaviour: the flag is cleared, so the cleanup thread ends too.
    assert server._is_running is False
    thread.join(3)
    assert not thread.is_alive()


async def test_a_failed_start_up_closes_its_connection(make_server, redis, streams, policy_log):
    await redis.set(streams["compute_action_topic"], "not a stream")
    before = len(await redis.client_list())
    server = make_server()
    with pytest.raises(Exception, match="WRONGTYPE"):
        await server.start()
    assert server._is_running is False
    assert policy_log("ERROR")[0].startswith("Error creating consumer group for compute_action: ")
    assert len(await redis.client_list()) == before


async def test_process_message_builds_the_replies(make_server, tmp_path):
    from nuvra_core.networking.tidecore import EventMessage

    server = make_server()
    message = EventMessage(message_id="1-0", timestamp=0.0, data={"sensors": [1.0]}, correlation_id="c", unique_id="u")
    reply = await server.process_message(message)
    assert (reply["error"], reply["message_id"]) == (NO_MODEL, "1-0")
    assert await server.load_model(shape_model(tmp_path / "s.onnx"))
    reply = await server.process_message(message)
    assert (reply["action"], reply["correlation_id"], reply["unique_id"]) == ([1, 1], "c", "u")


async def test_a_busy_pass_does_not_wait_on_the_update_stream(redis_server, streams, redis):
    waits = []

    class Recording(mindtide.RemotePolicyEventBase):
        async def read_messages_from_topic(self, topic, consumer_group, count=10, block=1000):
            waits.append((topic, block))
            return await super().read_messages_from_topic(topic, consumer_group, count, block)

        async def _read_update_messages(self, count=5, block=100):
            waits.append((self.update_policy_topic, block))
            return await super()._read_update_messages(count, block)

    server = Recording("p", redis_server.url, **streams)
    await server.connect()
    await server.create_consumer_groups()
    server._pending_recovery.clear()
    await server._process_compute_action_messages()
    await server._process_update_policy_messages()
    await redis.xadd(streams["compute_action_topic"], {"data": "{}"})
    server._served = 0
    await server._process_compute_action_messages()
    await server._process_update_policy_messages()
    c, u = streams["compute_action_topic"], streams["update_policy_topic"]
    # Idle: both reads wait up to 100 ms. With requests served: the update stream is only looked at.
    assert waits == [(c, 100), (u, 100), (c, 100), (u, None)]
    await server.disconnect()


# After a full batch the server asks for the next one without waiting; when that came back empty,
# the pass waited 100 ms on the update stream, and a request written meanwhile waited with it (10
# clients in flight got 69 requests/s instead of 600).
async def test_a_pass_that_did_not_wait_for_requests_does_not_wait_on_the_update_stream(redis_server, streams,
                                                                                           redis, tmp_path):
    waits = []

    class Recording(mindtide.RemotePolicyEventBase):
        async def _read_update_messages(self, count=5, block=100):
            waits.append(block)
            return await super()._read_update_messages(count, block)

    server = Recording("p", redis_server.url, **streams)
    await server.connect()
    assert await server.load_model(linear_model(tmp_path / "linear.onnx"))
    await server.disconnect()
    task = asyncio.create_task(server.start())
    await eventually(lambda: len(waits) > 1)
    async with redis.pipeline(transaction=True) as batch:  # ten at once: a full batch
        for i in range(10):
            batch.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [1, 2, 3]})})
        waits.clear()
        await batch.execute()
    assert len(await replies(redis, streams, 10)) == 10
    await eventually(lambda: 100 in waits)
    await server.stop()
    await asyncio.wait_for(task, 5)
    # The pass that served the ten, then the one whose batch asked for ahead came back empty; only
    # then, after a read of the action stream that waited, does the update stream's.
    assert waits[:3] == [None, None, 100]


async def test_reads_back_off_while_redis_is_down_and_resume(start_own_redis, streams, policy_log):
    own = start_own_redis()
    server = mindtide.RemotePolicyEventBase("p", own.url, **streams)
    task = asyncio.create_task(server.start())
    while not server._is_running:
        await asyncio.sleep(0.01)
    own.stop()
    # Sound behaviour: the reads pause 0.5 s, then 1 s, ... with one error line for the outage.
    await asyncio.sleep(2.0)
    again = start_own_redis(port=own.port)
    client = aioredis.from_url(again.url)
    # The restarted Redis kept nothing: the server makes its groups again and serves this.
    await client.xadd(streams["compute_action_topic"], {"data": "{}", "correlation_id": "after"})
    [reply] = await replies(client, streams, 1, timeout=15)
    assert reply["correlation_id"] == "after"
    await server.stop()
    await asyncio.wait_for(task, 10)
    await client.aclose()
    [failed] = policy_log("ERROR")
    assert failed.startswith("Error reading messages of remote policy p: ")
    assert sum("again after" in line for line in policy_log("INFO")) == 1


@pytest.mark.parametrize("loss", ["FLUSHALL", "deleted streams"])
async def test_a_redis_that_lost_its_data_is_served_again(running, redis, streams, policy_log, loss):
    await redis.xadd(streams["compute_action_topic"], {"data": "{}", "correlation_id": "before"})
    await redis.xadd(streams["update_policy_topic"], {"data": "{}", "correlation_id": "update-before"})
    await replies(redis, streams, 2)
    if loss == "FLUSHALL":
        await redis.flushall()
    else:
        await redis.delete(streams["compute_action_topic"], streams["update_policy_topic"])
    # The request stream's group is made again; the update stream, read without one, from its start.
    assert await eventually(lambda: sum("was gone" in line for line in policy_log("WARNING")) == 1)
    assert await eventually(lambda: any("reading it from its start" in line for line in policy_log("WARNING")))
    await redis.xadd(streams["compute_action_topic"], {"data": "{}", "correlation_id": "after"})
    await redis.xadd(streams["update_policy_topic"], {"data": "{}", "correlation_id": "update"})
    got = await replies(redis, streams, 4 if loss == "deleted streams" else 2)
    assert sorted(r["correlation_id"] for r in got[-2:]) == ["after", "update"]
    assert policy_log("ERROR") == []


async def test_a_running_server_takes_over_a_dead_ones_requests_and_gives_up_poison(
        make_server, redis, streams, policy_log, monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.3")
    topic, group = streams["compute_action_topic"], streams["consumer_group"]
    # A second server of the group read three requests and died; one had been handed out five times.
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    for n in range(3):
        await redis.xadd(topic, {"data": "{}", "correlation_id": f"left-{n}"})
    taken = await redis.xreadgroup(group, "dead", {topic: ">"}, count=3)
    ids = [entry_id for entry_id, _ in taken[0][1]]
    for _ in range(4):
        await redis.xclaim(topic, group, "dead", 0, [ids[2]])
    server = make_server()
    task = asyncio.create_task(server.start())
    got = await replies(redis, streams, 2)
    assert sorted(r["correlation_id"] for r in got) == ["left-0", "left-1"]
    assert await eventually(lambda: any(f"Entry {ids[2].decode()} of stream '{topic}' given up after 5 deliveries"
                                        in line for line in policy_log("ERROR")))

    async def none_pending():
        return await pending(redis, topic, group) == 0

    assert await eventually(none_pending)
    await server.stop()
    await asyncio.wait_for(task, 5)
    assert len(await redis.xrange(streams["output_topic"])) == 2


# Request bodies as clients write them, and whether the server answers them from the entry's
# bytes (plain numbers) or hands them to process_message; the reply must be the one
# process_message gives either way.
# float32 values of every magnitude, and about where repr changes between plain and exponent form.
SPREAD = (np.random.default_rng(7).standard_normal(300) * np.logspace(-45, 38, 300)).astype(np.float32).tolist()
EDGES = [1e-4, 9.9999e-5, 1.5e-4, 1e16, 9.99999e15, 1e15, 123456789.0, 0.5, -3.0, 2 ** 24 + 2.0]
REQUESTS = [
    ("every magnitude", json.dumps({"sensors": SPREAD + EDGES}).encode(), True),
    ("rows", b'{"inputs": {"sensors": [[1.5, -2, 3e-3], [4, 5, 6]]}}', True),
    ("one row", b'{"sensors": [0.1, 0.30000000000000004, 16777217, -0, -0.0, 1E2, 2.5e-45]}', True),
    ("number", b'{"inputs": {"sensors": 7}}', True),
    ("true", b'{"inputs": {"sensors": true}}', True),
    ("empty", b'{"inputs": {"sensors": []}}', True),
    ("empty rows", b'{"sensors": [[], []]}', True),
    ("three axes", b'{"sensors": [[[1], [2]], [[3], [4]]]}', True),
    ("tokens", b'{"sensors": [NaN, Infinity, -Infinity, false]}', True),
    ("last key counts", b'{"inputs": {"sensors": [9]}, "inputs": {"sensors": [1, 2], "sensors": [3, 4]}}', True),
    ("other members", b'{"note": "x\\n\\u00e9 \\"q\\" \xc3\xa9", "meta": [null, {"b": []}, 1e5],'
                      b' "inputs": {"tag": "sensors", "sensors": [1]}}', True),
    ("ragged rows", b'{"sensors": [[1, 2], [3]]}', False),
    ("ragged depth", b'{"sensors": [[1, 2], [3, [4]]]}', False),
    ("empty and full rows", b'{"sensors": [[], [1]]}', False),
    ("numeric text", b'{"sensors": ["1.5", "2"]}', False),
    ("null", b'{"sensors": [1, null]}', False),
    ("beyond int64", b'{"sensors": [100000000000000000000000000000]}', False),
    ("too deep", b'{"sensors": ' + b"[" * 70 + b"1" + b"]" * 70 + b"}", False),
    ("no sensors", b'{"inputs": {"obs": [1]}}', False),
    ("inputs not a dictionary", b'{"inputs": [1, 2]}', False),
    ("escaped key", b'{"sen\\u0073ors": [1, 2]}', False),
    ("not an object", b"[1, 2]", False),
    ("trailing comma", b'{"sensors": [1, 2,]}', False),
    ("leading zero", b'{"sensors": [01]}', False),
    ("not UTF-8", b'{"note": "\xff", "sensors": [1]}', False),
]


@pytest.mark.parametrize("body, native", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
async def test_requests_from_the_entries_bytes_get_the_general_reply(make_server, redis, streams, tmp_path,
                                                                      policy_log, body, native):
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    entry = (await redis.xadd(streams["compute_action_topic"],
                              {"data": body, "correlation_id": "c-1", "unique_id": "u-1"})).decode()
    await server._process_compute_action_messages()
    got = await redis.xrange(streams["output_topic"])
    assert any(line == "Answered 1 action request(s) from their entries' bytes" for line in policy_log("DEBUG")) == native
    try:
        data = json.loads(body)
    except ValueError:
        data = None
    if not isinstance(data, dict):
        # Unreadable, yet its caller is told, under its correlation id, as other failed requests are.
        [(_, fields)] = got
        reason = policy_log("ERROR")[0]
        assert reason.startswith(f"Error parsing message {entry}: ") and len(policy_log("ERROR")) == 1
        reply = json.loads(fields[b"data"])
        assert fields[b"correlation_id"] == b"c-1" and reply["correlation_id"] == "c-1"
        assert (reply["message_id"], reply["error"]) == (entry, reason.split(": ", 1)[1])
    else:
        [(_, fields)] = got
        reply = fields[b"data"].decode()
        expected = await server.process_message(
            EventMessage(message_id=entry, timestamp=0.0, data=data, correlation_id="c-1", unique_id="u-1"))
        expected["timestamp"] = json.loads(reply)["timestamp"]
        assert reply == json.dumps(expected)
        assert fields[b"correlation_id"] == b"c-1" and b"unique_id" not in fields
    assert await pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0
    await server.disconnect()


class FixedOutput:
    """A model whose run gives the same output whatever it is fed."""

    def __init__(self, output):
        self.output = output

    def run(self, wanted, feed):
        return [self.output]


def unaligned_float32(values):
    raw = b"\0" + np.array(values, np.float32).tobytes()
    return np.frombuffer(raw, np.float32, offset=1).reshape(1, -1)


# Outputs whose memory is not plain native float32: each is read as NumPy reads it.
ODD_OUTPUTS = {
    "big-endian": lambda: np.array([[0.5, -1.25, 3.0]], ">f4"),
    "unaligned": lambda: unaligned_float32([0.5, -1.25, 3.0]),
    "strided": lambda: np.array([[0.5, 9.0, -1.25, 9.0, 3.0, 9.0]], np.float32)[:, ::2],
}


@pytest.mark.parametrize("make", ODD_OUTPUTS.values(), ids=ODD_OUTPUTS.keys())
async def test_a_model_output_in_another_layout_is_read_as_numpy_reads_it(make_server, redis, streams, tmp_path, make):
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    server.model = FixedOutput(make())
    assert (await server.compute_action({"sensors": [1.0]}))["action"] == [0.5, -1.25, 3.0]
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [1.0]}), "correlation_id": "c-1"})
    await server._process_compute_action_messages()  # the reply made from the entry's bytes
    [(_, fields)] = await redis.xrange(streams["output_topic"])
    assert json.loads(fields[b"data"])["action"] == [0.5, -1.25, 3.0]
    await server.disconnect()


async def test_stopping_leaves_no_request_it_read_unanswered(make_server, redis, streams, tmp_path):
    # 35 requests waiting: full batches, so the loop reads the next one while computing.
    server = make_server()
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    await server.disconnect()
    for i in range(35):
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [[i] * 4] * 8}),
                                                           "correlation_id": f"c-{i}"})
    task = asyncio.create_task(server.start())
    # Stopped while the next batch is being read. The server's own connection has it out only
    # between two passes, for as long as the update stream's read takes: look at every turn of
    # the loop, not on a timer that can miss it.
    assert await eventually(lambda: server._read_ahead is not None, timeout=10, interval=0), "no batch read ahead"
    await server.stop()
    await asyncio.wait_for(task, 5)
    got = await redis.xrange(streams["output_topic"])
    info = await redis.xinfo_groups(streams["compute_action_topic"])
    delivered = (await redis.xinfo_stream(streams["compute_action_topic"]))["length"] - info[0]["lag"]
    # Everything read (read ahead included) was answered in order, and nothing is left pending.
    assert len(got) == delivered >= 20
    assert [f[b"correlation_id"].decode() for _, f in got] == [f"c-{i}" for i in range(len(got))]
    assert await pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0


@pytest.mark.parametrize("hook", ["compute_action", "process_message", "read_messages_from_topic", "publish_message"])
async def test_a_replaced_hook_sees_every_request(redis_server, streams, redis, tmp_path, hook):
    calls = []

    class Hooked(mindtide.RemotePolicyEventBase):
        pass

    async def recorded(self, *args, **kwargs):
        calls.append(hook)
        return await getattr(mindtide.RemotePolicyEventBase, hook)(self, *args, **kwargs)

    setattr(Hooked, hook, recorded)
    server = Hooked("p", redis_server.url, **streams)
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(echo_model(tmp_path / "echo.onnx"))
    for i in range(3):
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [i]})})
    await server._process_compute_action_messages()
    assert [data_of(r)["action"] for r in await replies(redis, streams, 3)] == [[0.0], [1.0], [2.0]]
    assert calls == [hook] * (1 if hook == "read_messages_from_topic" else 3)
    await server.disconnect()


class Refusing(mindtide.RemotePolicyEventBase):
    """Has Redis refuse writes (out of memory) as it handles a request, so that its reply is refused."""

    async def process_message(self, message):
        self.refuse()
        return await super().process_message(message)


async def test_a_redis_out_of_memory_for_5s_is_ridden_out_and_the_request_answered_once(start_own_redis, streams,
                                                                                        policy_log):
    own = start_own_redis()
    admin = aioredis.from_url(own.url)
    sync = __import__("redis").Redis.from_url(own.url)

    def refuse():
        sync.config_set("maxmemory-policy", "noeviction")
        sync.config_set("maxmemory", 1)

    server = Refusing("p-9", own.url, **streams)
    server.refuse = refuse
    task = asyncio.create_task(server.start())
    while not server._is_running:
        await asyncio.sleep(0.01)
    await admin.xadd(streams["compute_action_topic"], {"data": "{}", "correlation_id": "c-1"})
    await asyncio.sleep(5.0)
    assert await admin.xlen(streams["output_topic"]) == 0
    server.refuse = lambda: None
    await admin.config_set("maxmemory", 0)
    [reply] = await replies(admin, streams, 1)
    assert reply["correlation_id"] == "c-1" and data_of(reply)["error"] == NO_MODEL
    assert await eventually(lambda: _none_pending(admin, streams))
    await server.stop()
    await asyncio.wait_for(task, 5)
    assert await admin.xlen(streams["output_topic"]) == 1
    errors = policy_log("ERROR")
    assert not any("given up" in line for line in errors)
    assert len(errors) == 1 and errors[0].startswith("Error writing replies of remote policy p-9: ")
    assert sum(" again after " in line for line in policy_log("INFO")) == 1
    await admin.aclose()


async def _none_pending(redis, streams):
    return await pending(redis, streams["compute_action_topic"], streams["consumer_group"]) == 0


@pytest.fixture
async def replicas(make_server):
    """Two started servers on the same streams and group, as a group that takes over a dead one's
    requests runs them; stopped after the test."""
    servers = [make_server(), make_server()]
    tasks = [asyncio.create_task(s.start()) for s in servers]
    while not all(s._is_running for s in servers):
        await asyncio.sleep(0.01)
    yield servers
    for s in servers:
        await s.stop()
    await asyncio.wait_for(asyncio.gather(*tasks), 10)


async def update_everywhere(redis, streams, path, correlation, count):
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": path}),
                                                      "correlation_id": correlation})

    async def answered():
        got = [data_of(r) for r in await replies(redis, streams, 0) if r.get("correlation_id") == correlation]
        return got if len(got) == count else None

    return await eventually(answered)


async def test_every_replica_applies_an_update(replicas, redis, streams, tmp_path):
    a = typed_model(tmp_path / "a.onnx", bias=1.0)
    b = typed_model(tmp_path / "b.onnx", bias=2.0)
    for path, tag in ((a, "u-a"), (b, "u-b")):
        answers = await update_everywhere(redis, streams, path, tag, 2)
        # Each server answers for itself, naming itself.
        assert sorted(x["server"] for x in answers) == sorted(s.consumer_name for s in replicas)
        assert all(x["success"] for x in answers)
    before = len(await redis.xrange(streams["output_topic"]))
    for i in range(200):
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": [0, 0, 0]}),
                                                           "correlation_id": f"c-{i}"})
    got = [data_of(r) for r in (await replies(redis, streams, before + 200))[before:]]
    per_model = {path: sum(g["model_path"] == path for g in got) for path in (a, b)}
    print(f"answers per model after the update, two replicas: {per_model}")
    assert per_model == {a: 0, b: 200} and all(g["action"] == [2.0, 2.0, 2.0] for g in got)


async def test_a_status_read_shows_every_replica_on_the_update(replicas, redis_server, redis, streams, tmp_path):
    from nuvra_core.networking.remote_policy.callersetup import ClientConfig
    from nuvra_core.networking.remote_policy.client import RemotePolicyClient

    cfg = ClientConfig(remote_url=redis_server.url, timeout=10.0,
                       **{k: v for k, v in streams.items() if k != "consumer_group"})
    client = RemotePolicyClient(policy_id="p-9", config=cfg)
    await client.make(redis_server.url)
    path = typed_model(tmp_path / "a.onnx")
    reply = await client.update_policy(path)
    assert reply["success"] is True

    async def everywhere():
        servers = (await client.get_policy_info())["servers"]
        return len(servers) == 2 and all(s["update_id"] == reply["message_id"] and s["success"] for s in servers)

    assert await eventually(everywhere)
    info = await client.get_policy_info()
    assert sorted(s["server"] for s in info["servers"]) == sorted(r.consumer_name for r in replicas)
    assert all(s["model_path"] == path for s in info["servers"])
    await replicas[0].stop()

    async def one_left():
        return [s["server"] for s in (await client.get_policy_info())["servers"]] == [replicas[1].consumer_name]

    assert await eventually(one_left)  # a server that ends takes its line out
    await client.close()


async def test_a_failed_update_on_one_replica_is_its_own_answer(replicas, redis, streams, tmp_path):
    path = typed_model(tmp_path / "a.onnx")
    answers = await update_everywhere(redis, streams, path, "u-1", 2)
    assert all(x["success"] for x in answers)
    os.unlink(path)  # the second update of the same path fails everywhere, each server saying so
    answers = await update_everywhere(redis, streams, path, "u-2", 2)
    assert all(not x["success"] and x["reason"] == f"Model path does not exist: {path}" for x in answers)
    assert all(s.model_path == path for s in replicas)


async def test_a_server_that_starts_serves_the_groups_newest_update(make_server, redis, streams, tmp_path):
    old, new = typed_model(tmp_path / "old.onnx"), typed_model(tmp_path / "new.onnx")
    for path in (old, new):
        await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": path})})
    server = make_server()
    task = asyncio.create_task(server.start())
    got = await replies(redis, streams, 1)
    assert [data_of(r)["model_path"] for r in got] == [new] and server.model_path == new
    await server.stop()
    await asyncio.wait_for(task, 5)


def folder(tmp_path):
    (tmp_path / "folder.onnx").mkdir()
    return str(tmp_path / "folder.onnx")


@pytest.mark.parametrize("make, reason", [
    (lambda p: (p / "x.onnx").write_bytes(b"not a model") and str(p / "x.onnx"), "INVALID_PROTOBUF"),
    (lambda p: (p / "e.onnx").write_bytes(b"") or str(p / "e.onnx"), "ONNXRuntimeError"),
    (lambda p: str(p / "missing.onnx"), "Model path does not exist: "),
    (folder, "ONNXRuntimeError"),
    (lambda p: "http://127.0.0.1:9/m.onnx?sig=S3cret", "Connection refused"),
    ("404", "404 Client Error: Not Found for url: http://127.0.0.1:"),
], ids=["not onnx", "empty", "missing", "folder", "http refused", "http 404"])
async def test_a_failed_update_says_why(running, redis, streams, tmp_path, make, reason):
    from http_routes import RouteServer

    http = RouteServer()
    path = make(tmp_path) if callable(make) else http.base + "/missing.onnx?sig=S3cret"
    await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": path})})
    [answer] = [data_of(r) for r in await replies(redis, streams, 1)]
    assert answer["message"] == f"Failed to update policy model from {path}"
    assert reason in answer["reason"] and "S3cret" not in answer["reason"]
    http.close()


@pytest.mark.parametrize("data, reason", [
    ({"inputs": {"obs": [1.0, 2.0]}}, "float() argument must be a string or a real number, not 'dict'"),
    ({"sensors": [1.0, 2.0]}, "Expected: 3"),
], ids=["a dict observation", "a wrong width"])
async def test_a_failed_request_says_why(running, redis, streams, tmp_path, data, reason):
    assert await running.load_model(linear_model(tmp_path / "m.onnx"))
    await redis.xadd(streams["compute_action_topic"], {"data": json.dumps(data), "correlation_id": "c"})
    [answer] = [data_of(r) for r in await replies(redis, streams, 1)]
    assert answer["error"] == NO_MODEL and reason in answer["reason"]


@pytest.mark.parametrize("elem, sensors", [("DOUBLE", [[0.1, 0.2, 0.3]] * 12), ("INT64", [[2 ** 40, 1, 2]] * 12)])
async def test_a_model_of_another_element_type_is_served_through_the_loop(running, redis, streams, tmp_path, elem,
                                                                         sensors):
    from onnx import TensorProto

    assert await running.load_model(typed_model(tmp_path / "t.onnx", getattr(TensorProto, elem)))
    for i in range(12):  # more than a batch
        await redis.xadd(streams["compute_action_topic"], {"data": json.dumps({"sensors": sensors[i]}),
                                                           "correlation_id": f"c-{i}"})
    got = [data_of(r) for r in await replies(redis, streams, 12)]
    assert [g["action"] for g in got] == [[float(v) for v in row] for row in sensors]


async def test_the_status_line_of_a_killed_server_is_dropped_after_an_hour(make_server, redis, streams):
    key = streams["update_policy_topic"] + ":servers"
    await redis.hset(key, "killed", json.dumps({"seen": time.time() - 7200.0}))
    await redis.hset(key, "recent", json.dumps({"seen": time.time() - 60.0}))
    server = make_server()
    task = asyncio.create_task(server.start())

    async def written():
        return sorted(await redis.hkeys(key)) == sorted([b"recent", server.consumer_name.encode()])

    assert await eventually(written)
    await server.stop()
    await asyncio.wait_for(task, 5)
    assert await redis.hkeys(key) == [b"recent"]


# The replies went out with a plain XADD and were never trimmed (120,001 entries after 120,000
# requests, while the action stream stayed short under trim_topics); the update stream likewise.
async def test_many_requests_leave_the_reply_and_update_streams_short(running, redis_server, redis, streams, tmp_path,
                                                                      monkeypatch):
    from nuvra_core.networking.remote_policy.callersetup import ClientConfig
    from nuvra_core.networking.remote_policy.client import RemotePolicyClient

    monkeypatch.setattr(mindtide, "_REPLIES_KEPT", 300)
    monkeypatch.setattr(mindtide, "_UPDATES_KEPT", 20)
    client = RemotePolicyClient(policy_id="p-9", config=ClientConfig(
        remote_url=redis_server.url, **{k: v for k, v in streams.items() if k != "consumer_group"}))
    await client.make(redis_server.url)
    try:
        for i in range(250):  # more than two nodes of the stream: each answered by the server alone
            await redis.xadd(streams["update_policy_topic"], {"data": json.dumps({"model_path": f"/no/m{i}.onnx"})})
        assert (await client.update_policy(linear_model(tmp_path / "linear.onnx")))["success"]
        answers = []
        for _ in range(30):  # 3,000 requests, 100 in flight at a time
            answers += await asyncio.gather(*(client.compute_action({"sensors": [1, 2, 3]}) for _ in range(100)))
    finally:
        await client.close()
    assert len(answers) == 3000 and all("action" in a for a in answers)

    async def lengths():
        return await redis.xlen(streams["output_topic"]), await redis.xlen(streams["update_policy_topic"])

    # Trimmed with the server's status, every 5 s; approximately: whole nodes of 100 entries go.
    async def short():
        replies, updates = await lengths()
        return replies <= 300 + 100 and updates <= 20 + 100

    assert await eventually(short, timeout=15.0), await lengths()
    assert (await redis.xlen(streams["output_topic"])) >= 300  # the newest replies stay
