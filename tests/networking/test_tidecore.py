"""EventBase against a real redis-server: envelope, reads, the main loop and delivery rules."""

from __future__ import annotations

import asyncio
import enum
import json
import logging
import math
import multiprocessing
import os
import re
import signal
import socket
import threading
import time
import uuid

from eventually import eventually, wait_until
from loop_ticks import LoopTicks
import numpy as np
import pytest
import redis.asyncio as aioredis
import redis.exceptions as redis_errors

from nuvra_core.networking import tidecore
from nuvra_core.networking.notewriter import JsonEncoder
from nuvra_core.networking.tidecore import EventBase, EventMessage, ProcessorInstance

LOGGER = "nuvra_core.networking.tidecore"


class Echo(EventBase):
    """Answers {"echo": data}; raises for payloads holding "fail"; answers None for "silent"."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.seen = []

    async def process_message(self, message):
        self.seen.append(message)
        if "fail" in message.data:
            raise ValueError("handler failed")
        if "silent" in message.data:
            return None
        return message.data.get("reply", {"echo": message.data})


def names():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"in-{n}", output_topic=f"out-{n}", consumer_group=f"g-{n}")


async def run_until(processor, condition, timeout=30.0):
    task = asyncio.create_task(processor.start())
    deadline = time.monotonic() + timeout
    while not await condition() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await processor.stop()
    await asyncio.wait_for(task, 10)


class Colour(enum.IntEnum):
    RED = 1


PAYLOADS = {
    "order-and-nan": {"b": 1, "a": [float("nan"), float("inf"), -float("inf")], "c": None},
    "unicode": {"naïve": "é😀\n\t\"\\", "ctrl": "\x01\x7f"},
    "numbers": {"big": 10**30, "neg": -5, "f": 0.1, "e": 1e-7, "huge": 1e22, "z": -0.0, "enum": Colour.RED},
    "containers": {"t": (1, 2), "nested": {"x": [{"y": []}]}, "empty": {}},
    "keys": {1: "int", 2.5: "float", True: "bool", None: "none"},
    "numpy": {"i": np.int64(3), "f": np.float32(1.5), "arr": np.arange(3), "b": np.bool_(True)},
    "unknown-type": {"obj": uuid.UUID(int=1), "set": {1}},
}


@pytest.mark.parametrize("data", PAYLOADS.values(), ids=PAYLOADS.keys())
async def test_published_data_is_exactly_json_dumps_with_the_encoder(redis_server, client, data):
    p = Echo(redis_url=redis_server.url, **names())
    await p.connect()
    entry_id = await p.publish_message(data, correlation_id="c-1", unique_id="u-1")
    [(got_id, fields)] = await client.xrange(p.output_topic)
    assert got_id.decode() == entry_id
    assert list(fields) == [b"data", b"timestamp", b"correlation_id", b"unique_id"]
    assert fields[b"data"] == json.dumps(data, cls=JsonEncoder).encode()
    assert float(fields[b"timestamp"]) == pytest.approx(time.time(), abs=5)
    await p.disconnect()


@pytest.mark.parametrize(
    "data, error, text",
    [
        ({(1, 2): "x"}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        ("circular", ValueError, "Circular reference detected"),
    ],
)
async def test_publish_refuses_what_json_dumps_refuses(redis_server, client, caplog, data, error, text):
    if data == "circular":
        data = {"a": []}
        data["a"].append(data)
    p = Echo(redis_url=redis_server.url, **names())
    await p.connect()
    with pytest.raises(error, match=text), caplog.at_level(logging.ERROR, LOGGER):
        await p.publish_message(data)
    assert f"Error publishing message: {text}" in caplog.messages
    assert await client.xlen(p.output_topic) == 0
    await p.disconnect()


async def test_empty_ids_and_empty_payload_write_only_data_and_timestamp(redis_server, client):
    p = Echo(redis_url=redis_server.url, **names())
    await p.connect()
    await p.publish_message({}, correlation_id="", unique_id="")
    [(_, fields)] = await client.xrange(p.output_topic)
    assert list(fields) == [b"data", b"timestamp"] and fields[b"data"] == b"{}"
    await p.disconnect()


ENTRIES = {
    "full": ({"data": '{"k": NaN}', "timestamp": "12.5", "correlation_id": "c", "unique_id": "u"},
             (12.5, "c", "u")),
    "only-data": ({"data": "{}"}, (0.0, None, None)),
    "empty-ids": ({"data": "{}", "correlation_id": "", "unique_id": ""}, (0.0, None, None)),
    "longest-id": ({"data": "{}", "correlation_id": "c" * 1024}, (0.0, "c" * 1024, None)),
}
BAD_ENTRIES = {
    "no-data": {"timestamp": "3"},
    "id-too-long": {"data": "{}", "correlation_id": "c" * 1025},
    "array": {"data": "[1, 2]"},
    "not-json": {"data": "{oops"},
    "not-utf8": {"data": b"\xff\xfe"},
    "bad-timestamp": {"data": "{}", "timestamp": "soon"},
}


async def test_read_parses_entries_and_acknowledges_those_it_never_can(redis_server, client, caplog):
    p = Echo(redis_url=redis_server.url, **names())
    await p.connect()
    await p.create_consumer_group()
    ids = {}
    for name, (fields, _) in ENTRIES.items():
        ids[name] = (await client.xadd(p.input_topic, fields)).decode()
    bad = {name: (await client.xadd(p.input_topic, fields)).decode() for name, fields in BAD_ENTRIES.items()}
    with caplog.at_level(logging.ERROR, LOGGER):
        records = await p.read_messages(count=20)
    assert [r.message_id for r in records] == list(ids.values())
    for record, (_, (ts, corr, uid)) in zip(records, ENTRIES.values()):
        assert (record.timestamp, record.correlation_id, record.unique_id) == (ts, corr, uid)
    assert math.isnan(records[0].data["k"]) and records[1].data == {}
    for entry_id in bad.values():
        assert any(m.startswith(f"Error parsing message {entry_id}: ") for m in caplog.messages)
    pending = await client.xpending(p.input_topic, p.consumer_group)
    assert pending["pending"] == len(ENTRIES)  # the bad ones are acknowledged ...
    assert await client.xlen(p.input_topic) == len(ENTRIES) + len(BAD_ENTRIES)  # ... and stay in the stream
    await p.disconnect()


UNSERVABLE = {
    # entry fields -> (what its error line says, whether its sender gets an error reply)
    "no data field": ({"timestamp": "1", "correlation_id": "c-1", "unique_id": "u-1"},
                      "the entry has no 'data' field", True),
    "no field it knows": ({"other": "x"}, "the entry has no 'data' field", False),
    "huge correlation id": ({"data": '{"n": 1}', "correlation_id": "c" * 5_000_000},
                            "correlation_id of 5000000 bytes is longer than the 1024 allowed", False),
    "huge unique id": ({"data": '{"n": 1}', "correlation_id": "c-2", "unique_id": "u" * 2000},
                       "unique_id of 2000 bytes is longer than the 1024 allowed", True),
}


@pytest.mark.parametrize("case", UNSERVABLE, ids=UNSERVABLE.keys())
async def test_an_entry_that_cannot_be_served_is_told_and_answered_where_it_can_be(redis_server, client, caplog, case):
    fields, reason, answered = UNSERVABLE[case]
    p = Echo(redis_url=redis_server.url, **names())
    await client.xgroup_create(p.input_topic, p.consumer_group, id="0", mkstream=True)
    entry = (await client.xadd(p.input_topic, fields)).decode()
    valid = (await client.xadd(p.input_topic, {"data": '{"n": 2}', "correlation_id": "c-ok"})).decode()

    async def answered_valid():
        return any(f.get(b"correlation_id") == b"c-ok" for _, f in await client.xrange(p.output_topic))

    with caplog.at_level(logging.ERROR, LOGGER):
        await run_until(p, answered_valid)
    assert f"Error parsing message {entry}: {reason}" in caplog.messages
    assert [m.message_id for m in p.seen] == [valid]
    out = [(json.loads(f[b"data"]), f) for _, f in await client.xrange(p.output_topic)]
    errors = [(data, f) for data, f in out if data.get("type") == "error"]
    if answered:
        [(data, f)] = errors
        assert data == {"type": "error", "error": reason, "message_id": entry}
        assert f[b"correlation_id"] == fields["correlation_id"].encode()
        assert f.get(b"unique_id") == (b"u-1" if case == "no data field" else None)
    else:
        assert errors == []
    # A valid id is echoed unchanged, and nothing is left pending.
    assert [f[b"correlation_id"] for data, f in out if data.get("type") != "error"] == [b"c-ok"]
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0


@pytest.mark.parametrize("kwargs, message", [
    ({"processor_idle_timeout": -1}, "processor_idle_timeout must be at least 0, not -1"),
    ({"max_in_flight_messages": -1}, "max_in_flight_messages must be at least 1, not -1"),
    ({"max_in_flight_messages": 0}, "max_in_flight_messages must be at least 1, not 0"),
])
def test_negative_limits_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Echo(**kwargs)
    assert Echo(processor_idle_timeout=0, max_in_flight_messages=1).max_in_flight_messages == 1


def test_constructor_defaults_and_generated_names():
    a, b = Echo(), Echo(consumer_name="")
    assert (a.redis_url, a.input_topic, a.output_topic, a.consumer_group) == (
        "redis://localhost:6379", "nuvra.input", "nuvra.output", "nuvra-consumer-group")
    assert (a.processor_idle_timeout, a.max_in_flight_messages, a.redis_client, a._is_running) == (300, 256, None, False)
    assert a.processors == {} and a.unique_ids == set() and a._cleanup_thread is None
    # Host, process id and a random part: an object's address repeats in every forked child.
    assert re.fullmatch(rf"consumer-{re.escape(socket.gethostname())}-{os.getpid()}-[0-9a-f]{{12}}", a.consumer_name)
    assert a.consumer_name != b.consumer_name
    assert Echo(consumer_name="me", processor_idle_timeout=2.9).processor_idle_timeout == 2
    assert tidecore.SIM_INPUT_TOPIC == "nuvra.sim.input" and tidecore.POLICY_OUTPUT_TOPIC == "nuvra.policy_output"


HOST_NAMED_NODE = """
import asyncio, os, socket, sys
try:
    os.unshare(os.CLONE_NEWUTS)  # a host name of this process alone
except PermissionError:
    sys.exit(77)
socket.sethostname(bytes.fromhex(sys.argv[2]))
from nuvra_core.networking.tidecore import EventBase

class Echo(EventBase):
    async def process_message(self, message):
        return {"echo": message.data}

async def main():
    node = Echo(redis_url=sys.argv[1], input_topic=sys.argv[3], output_topic=sys.argv[3] + ".out")
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.05)
    await node.redis_client.xadd(node.input_topic, {"data": "{}"})
    while not await node.redis_client.xlen(node.output_topic):
        await asyncio.sleep(0.05)
    await node.stop()
    await task
    print(node.consumer_name)

asyncio.run(main())
"""


# A host name UTF-8 cannot read made every processor with a default name fail (UnicodeDecodeError).
@pytest.mark.parametrize("host, shown", [(b"h\xffst", "h\\xffst"), ("h\u00f4te".encode(), "h\u00f4te")],
                         ids=["not-utf8", "utf8"])
def test_a_default_name_is_made_and_served_for_any_host_name(redis_server, host, shown):
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", HOST_NAMED_NODE, redis_server.url, host.hex(), f"in-{uuid.uuid4().hex}"],
                         capture_output=True, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip("no UTS namespace of its own for a process here: its host name cannot be set")
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(rf"consumer-{re.escape(shown)}-\d+-[0-9a-f]{{12}}\n", run.stdout)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"redis_url": 1}, "redis_url"),
        ({"input_topic": None}, "input_topic"),
        ({"consumer_name": 5}, "consumer_name"),
        ({"processor_idle_timeout": "5"}, "processor_idle_timeout"),
        ({"max_in_flight_messages": None}, "max_in_flight_messages"),
    ],
)
def test_constructor_refuses_wrong_types_naming_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=name):
        Echo(**kwargs)


def test_event_base_is_abstract_and_records_check_types():
    with pytest.raises(TypeError, match="abstract"):
        EventBase()
    with pytest.raises(TypeError, match="data"):
        EventMessage("1-0", 0.0, [1])
    with pytest.raises(TypeError, match="unique_id"):
        ProcessorInstance(None, "c")


async def test_not_connected_operations_fail_unlogged(caplog):
    p = Echo()
    with caplog.at_level(logging.DEBUG, LOGGER):
        for op in (p.read_messages(), p.publish_message({}), p.acknowledge_messages(["1-0"])):
            with pytest.raises(RuntimeError, match="Not connected to Redis"):
                await op
        await p.acknowledge_messages([])
        await p.disconnect()
    assert caplog.messages == []


async def test_connect_retries_with_capped_doubling_delays(caplog):
    p = Echo(redis_url="redis://127.0.0.1:1")
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(redis_errors.ConnectionError):
        await p.connect(max_retries=3, base_delay=0.1)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [w.split("Retrying in ")[1] for w in warnings] == ["0.1s...", "0.2s..."]
    assert warnings[0].startswith("Failed to connect to Redis (attempt 1/3): ")
    assert caplog.records[-1].getMessage().startswith("Failed to connect to Redis after 3 attempts: ")
    with pytest.raises(TypeError):
        await p.connect(max_retries=0)


async def test_no_password_reaches_a_log_line(start_own_redis, caplog):
    server = start_own_redis()
    if True:  # noqa: SIM108
        admin = aioredis.from_url(server.url)
        await admin.config_set("requirepass", "s3cret-pw")
        await admin.aclose()
        good = Echo(redis_url=f"redis://:s3cret-pw@127.0.0.1:{server.port}")
        bad = Echo(redis_url=f"redis://user:wrong-pw@127.0.0.1:{server.port}")
        with caplog.at_level(logging.DEBUG, LOGGER):
            await good.connect()
            with pytest.raises(Exception):
                await bad.connect(max_retries=2, base_delay=0)
        text = "\n".join(caplog.messages)
        assert f"Connected to Redis at redis://:**********@127.0.0.1:{server.port}" in text
        assert "s3cret-pw" not in text and "wrong-pw" not in text
        await good.disconnect()


def start_in_child(processor):
    asyncio.run(processor.start())


# Processors forked from one parent shared one consumer of the group, their pending entries mixed.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_processors_forked_from_one_parent_are_consumers_of_their_own(redis_server):
    import redis

    topics = names()
    made = Echo(redis_url=redis_server.url, **topics)  # before the fork: every child copies its name
    children = [multiprocessing.get_context("fork").Process(target=start_in_child, args=(made,), daemon=True)
                for _ in range(2)]
    for child in children:
        child.start()
    client = redis.Redis.from_url(redis_server.url)
    try:
        def consumers():
            try:
                return sorted(c["name"].decode() for c in client.xinfo_consumers(topics["input_topic"],
                                                                                  topics["consumer_group"]))
            except redis.ResponseError:  # the group is not made yet
                return []

        assert wait_until(lambda: len(consumers()) == 2, timeout=20), consumers()
        host = re.escape(socket.gethostname())
        assert sorted(re.fullmatch(rf"consumer-{host}-(\d+)-[0-9a-f]{{12}}", n).group(1) for n in consumers()) == sorted(
            str(c.pid) for c in children)
    finally:
        client.close()
        for child in children:
            os.kill(child.pid, signal.SIGKILL)
            child.join(10)


async def test_loop_answers_acknowledges_and_logs_failures(redis_server, client, caplog):
    p = Echo(redis_url=redis_server.url, **names())
    ids = [(await client.xadd(p.input_topic, {"data": json.dumps(d), "correlation_id": f"c{i}"})).decode()
           for i, d in enumerate([{"n": 1}, {"fail": 1}, {"n": 3}, {"silent": 1}])]
    with caplog.at_level(logging.ERROR, LOGGER):
        await run_until(p, lambda: _count(client, p.output_topic, 2))
    replies = await client.xrange(p.output_topic)
    assert [json.loads(f[b"data"]) for _, f in replies] == [{"echo": {"n": 1}}, {"echo": {"n": 3}}]
    assert [f[b"correlation_id"] for _, f in replies] == [b"c0", b"c2"]
    assert f"Error processing message {ids[1]}: handler failed" in caplog.messages
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0
    assert p._is_running is False


async def _count(client, topic, n):
    return await client.xlen(topic) >= n


@pytest.mark.parametrize(
    "entry_uid, reply, expected",
    [
        (None, {"sim_id": "S"}, b"S"),
        ("W", {"sim_id": "S"}, b"W"),
        (None, {"x": 1}, None),
        (None, {}, None),
    ],
)
async def test_reply_unique_id_is_the_request_id_else_the_reply_sim_id(redis_server, client, entry_uid, reply,
                                                                       expected):
    p = Echo(redis_url=redis_server.url, **names())
    fields = {"data": json.dumps({"reply": reply})}
    if entry_uid:
        fields["unique_id"] = entry_uid
    await client.xadd(p.input_topic, fields)
    await run_until(p, lambda: _count(client, p.output_topic, 1))
    [(_, out)] = await client.xrange(p.output_topic)
    assert out.get(b"unique_id") == expected
    assert json.loads(out[b"data"]) == reply


async def test_entries_left_pending_are_handled_again_at_start(redis_server, client):
    p = Echo(redis_url=redis_server.url, consumer_name="node-1", **names())
    await client.xgroup_create(p.input_topic, p.consumer_group, id="0", mkstream=True)
    mine = (await client.xadd(p.input_topic, {"data": '{"n": "mine"}', "correlation_id": "m"})).decode()
    dead = (await client.xadd(p.input_topic, {"data": '{"n": "dead"}'})).decode()
    fresh = (await client.xadd(p.input_topic, {"data": '{"n": "other-fresh"}'})).decode()
    # Delivered earlier to this consumer (a crash before the acknowledgement) ...
    await client.xreadgroup(p.consumer_group, "node-1", {p.input_topic: ">"}, count=1)
    # ... to a consumer that died two minutes ago, and to a live one just now.
    await client.xreadgroup(p.consumer_group, "gone", {p.input_topic: ">"}, count=1)
    await client.xclaim(p.input_topic, p.consumer_group, "gone", 0, [dead], idle=120000)
    await client.xreadgroup(p.consumer_group, "alive", {p.input_topic: ">"}, count=1)
    await run_until(p, lambda: _count(client, p.output_topic, 2))
    assert [m.message_id for m in p.seen] == [mine, dead]
    [(_, first), _] = await client.xrange(p.output_topic)
    assert first[b"correlation_id"] == b"m"
    pending = await client.xpending_range(p.input_topic, p.consumer_group, "-", "+", 10)
    assert [(e["message_id"].decode(), e["consumer"]) for e in pending] == [(fresh, b"alive")]


async def test_cancelled_start_leaves_nothing_running(redis_server):
    p = Echo(redis_url=redis_server.url, **names())
    task = asyncio.create_task(p.start())
    await eventually(lambda: p._is_running)  # connected, the group made
    assert p._is_running and p._cleanup_thread.is_alive()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert p._is_running is False
    p._cleanup_thread.join(3)
    assert not p._cleanup_thread.is_alive()


async def test_stop_waits_for_threads_off_the_event_loop(redis_server):
    p = Echo(redis_url=redis_server.url, **names())
    slow = ProcessorInstance("u", "c")
    slow.thread = threading.Thread(target=time.sleep, args=(1.0,), daemon=True)
    slow.thread.start()
    p.processors["u"] = slow
    async with LoopTicks(0.05) as ticks:
        await p.stop()
    assert ticks.count >= 10 and p.processors == {}


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda p: p.read_messages(count="10"), "count"),
        (lambda p: p.read_messages(block=0.5), "block"),
        (lambda p: p.publish_message([1]), "data"),
        (lambda p: p.publish_message({}, correlation_id=1), "correlation_id"),
        (lambda p: p.publish_message({}, unique_id=b"u"), "unique_id"),
        (lambda p: p.acknowledge_messages(("1-0",)), "message_ids"),
        (lambda p: p.acknowledge_message(None), "message_id"),
        (lambda p: p._create_processor_for_unique_id(3), "unique_id"),
    ],
)
async def test_operations_refuse_wrong_types_before_anything_else(call, name):
    with pytest.raises(TypeError, match=name):
        await call(Echo())


async def test_consumer_group_and_scope(redis_server, client, caplog):
    p = Echo(redis_url=redis_server.url, **names())
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(KeyError):
        async with p as entered:
            assert entered is p
            await p.create_consumer_group()
            raise KeyError("inside")
    assert f"Consumer group '{p.consumer_group}' already exists" in caplog.messages
    assert caplog.messages[-1] == "Disconnected from Redis"
    assert (await client.xinfo_groups(p.input_topic))[0]["name"].decode() == p.consumer_group
    await client.set(f"plain-{p.input_topic}", "x")
    q = Echo(redis_url=redis_server.url, input_topic=f"plain-{p.input_topic}")
    await q.connect()
    with pytest.raises(redis_errors.ResponseError, match="WRONGTYPE"):
        await q.create_consumer_group()
    await q.disconnect()


async def test_a_pending_entry_deleted_from_the_stream_is_acknowledged_not_handled(redis_server, client, caplog):
    p = Echo(redis_url=redis_server.url, consumer_name="node-1", **names())
    await client.xgroup_create(p.input_topic, p.consumer_group, id="0", mkstream=True)
    gone = (await client.xadd(p.input_topic, {"data": "{}"})).decode()
    await client.xreadgroup(p.consumer_group, "node-1", {p.input_topic: ">"})
    await client.xdel(p.input_topic, gone)
    await p.connect()
    with caplog.at_level(logging.ERROR, LOGGER):
        records, _ = await p._read_pending_messages()
    assert records == [] and p.seen == []
    assert any(m.startswith(f"Error parsing message {gone}: ") for m in caplog.messages)
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0
    await p.disconnect()
