"""EventBase keeps serving through stale and poison entries, a Redis that lost its data and a
Redis that is down, on a real redis-server."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import socket
import uuid

from eventually import eventually, wait_until
import pytest
import redis
import redis.asyncio as aioredis

from nuvra_core.networking.tidecore import EventBase, is_outage, redis_reply

LOGGER = "nuvra_core.networking.tidecore"
SETTING = "NUVRA_PENDING_CLAIM_IDLE_S"


class Echo(EventBase):
    """Answers {"echo": data}; raises with the payload's "fail" text."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.seen = []

    async def process_message(self, message):
        self.seen.append(message.message_id)
        if "fail" in message.data:
            raise ValueError(message.data["fail"])
        return {"echo": message.data}


def names():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"in-{n}", output_topic=f"out-{n}", consumer_group=f"g-{n}")


class Running:
    """A processor under start() for the test's body; stopped after it."""

    def __init__(self, processor):
        self.p = processor

    async def __aenter__(self):
        self.task = asyncio.create_task(self.p.start())
        await eventually(lambda: self.p._is_running or self.task.done())
        return self.p

    async def __aexit__(self, *exc):
        await self.p.stop()
        await asyncio.wait_for(self.task, 10)


async def replies(client, topic):
    return [(json.loads(f[b"data"]), f.get(b"correlation_id")) for _, f in await client.xrange(topic)]


async def test_a_running_idle_consumer_takes_over_what_a_live_consumer_holds_past_the_threshold(
        redis_server, client, monkeypatch):
    monkeypatch.setenv(SETTING, "0.4")
    p = Echo(redis_url=redis_server.url, consumer_name="node", **names())
    async with Running(p):
        await asyncio.sleep(0.3)  # the start-up sweep is over: only a sweep while running can find it
        # Taken by a consumer that then goes silent, in one transaction, before the node's blocked
        # read could see it.
        async with client.pipeline(transaction=True) as pipe:
            pipe.xadd(p.input_topic, {"data": '{"n": 1}', "correlation_id": "c-1"})
            pipe.xreadgroup(p.consumer_group, "silent", {p.input_topic: ">"}, count=1)
            entry, _ = await pipe.execute()
        assert await eventually(lambda: _length(client, p.output_topic, 1))
    assert p.seen == [entry.decode()]
    assert await replies(client, p.output_topic) == [({"echo": {"n": 1}}, b"c-1")]
    assert (await client.xpending(p.input_topic, p.consumer_group))["pending"] == 0


async def _length(client, topic, n):
    return await client.xlen(topic) >= n


@pytest.mark.parametrize(
    "owner, deliveries, handled",
    [
        ("gone", 4, True),   # the fifth delivery is still handled
        ("gone", 5, False),  # a sixth is not
        ("node", 5, False),  # nor when it is this consumer's own pending entry
    ],
)
async def test_an_entry_delivered_five_times_is_given_up_with_an_error_line(
        redis_server, client, caplog, owner, deliveries, handled):
    p = Echo(redis_url=redis_server.url, consumer_name="node", **names())
    await client.xgroup_create(p.input_topic, p.consumer_group, id="0", mkstream=True)
    entry = (await client.xadd(p.input_topic, {"data": '{"n": "poison"}'})).decode()
    await client.xreadgroup(p.consumer_group, owner, {p.input_topic: ">"}, count=1)
    await client.xclaim(p.input_topic, p.consumer_group, owner, 0, [entry], idle=120000,
                        retrycount=deliveries, force=True)
    with caplog.at_level(logging.ERROR, LOGGER):
        async with Running(p):
            assert await eventually(
                lambda: _pending(client, p.input_topic, p.consumer_group, 0))
    given_up = f"Entry {entry} of stream '{p.input_topic}' given up after 5 deliveries"
    assert (given_up in caplog.messages) is not handled
    assert p.seen == ([entry] if handled else [])


async def _pending(client, topic, group, n):
    return (await client.xpending(topic, group))["pending"] == n


# 0.0004 s was taken as 1 ms without a word: Redis keeps idle times in whole milliseconds.
@pytest.mark.parametrize("value", ["soon", "0", "-3", "nan", "inf", "1e400", "0.0004", "2e9"])
async def test_a_threshold_setting_out_of_its_range_stops_the_start(redis_server, monkeypatch, value):
    monkeypatch.setenv(SETTING, value)
    p = Echo(redis_url=redis_server.url, **names())
    with pytest.raises(ValueError, match=f"^{SETTING} must be a number of seconds from 0.001 to 1e9, got '{value}'$"):
        await p.start()
    assert p._is_running is False and p.redis_client is None


@pytest.mark.parametrize("loss", ["flushall", "delete-stream"])
async def test_a_redis_that_lost_the_stream_is_served_again(redis_server, start_own_redis, caplog, loss):
    server = start_own_redis()
    c = aioredis.from_url(server.url)
    p = Echo(redis_url=server.url, **names())
    with caplog.at_level(logging.WARNING, LOGGER):
        async with Running(p):
            await c.xadd(p.input_topic, {"data": '{"n": "before"}'})
            assert await eventually(lambda: _length(c, p.output_topic, 1))
            await (c.flushall() if loss == "flushall" else c.delete(p.input_topic))
            await asyncio.sleep(0.8)  # a read or two answer NOGROUP now
            # Written before the group exists again: served, since the group starts from "0".
            await c.xadd(p.input_topic, {"data": '{"n": "after"}', "correlation_id": "c-after"})
            assert await eventually(lambda: _has_reply(c, p.output_topic, "c-after"))
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    warnings = [m for m in caplog.messages if "created both again" in m]
    assert warnings == [f"Stream '{p.input_topic}' or its group '{p.consumer_group}' was gone (Redis lost its data, "
                        "or the stream was deleted): created both again"]
    assert (await c.xpending(p.input_topic, p.consumer_group))["pending"] == 0
    await c.aclose()


async def _has_reply(client, topic, correlation_id):
    return any(f.get(b"correlation_id") == correlation_id.encode() for _, f in await client.xrange(topic))


async def test_redis_down_means_one_error_line_then_one_line_when_back(start_own_redis, caplog):
    server = start_own_redis()
    port = server.port
    p = Echo(redis_url=server.url, **names())
    with caplog.at_level(logging.INFO, LOGGER):
        async with Running(p):
            server.stop()
            await asyncio.sleep(3.0)  # 0.5 + 1 + 2 s of pauses: a few failed reads, not a spin
            failures = p._read_failures
            server = start_own_redis(port)
            c = aioredis.from_url(server.url)
            # Restarted without its data: the node makes its group again and serves this.
            await c.xadd(p.input_topic, {"data": '{"after": "restart"}', "correlation_id": "c-back"})
            assert await eventually(lambda: _has_reply(c, p.output_topic, "c-back"), timeout=10)
            await c.aclose()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    back = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Reading messages from")]
    assert 1 <= failures <= 5  # 0.5 s, 1 s, 2 s ... not a spin
    assert len(errors) == 1 and errors[0].startswith(f"Error reading messages from '{p.input_topic}': ")
    assert len(back) == 1 and back[0].startswith(f"Reading messages from '{p.input_topic}' again after ")


async def test_entry_text_in_error_lines_is_bounded(redis_server, client, caplog):
    p = Echo(redis_url=redis_server.url, **names())
    huge = "x" * 1_000_000
    entry = (await client.xadd(p.input_topic, {"data": json.dumps({"fail": "\ud800" + huge})})).decode()
    with caplog.at_level(logging.ERROR, LOGGER):
        async with Running(p):
            assert await eventually(lambda: _pending(client, p.input_topic, p.consumer_group, 0))
            assert await eventually(lambda: p.seen == [entry])
    [line] = [m for m in caplog.messages if m.startswith(f"Error processing message {entry}: ")]
    assert line == f"Error processing message {entry}: \ufffd" + "x" * 199 + "…"


async def test_a_reply_sim_id_that_utf8_cannot_hold_goes_out_with_the_replacement_character(redis_server, client):
    p = Echo(redis_url=redis_server.url, **names())
    await client.xadd(p.input_topic, {"data": json.dumps({"reply": {"sim_id": "s\udfff"}}), "correlation_id": "c-1"})
    p.process_message = lambda message: _reply(message.data["reply"])
    async with Running(p):
        assert await eventually(lambda: _length(client, p.output_topic, 1))
    [(_, fields)] = await client.xrange(p.output_topic)
    assert fields[b"unique_id"] == "s\ufffd".encode() and json.loads(fields[b"data"]) == {"sim_id": "s\udfff"}


async def _reply(value):
    return value


async def test_a_reply_that_cannot_be_published_is_tried_again_then_given_up(redis_server, client, caplog):
    """The output stream is taken by a plain key: XADD fails, so the request is not acknowledged
    as if answered; it is handled again on each delivery until the fifth."""
    p = Echo(redis_url=redis_server.url, consumer_name="node", **names())
    await client.set(p.output_topic, "in the way")
    entry = (await client.xadd(p.input_topic, {"data": '{"n": 1}', "correlation_id": "c-1"})).decode()
    with caplog.at_level(logging.ERROR, LOGGER):
        async with Running(p):
            # Nothing is pending before the first delivery either: the give-up ends the wait.
            await eventually(lambda: any(m.startswith(f"Entry {entry} ") for m in caplog.messages), timeout=30)
            assert await eventually(lambda: _pending(client, p.input_topic, p.consumer_group, 0))
    assert p.seen == [entry] * 5
    assert caplog.messages.count(f"Message {entry} left pending: its reply was not published") == 5
    assert f"Entry {entry} of stream '{p.input_topic}' given up after 5 deliveries" in caplog.messages


class Quiet(EventBase):
    async def process_message(self, message):
        return None


@pytest.mark.parametrize("deliveries, answered", [(1, True), (5, False)])
def test_a_worker_claims_stale_entries_of_its_group_and_gives_up_poison(redis_server, monkeypatch, caplog,
                                                                        deliveries, answered):
    monkeypatch.setenv(SETTING, "0.4")
    n = uuid.uuid4().hex[:8]
    p = Quiet(redis_url=redis_server.url, input_topic=f"in-{n}", output_topic=f"out-{n}", consumer_group=f"g-{n}",
              consumer_name="node")
    r = redis.Redis.from_url(redis_server.url)
    group = f"{p.consumer_group}-u1"
    p._is_running = True
    r.xgroup_create(p.input_topic, group, id="0", mkstream=True)
    with caplog.at_level(logging.ERROR, LOGGER):
        asyncio.run(p._create_processor_for_unique_id("u1"))
        # An entry a second worker of this id took and holds, written while this one runs.
        with r.pipeline(transaction=True) as pipe:
            pipe.xadd(p.input_topic, {"data": '{"q": "held"}', "unique_id": "u1"})
            pipe.xreadgroup(group, "node-u1-deadbeef", {p.input_topic: ">"}, count=1)
            entry, _ = pipe.execute()
        r.xclaim(p.input_topic, group, "node-u1-deadbeef", 0, [entry], retrycount=deliveries, force=True)
        assert wait_until(lambda: r.xpending(p.input_topic, group)["pending"] == 0)
        p._is_running = False
        p._stop_processor("u1")
    out = [json.loads(f[b"data"])["message_id"] for _, f in r.xrange(p.output_topic)]
    given_up = f"Entry {entry.decode()} of stream '{p.input_topic}' given up after 5 deliveries"
    assert (out == [entry.decode()]) is answered and (given_up in caplog.messages) is not answered
    r.close()


def test_a_worker_whose_stream_was_deleted_makes_its_group_again(redis_server, caplog):
    n = uuid.uuid4().hex[:8]
    p = Quiet(redis_url=redis_server.url, input_topic=f"in-{n}", output_topic=f"out-{n}", consumer_group=f"g-{n}",
              consumer_name="node")
    r = redis.Redis.from_url(redis_server.url)
    p._is_running = True
    with caplog.at_level(logging.WARNING, LOGGER):
        asyncio.run(p._create_processor_for_unique_id("u1"))
        assert wait_until(lambda: r.exists(p.input_topic))  # the worker made its group
        r.delete(p.input_topic)
        entry = r.xadd(p.input_topic, {"data": '{"q": "after"}', "unique_id": "u1"})
        assert wait_until(lambda: r.xlen(p.output_topic) == 1)
        p._is_running = False
        p._stop_processor("u1")
    assert json.loads(r.xrange(p.output_topic)[0][1][b"data"])["message_id"] == entry.decode()
    assert [rec.getMessage() for rec in caplog.records if rec.levelno >= logging.ERROR] == []
    assert [m for m in caplog.messages if "created both again" in m] == [
        f"Stream '{p.input_topic}' or its group '{p.consumer_group}-u1' was gone (Redis lost its data, "
        "or the stream was deleted): created both again"]
    r.close()


CRASHING_NODE = """
import asyncio, os, sys
from nuvra_core.networking.tidecore import EventBase

class Node(EventBase):
    async def process_message(self, message):
        if "crash" in message.data:
            os._exit(3)  # the process dies while it handles this entry
        return {"served": message.data}

url, stream, out, group, consumer = sys.argv[1:6]
asyncio.run(Node(redis_url=url, input_topic=stream, output_topic=out, consumer_group=group,
                 consumer_name=consumer or None).start())
"""


@pytest.mark.parametrize("same_consumer", [True, False], ids=["restarted as itself", "restarted as a new consumer"])
def test_an_entry_that_kills_its_processor_spares_the_valid_one_beside_it(redis_server, tmp_path, same_consumer):
    """Read in one batch, a crashing entry and a valid one after it: the restarts re-read them one
    at a time, so only the crashing one is counted; the fifth restart gives it up and answers the other."""
    import subprocess
    import sys

    n = names()
    r = redis.Redis.from_url(redis_server.url)
    r.xgroup_create(n["input_topic"], n["consumer_group"], id="0", mkstream=True)
    poison = r.xadd(n["input_topic"], {"data": json.dumps({"crash": 1}), "correlation_id": "c-poison"}).decode()
    r.xadd(n["input_topic"], {"data": json.dumps({"n": 1}), "correlation_id": "c-valid"})
    log = tmp_path / "node.log"
    crashes = 0
    try:
        for start in range(7):
            consumer = "node" if same_consumer else f"node-{start}"
            with open(log, "a") as err:
                child = subprocess.Popen(
                    [sys.executable, "-c", CRASHING_NODE, redis_server.url, n["input_topic"], n["output_topic"],
                     n["consumer_group"], consumer], env={**os.environ, SETTING: "0.3"}, stderr=err)
            try:
                # Served means answered and acknowledged: the child is killed once both are done.
                answered = wait_until(lambda: child.poll() is not None or (
                    r.xlen(n["output_topic"]) > 0 and r.xpending(n["input_topic"], n["consumer_group"])["pending"] == 0),
                    timeout=30)
                assert answered
            finally:
                if child.poll() is None:
                    child.kill()
                child.wait(10)
            if r.xlen(n["output_topic"]) > 0:
                break
            assert child.returncode == 3
            crashes += 1
        [(_, fields)] = r.xrange(n["output_topic"])
        assert fields[b"correlation_id"] == b"c-valid" and json.loads(fields[b"data"]) == {"served": {"n": 1}}
        if same_consumer:
            assert crashes == 5  # the first run and four restarts died on it; the fifth restart gave it up
            assert f"Entry {poison} of stream '{n['input_topic']}' given up after 5 deliveries" in log.read_text()
            assert r.xpending(n["input_topic"], n["consumer_group"])["pending"] == 0
        else:
            # A new consumer claims what has been idle past the threshold: the valid entry, pending
            # since the first run, can be claimed and answered while the one that killed the last
            # process is still too fresh to claim. Either way it is answered within five crashes.
            assert 1 <= crashes <= 5
    finally:
        r.close()


PIPED = "Command # 1 (XADD s * data x) of pipeline caused error: "


@pytest.mark.parametrize("error, outage", [
    (redis.exceptions.OutOfMemoryError("command not allowed when used memory > 'maxmemory'."), True),
    (redis.exceptions.ReadOnlyError("You can't write against a read only replica."), True),
    (redis.exceptions.ResponseError("MISCONF Redis is configured to save RDB snapshots, but it's currently unable"), True),
    (redis.exceptions.ResponseError("NOREPLICAS Not enough good replicas to write."), True),
    (redis.exceptions.ConnectionError("Error 111 connecting to 127.0.0.1:1. Connection refused."), True),
    (redis.exceptions.TimeoutError("Timeout reading from socket"), True),
    (ConnectionResetError(104, "Connection reset by peer"), True),
    (redis.exceptions.ResponseError("WRONGTYPE Operation against a key holding the wrong kind of value"), False),
    (redis.exceptions.ResponseError("ERR the entry says OOM "), False),
    (ValueError("OOM "), False),
    # redis-py 5.0 has no class for it.
    (redis.exceptions.ResponseError("MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'."),
     True),
    (redis.exceptions.ResponseError(f"{PIPED}MISCONF Redis is configured to save RDB snapshots"), True),
    (redis.exceptions.ResponseError(f"{PIPED}('MISCONF Redis is configured to save RDB snapshots',)"), True),
    (redis.exceptions.ResponseError(f"{PIPED}WRONGTYPE Operation against a key holding the wrong kind of value"), False),
])
def test_outages_are_told_from_faults_of_the_entry(error, outage):
    assert is_outage(error) is outage


def _with_code(error, code):
    error.status_code = code  # as newer redis-py keeps the code it took off the text
    return error


@pytest.mark.parametrize("error, reply", [
    (redis.exceptions.ResponseError("MISCONF Redis is configured"), "MISCONF Redis is configured"),
    # The code taken off the text: found by the class (older redis-py), or kept beside it (newer).
    (redis.exceptions.OutOfMemoryError("command not allowed"), "OOM command not allowed"),
    (_with_code(redis.exceptions.ReadOnlyError("You can't write"), "READONLY"), "READONLY You can't write"),
    (_with_code(redis.exceptions.ResponseError("NOGROUP No such key"), "NOGROUP"), "NOGROUP No such key"),
    # A pipeline's failed command, as each version shows it.
    (redis.exceptions.ResponseError(f"{PIPED}MISCONF Redis is configured"), "MISCONF Redis is configured"),
    (redis.exceptions.OutOfMemoryError(f"{PIPED}('command not allowed',)"), "OOM command not allowed"),
    (redis.exceptions.ResponseError(f"{PIPED}(unbalanced"), "(unbalanced"),
    # The command shows the caller's data, the marker among it: the reply is after the last one.
    (redis.exceptions.ResponseError("Command # 2 (XADD s * d x) of pipeline caused error: OOM y) of pipeline "
                                    "caused error: WRONGTYPE Operation"), "WRONGTYPE Operation"),
    # A class of several codes names none of them.
    (redis.exceptions.AuthenticationError("Authentication required."), "Authentication required."),
    (redis.exceptions.ConnectionError("Error 111 connecting to 127.0.0.1:1."), "Error 111 connecting to 127.0.0.1:1."),
    (ValueError("Command # 1 (X) of pipeline caused error: OOM x"), "Command # 1 (X) of pipeline caused error: OOM x"),
])
def test_a_redis_reply_is_read_as_redis_sent_it(error, reply):
    assert redis_reply(error) == reply


def _refuse_writes(client, kind, closed_port):
    if kind == "oom":
        client.config_set("maxmemory-policy", "noeviction")
        client.config_set("maxmemory", 1)
    else:
        client.replicaof("127.0.0.1", closed_port)


def _accept_writes(client, kind):
    if kind == "oom":
        client.config_set("maxmemory", 0)
    else:
        client.replicaof("NO", "ONE")


class Refusing(Echo):
    """Has Redis refuse writes as it handles an entry holding "refuse", so that its reply is refused."""

    def __init__(self, refuse, **kw):
        super().__init__(**kw)
        self.refuse = refuse

    async def process_message(self, message):
        if message.data.get("refuse"):
            self.refuse()
        return await super().process_message(message)

    async def _process_message_in_thread(self, message, record):
        self.seen.append(message.message_id)
        if message.data.get("refuse"):
            self.refuse()
        return {"echo": message.data}


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("kind", ["oom", "readonly"])
@pytest.mark.parametrize("path", ["main-loop", "worker"])
async def test_a_redis_refusing_writes_for_5s_is_ridden_out_and_the_request_answered_once(
        start_own_redis, caplog, kind, path):
    server = start_own_redis()
    admin = redis.Redis.from_url(server.url)
    closed = _closed_port()
    p = Refusing(lambda: _refuse_writes(admin, kind, closed), redis_url=server.url, **names())
    c = aioredis.from_url(server.url)
    worker = path == "worker"
    entry = (await c.xadd(p.input_topic, {"data": '{"refuse": 1}', "correlation_id": "c-1",
                                          "unique_id": "u1" if worker else ""})).decode()
    group = p.consumer_group + ("-u1" if worker else "")
    with caplog.at_level(logging.INFO, LOGGER):
        if worker:
            p._is_running = True
            assert await p._create_processor_for_unique_id("u1") is True
        else:
            running = Running(p)
            await running.__aenter__()
        assert await eventually(lambda: len(p.seen) == 1, timeout=10)
        await asyncio.sleep(5.0)
        assert await c.xlen(p.output_topic) == 0
        await asyncio.to_thread(_accept_writes, admin, kind)
        assert await eventually(lambda: _length(c, p.output_topic, 1), timeout=10)
        assert await eventually(lambda: _pending(c, p.input_topic, group, 0), timeout=10)
        await asyncio.sleep(0.5)
        if worker:
            p._is_running = False
            await asyncio.to_thread(p._stop_processor, "u1")
        else:
            await running.__aexit__(None, None, None)
    assert p.seen == [entry]  # handled once, answered once
    assert await c.xlen(p.output_topic) == 1
    lines = [r.getMessage() for r in caplog.records]
    assert not any("given up" in m for m in lines)
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) <= 2, errors  # the refused write, and for a replica its refused read
    assert sum(m.startswith("Error writing replies ") for m in errors) == 1, errors
    # The line says what Redis said, its code first, whichever redis-py takes the code off the text.
    code = "OOM command not allowed" if kind == "oom" else "READONLY You can't write"
    assert any(m.startswith("Error writing replies ") and code in m for m in errors), errors
    assert sum(m.startswith("Writing replies ") and " again after " in m for m in lines) == 1, lines
    await c.aclose()


async def test_an_acknowledgement_redis_refuses_waits_for_redis_to_take_it(start_own_redis, caplog):
    server = start_own_redis()
    admin = redis.Redis.from_url(server.url)
    c = aioredis.from_url(server.url)
    p = Echo(redis_url=server.url, **names())
    await p.connect()
    await p.create_consumer_group()
    await c.xadd(p.input_topic, {"data": "{}"})
    [message] = await p.read_messages()
    p._is_running = True
    with caplog.at_level(logging.INFO, LOGGER):
        await asyncio.to_thread(admin.replicaof, "127.0.0.1", _closed_port())
        acking = asyncio.create_task(p.acknowledge_messages([message.message_id]))
        await asyncio.sleep(1.5)
        assert not acking.done()  # not given up, not logged per try
        await asyncio.to_thread(admin.replicaof, "NO", "ONE")
        await asyncio.wait_for(acking, 10)
    assert await _pending(c, p.input_topic, p.consumer_group, 0)
    lines = [r.getMessage() for r in caplog.records]
    assert sum(m.startswith(f"Error writing acknowledgements to '{p.input_topic}': ") for m in lines) == 1, lines
    assert sum(m.startswith(f"Writing acknowledgements to '{p.input_topic}' again after ") for m in lines) == 1, lines
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR and "acknowledg" not in r.getMessage()] == []
    p._is_running = False
    await p.disconnect()
    await c.aclose()


# ---- leaving the group at a stop ------------------------------------------------------------

async def consumers(client, stream, group):
    return {c["name"].decode(): c["pending"] for c in await client.xinfo_consumers(stream, group)}


def stream_base(url, n, tmp_path):
    return Echo(redis_url=url, **n), [(n["input_topic"], n["consumer_group"])]


def simulator_node(url, n, tmp_path):
    from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor

    return EventSimProcessor(redis_url=url, **n), [(n["input_topic"], n["consumer_group"])]


def historian(url, n, tmp_path):
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor

    h = EventHistorianProcessor(redis_url=url, input_topic=n["input_topic"], consumer_group=n["consumer_group"],
                                training_results_topic=n["output_topic"], output_path=str(tmp_path))
    return h, [(n["input_topic"], n["consumer_group"]), (n["output_topic"], n["consumer_group"])]


def policy_server(url, n, tmp_path):
    from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase

    p = RemotePolicyEventBase("p", url, compute_action_topic=n["input_topic"], update_policy_topic=f"u-{n['output_topic']}",
                              output_topic=n["output_topic"], consumer_group=n["consumer_group"])
    return p, [(n["input_topic"], n["consumer_group"])]


# Every graceful stop left its consumer in the group, idle with nothing pending: one more per restart.
@pytest.mark.parametrize("make", [stream_base, simulator_node, historian, policy_server],
                         ids=lambda f: f.__name__)
async def test_a_stopped_processor_leaves_its_groups(redis_server, client, tmp_path, make):
    n = names()
    p, groups = make(redis_server.url, n, tmp_path)
    async with Running(p):
        # An entry on each stream, read: the processor's consumer is in each group (a historian holds
        # its entries until its rows are stored, at the stop at the latest).
        for stream, group in groups:
            await client.xadd(stream, {"data": "{}"})
            assert await eventually(lambda: _handled_by(client, stream, group, p.consumer_name), timeout=30)
    for stream, group in groups:
        assert await consumers(client, stream, group) == {}


async def _handled_by(client, stream, group, name):
    return list(await consumers(client, stream, group)) == [name]


class Unacknowledging(Echo):
    """Handles entries but never acknowledges them: they stay pending with it."""

    async def acknowledge_messages(self, message_ids):
        return None


async def test_a_processor_that_stops_holding_entries_leaves_them_for_a_live_consumer(redis_server, client):
    n = names()
    p = Unacknowledging(redis_url=redis_server.url, consumer_name="holder", **n)
    async with Running(p):
        await client.xadd(p.input_topic, {"data": '{"n": 1}'})
        assert await eventually(lambda: _length(client, p.output_topic, 1), timeout=10)
    assert await consumers(client, p.input_topic, p.consumer_group) == {"holder": 1}
    _, claimed, _ = await client.xautoclaim(p.input_topic, p.consumer_group, "live", 0)
    assert len(claimed) == 1


# A worker per id reads its own group; its stop leaves it like the processor's.
def test_a_stopped_worker_leaves_its_group(redis_server):
    n = uuid.uuid4().hex[:8]
    p = Quiet(redis_url=redis_server.url, input_topic=f"in-{n}", output_topic=f"out-{n}", consumer_group=f"g-{n}")
    r = redis.Redis.from_url(redis_server.url)
    try:
        p._is_running = True
        asyncio.run(p._create_processor_for_unique_id("u1"))
        group, name = f"{p.consumer_group}-u1", p.processors["u1"].consumer_name

        def listed():
            return [c["name"].decode() for c in r.xinfo_consumers(p.input_topic, group)] if r.exists(p.input_topic) else []

        assert wait_until(lambda: listed() == [name], timeout=30)
        p._is_running = False
        p._stop_processor("u1")
        assert listed() == []
    finally:
        r.close()
