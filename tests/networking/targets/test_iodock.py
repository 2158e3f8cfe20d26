"""The read/write target against a real redis-server, driven by a plain redis-py peer."""

from __future__ import annotations

import asyncio
import logging
import os
import re
import threading
import time
import uuid

import socket

import pytest
from eventually import wait_until
import redis
import redis.asyncio as aioredis

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.targets.iodock import BaseReadWriteTarget, ReadWriteDestination

LOGGER = "nuvra_core.networking.targets.iodock"
CONFIG = TrainerConfig()


class Echo(BaseReadWriteTarget):
    """Answers {"echo": data}; raises for "fail"; answers None for "silent", a list for "list",
    {} for "empty"; sleeps for "sleep" seconds."""

    async def process_message(self, message):
        data = message["data"]
        if "sleep" in data:
            await asyncio.sleep(data["sleep"])
        if "fail" in data:
            raise ValueError("handler failed")
        if "silent" in data:
            return None
        if "list" in data:
            return [1, 2]
        if "empty" in data:
            return {}
        return {"echo": data}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_id():
    return "t" + uuid.uuid4().hex[:8]


@pytest.fixture
def redis_env(redis_server, monkeypatch):
    monkeypatch.setenv("NUVRA_REDIS_URL", redis_server.url)
    return redis_server.url


@pytest.fixture
def peer(redis_server):
    c = redis.Redis.from_url(redis_server.url)
    yield c
    c.close()


@pytest.fixture
def started(redis_env, peer):
    targets = []

    def start(cls=Echo, **kw):
        target = cls(kw.pop("id", new_id()), CONFIG, 1337, **kw)
        targets.append(target)
        target.start()
        assert wait_until(lambda: target.get_status() is SimStatus.SIM_STARTED)
        return target

    yield start
    for t in targets:
        t.stop()


def responses(peer, target, count, timeout=30.0):
    stream = target.write_destination.write_topic
    assert wait_until(lambda: peer.xlen(stream) >= count, timeout), peer.xrange(stream)
    return [fields for _, fields in peer.xrange(stream)]


# ---- construction, accessors, availability --------------------------------------------------

@pytest.mark.parametrize("env", [None, "redis://elsewhere:7000/2"])
def test_default_destinations_follow_the_id_and_environment(env, monkeypatch):
    if env is None:
        monkeypatch.delenv("NUVRA_REDIS_URL", raising=False)
    else:
        monkeypatch.setenv("NUVRA_REDIS_URL", env)
    t = Echo("w1", CONFIG, 7.9)
    r, w = t.read_destination, t.write_destination
    url = env or "redis://localhost:6379"
    assert (r.redis_url, r.read_topic, r.write_topic, r.consumer_group, r.consumer_name) == (
        url, "sim-w1-read", "sim-w1-write", "sim-w1-group", "sim-w1-consumer")
    assert (w.redis_url, w.read_topic, w.write_topic, w.consumer_group, w.consumer_name) == (
        url, "sim-w1-write", "sim-w1-response", "sim-w1-response-group", "sim-w1-response-consumer")
    assert t.port == 7 and type(t.port) is int
    assert t.get_id() == "w1" and t.get_address() == url and t.config is CONFIG
    assert t.get_status() is SimStatus.SIM_INITIALIZING and t.redis_client is None and t._is_running is False
    assert isinstance(t, SimStrategy)


def test_a_given_destination_is_used_unchanged_and_only_its_url_is_the_address(monkeypatch):
    monkeypatch.delenv("NUVRA_REDIS_URL", raising=False)
    read = ReadWriteDestination("redis://a:1", "in", "out")
    write = ReadWriteDestination("redis://b:2", "x", "y", "g", "c")
    t = Echo("w2", CONFIG, 1, read_destination=read)
    assert t.read_destination is read and t.write_destination.write_topic == "sim-w2-response"
    t = Echo("w2", CONFIG, 1, write_destination=write)
    assert t.write_destination is write and t.read_destination.read_topic == "sim-w2-read"
    t = Echo("w2", CONFIG, 1, read, write)
    assert t.get_address() == "redis://a:1"


def test_default_consumer_names_differ_between_destinations():
    a = ReadWriteDestination("redis://h", "r", "w", consumer_name="")
    b = ReadWriteDestination("redis://h", "r", "w")
    assert a.consumer_group == "nuvra-consumer-group"
    # Host, process id and a random part: an object's address repeats in every forked child.
    assert re.fullmatch(rf"consumer-{re.escape(socket.gethostname())}-{os.getpid()}-[0-9a-f]{{12}}", a.consumer_name)
    assert a.consumer_name != b.consumer_name


@pytest.mark.parametrize("args, name", [
    (("w", CONFIG, None), "port"),
    (("w", CONFIG, "80"), "port"),
    ((3, CONFIG, 80), "id"),
    (("w", CONFIG, 80, "dest"), "read_destination"),
])
def test_bad_arguments_are_refused_naming_them(args, name):
    with pytest.raises(TypeError, match=name):
        Echo(*args)


@pytest.mark.parametrize("args, name", [
    ((1, "r", "w"), "redis_url"), (("u", None, "w"), "read_topic"), (("u", "r", b"w"), "write_topic"),
    (("u", "r", "w", 5), "consumer_group"), (("u", "r", "w", "g", 5), "consumer_name"),
])
def test_bad_destination_arguments_are_refused(args, name):
    with pytest.raises(TypeError, match=name):
        ReadWriteDestination(*args)


def test_the_base_and_a_subclass_without_process_message_are_abstract():
    class Lacking(BaseReadWriteTarget):
        pass

    for cls in (BaseReadWriteTarget, Lacking):
        with pytest.raises(TypeError, match="abstract"):
            cls("w", CONFIG, 1)


def test_set_status_logs_every_call_and_the_timestamp_is_the_call_time(caplog):
    t = Echo("w3", CONFIG, 1)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        t.set_status(SimStatus.SIM_INITIALIZING)
        t.set_status(SimStatus.SIM_STARTED)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["[w3] Status changed to SimStatus.SIM_INITIALIZING", "[w3] Status changed to SimStatus.SIM_STARTED"]
    before = time.time()
    assert before <= t.get_status_ts() <= time.time()


def test_ensure_is_available_with_a_reachable_server(redis_env, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert BaseReadWriteTarget.ensure_is_available() is True
    assert f"Redis is available at {redis_env}" in caplog.messages


@pytest.mark.parametrize("inside_except", [False, True], ids=["plain", "inside-except"])
def test_ensure_is_available_without_a_server_raises_with_the_cause(monkeypatch, caplog, inside_except):
    monkeypatch.setenv("NUVRA_REDIS_URL", f"redis://u:hunter2@127.0.0.1:{free_port()}")
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(Exception) as raised:
        if inside_except:
            # A caller's own handled error must not take the connection error's place.
            try:
                raise KeyError("the caller's")
            except KeyError:
                BaseReadWriteTarget.ensure_is_available()
        else:
            BaseReadWriteTarget.ensure_is_available()
    message = str(raised.value)
    assert message.startswith("Redis is not available: ")
    assert isinstance(raised.value.__context__, redis.exceptions.ConnectionError)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [message]
    assert not any("hunter2" in r.getMessage() for r in caplog.records)


# ---- the message loop -----------------------------------------------------------------------

def test_requests_are_answered_in_order_with_their_correlation_ids(started, peer, caplog):
    t = started()
    read = t.read_destination.read_topic
    peer.xadd(read, {"data": '{"n": 1}', "timestamp": "12.5", "correlation_id": "c-1"})
    peer.xadd(read, {"data": '{"n": 2}'})
    peer.xadd(read, {"data": '{"silent": 1}', "correlation_id": "c-3"})
    peer.xadd(read, {"data": '{"empty": 1}', "correlation_id": ""})
    peer.xadd(read, {"data": '{"text": "\u00e9\u2603", "nan": NaN}', "correlation_id": "c-5"})
    got = responses(peer, t, 4)
    assert [f[b"data"] for f in got] == [b'{"echo": {"n": 1}}', b'{"echo": {"n": 2}}', b"{}",
                                          b'{"echo": {"text": "\\u00e9\\u2603", "nan": NaN}}']
    assert [f.get(b"correlation_id") for f in got] == [b"c-1", None, None, b"c-5"]
    assert all(list(f)[:2] == [b"data", b"timestamp"] and float(f[b"timestamp"]) > 1e9 for f in got)
    # every request was acknowledged as it was read
    assert peer.xpending(read, t.read_destination.consumer_group)["pending"] == 0


# Every stop left the target's consumer in its group, idle with nothing pending: one more per restart.
def test_a_stopped_target_leaves_the_group_it_read(started, peer):
    t = started()
    read, group = t.read_destination.read_topic, t.read_destination.consumer_group
    peer.xadd(read, {"data": '{"n": 1}'})
    responses(peer, t, 1)
    assert [c["name"].decode() for c in peer.xinfo_consumers(read, group)] == [t.read_destination.consumer_name]
    t.stop()
    assert peer.xinfo_consumers(read, group) == []


def test_a_failing_or_wrong_reply_is_logged_and_the_loop_goes_on(started, peer, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    t = started()
    read = t.read_destination.read_topic
    peer.xadd(read, {"data": '{"fail": 1}'})
    peer.xadd(read, {"data": '{"list": 1}'})
    peer.xadd(read, {"data": "not json"})
    peer.xadd(read, {"data": '{"n": 3}'})
    got = responses(peer, t, 1)
    assert got[0][b"data"] == b'{"echo": {"n": 3}}'
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0] == f"[{t.id}] Error in event loop main: handler failed"
    assert errors[1].startswith(f"[{t.id}] Error in event loop main: ") and "dict" in errors[1]
    assert errors[2].startswith(f"[{t.id}] Error parsing message ")
    assert peer.xpending(read, t.read_destination.consumer_group)["pending"] == 0


def test_bad_entries_cost_no_pause(started, peer):
    t = started()
    read = t.read_destination.read_topic
    for _ in range(300):  # at a pause of 0.1 s each, 30 s
        peer.xadd(read, {"data": "not json"})
    peer.xadd(read, {"data": '{"fail": 1}'})
    peer.xadd(read, {"data": '{"n": 1}'})
    assert responses(peer, t, 1)[0][b"data"] == b'{"echo": {"n": 1}}'


@pytest.mark.parametrize("loss", ["FLUSHALL", "deleted stream"])
def test_a_redis_that_lost_its_data_is_served_again(started, peer, caplog, loss):
    caplog.set_level(logging.INFO, logger=LOGGER)
    t = started()
    read = t.read_destination.read_topic
    peer.xadd(read, {"data": '{"n": 1}'})
    responses(peer, t, 1)
    peer.flushall() if loss == "FLUSHALL" else peer.delete(read)
    assert wait_until(lambda: any("was gone" in m for m in caplog.messages))
    peer.xadd(read, {"data": '{"n": 2}', "correlation_id": "after"})
    assert responses(peer, t, 2 if loss == "deleted stream" else 1)[-1][b"correlation_id"] == b"after"
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_redis_down_is_one_error_line_and_service_resumes(start_own_redis, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    own = start_own_redis()
    monkeypatch.setenv("NUVRA_REDIS_URL", own.url)
    t = Echo(new_id(), CONFIG, 1)
    t.start()
    try:
        assert wait_until(lambda: t.get_status() is SimStatus.SIM_STARTED)
        own.stop()
        assert wait_until(lambda: any("Error reading stream" in m for m in caplog.messages))
        time.sleep(2.0)  # reads pause 0.5 s, doubling: a few failed reads, still one line
        again = start_own_redis(port=own.port)
        peer = redis.Redis.from_url(again.url)
        peer.xadd(t.read_destination.read_topic, {"data": '{"n": 1}', "correlation_id": "back"})
        assert responses(peer, t, 1, timeout=15)[0][b"correlation_id"] == b"back"
        peer.close()
    finally:
        t.stop()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(f"Error reading stream 'sim-{t.id}-read' of [{t.id}]: ")
    assert sum("again after" in m for m in caplog.messages) == 1


def test_entries_left_pending_are_served_and_a_poison_one_is_given_up(started, peer, caplog, monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.2")
    tid = new_id()
    read, group = f"sim-{tid}-read", f"sim-{tid}-group"
    peer.xgroup_create(read, group, id="0", mkstream=True)
    # A target read two requests and stopped before acknowledging them; one of them was
    # handed out five times already.
    left = peer.xadd(read, {"data": '{"n": 1}', "correlation_id": "left"}).decode()
    poison = peer.xadd(read, {"data": '{"n": 2}'}).decode()
    peer.xreadgroup(group, "gone", {read: ">"}, count=2)
    for _ in range(4):
        peer.xclaim(read, group, "gone", 0, [poison])
    t = started(id=tid)
    assert responses(peer, t, 1)[0][b"correlation_id"] == b"left"
    assert wait_until(lambda: any(f"Entry {poison} of stream '{read}' given up after 5 deliveries" in m
                                  for m in caplog.messages))
    assert wait_until(lambda: peer.xpending(read, group)["pending"] == 0)
    assert peer.xlen(t.write_destination.write_topic) == 1


def test_start_and_stop_move_through_the_statuses_and_leave_nothing_behind(redis_env, peer, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    t = Echo(new_id(), CONFIG, 1)
    t.start()
    thread = t._event_thread
    assert thread.daemon
    assert wait_until(lambda: t.get_status() is SimStatus.SIM_STARTED)
    # both groups exist: on the read stream and on the write destination's read stream
    assert [g["name"] for g in peer.xinfo_groups(f"sim-{t.id}-read")] == [f"sim-{t.id}-group".encode()]
    assert [g["name"] for g in peer.xinfo_groups(f"sim-{t.id}-write")] == [f"sim-{t.id}-response-group".encode()]
    with pytest.raises(RuntimeError, match="already running"):
        t.start()
    t.stop()
    assert not thread.is_alive() and t.get_status() is SimStatus.SIM_STOPPED
    statuses = [m.split("Status changed to ")[1] for m in caplog.messages if "Status changed to" in m]
    assert statuses == ["SimStatus.SIM_INITIALIZING", "SimStatus.SIM_STARTED", "SimStatus.SIM_STOPPING",
                        "SimStatus.SIM_STOPPED"]
    assert f"[{t.id}] Disconnected from Redis" in caplog.messages
    # a restart with the same id finds its groups
    t.start()
    assert wait_until(lambda: t.get_status() is SimStatus.SIM_STARTED)
    assert f"[{t.id}] Consumer group 'sim-{t.id}-group' already exists" in caplog.messages
    t.stop()


def test_stop_during_start_up_takes_effect(redis_env, peer):
    class SlowConnect(Echo):
        async def _connect_async(self):
            await asyncio.sleep(0.5)
            await super()._connect_async()

    t = SlowConnect(new_id(), CONFIG, 1)
    t.start()
    t.stop()
    assert not t._event_thread.is_alive()
    assert t.get_status() is SimStatus.SIM_STOPPED and t._is_running is False


def test_failed_start_up_on_the_loop_thread_closes_the_client(redis_env, peer, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    tid = new_id()
    # both clients carry the id as their name, so the server shows which of them are still open
    monkeypatch.setenv("NUVRA_REDIS_URL", f"{redis_env}?client_name={tid}")
    named = lambda: [c for c in peer.client_list() if c["name"] == tid]
    peer.set(f"sim-{tid}-read", "not a stream")
    t = Echo(tid, CONFIG, 1)
    t.start()
    t._event_thread.join(5)
    assert [m for m in caplog.messages if "Error in event loop:" in m][0].startswith(f"[{tid}] Error in event loop: WRONGTYPE")
    assert t.get_status() is SimStatus.SIM_INITIALIZING and t._is_running is False
    assert wait_until(lambda: len(named()) == 1)  # only the synchronous client is left
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED
    assert wait_until(lambda: named() == [])


def test_unreachable_redis_at_start_raises_and_starts_no_thread(monkeypatch, caplog):
    monkeypatch.setenv("NUVRA_REDIS_URL", f"redis://127.0.0.1:{free_port()}")
    t = Echo(new_id(), CONFIG, 1)
    with pytest.raises(redis.exceptions.ConnectionError):
        t.start()
    assert t._event_thread is None and t.get_status() is SimStatus.SIM_INITIALIZING
    assert any(m.startswith(f"[{t.id}] Failed to connect to Redis (sync): ") for m in caplog.messages)
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED


def test_a_long_request_outlives_the_join_and_its_reply_is_still_written(started, peer, caplog):
    t = started()
    peer.xadd(t.read_destination.read_topic, {"data": '{"sleep": 5.6}'})
    # Delivered to the target: its loop hands the request on without looking at the stop flag again.
    assert wait_until(lambda: peer.xinfo_groups(t.read_destination.read_topic)[0]["entries-read"] == 1
                    and t._is_running)
    time.sleep(0.3)
    begun = time.monotonic()
    t.stop()
    assert 4.5 < time.monotonic() - begun < 30  # the join's bound, then no wait for the request
    assert t.get_status() is SimStatus.SIM_STOPPED
    assert "did not stop within 5.0 seconds" in caplog.text
    assert responses(peer, t, 1)[0][b"data"] == b'{"echo": {"sleep": 5.6}}'
    t._event_thread.join(5)
    assert not t._event_thread.is_alive()


def test_password_is_masked_in_log_lines_but_not_in_the_address(redis_server, peer, monkeypatch, caplog):
    user = "u" + uuid.uuid4().hex[:6]
    peer.acl_setuser(user, enabled=True, passwords=["+s3cr3t-pw"], keys=["*"], channels=["*"], commands=["+@all"])
    try:
        url = f"redis://{user}:s3cr3t-pw@127.0.0.1:{redis_server.port}"
        monkeypatch.setenv("NUVRA_REDIS_URL", url)
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        t = Echo(new_id(), CONFIG, 1)
        assert t.get_address() == url
        t.start()
        assert wait_until(lambda: t.get_status() is SimStatus.SIM_STARTED)
        t.print_logs()
        t.stop()
        BaseReadWriteTarget.ensure_is_available()
        assert any("Connected to Redis at redis://" in m for m in caplog.messages)
        assert "s3cr3t-pw" not in caplog.text
    finally:
        peer.acl_deluser(user)


def test_print_logs_reports_topics_status_and_flag(caplog, monkeypatch):
    monkeypatch.delenv("NUVRA_REDIS_URL", raising=False)
    caplog.set_level(logging.INFO, logger=LOGGER)
    Echo("p1", CONFIG, 1).print_logs()
    assert caplog.messages == ["[p1] Logs for read/write target:", "  Read topic: sim-p1-read",
                               "  Write topic: sim-p1-response", "  Status: SimStatus.SIM_INITIALIZING",
                               "  Running: False"]


# ---- single reads and writes ----------------------------------------------------------------

@pytest.fixture
async def connected(redis_env):
    t = Echo(new_id(), CONFIG, 1)
    await t._connect_async()
    await t._create_consumer_group(t.read_destination)
    yield t
    await t._disconnect()


@pytest.mark.parametrize("fields, data, ts, corr", [
    ({"data": '{"a": 1}'}, {"a": 1}, 0.0, None),
    ({"data": "[1, 2]", "timestamp": "12.5", "correlation_id": ""}, [1, 2], 12.5, None),
])
async def test_read_message_builds_the_read_message(connected, peer, fields, data, ts, corr):
    t = connected
    entry_id = peer.xadd(t.read_destination.read_topic, fields).decode()
    got = await t.read_message(t.read_destination)
    assert got == {"message_id": entry_id, "timestamp": ts, "data": data, "correlation_id": corr,
                   "topic": t.read_destination.read_topic}
    assert list(got) == ["message_id", "timestamp", "data", "correlation_id", "topic"]


async def test_read_message_idle_bad_entries_and_missing_group(connected, peer, caplog):
    t = connected
    begun = time.monotonic()
    assert await t.read_message(t.read_destination, 300.9) is None
    assert 0.25 < time.monotonic() - begun < 30  # 300 ms, not 300 s
    bad = peer.xadd(t.read_destination.read_topic, {"data": b"\xff"}).decode()
    no_data = peer.xadd(t.read_destination.read_topic, {"timestamp": "3", "correlation_id": "x"}).decode()
    good = peer.xadd(t.read_destination.read_topic, {"data": "{}"}).decode()
    assert await t.read_message(t.read_destination) is None
    assert any(m.startswith(f"[{t.id}] Error parsing message {bad}: ") for m in caplog.messages)
    assert await t.read_message(t.read_destination) is None
    assert f"[{t.id}] Error parsing message {no_data}: the entry has no 'data' field" in caplog.messages
    assert (await t.read_message(t.read_destination))["message_id"] == good
    # Sound behaviour: a group that is gone is made again (what the peer writes next is served).
    missing = ReadWriteDestination("u", "no-stream-" + t.id, "w", "no-group")
    assert await t.read_message(missing) is None
    assert any(m.startswith(f"Stream 'no-stream-{t.id}' or its group 'no-group' was gone") for m in caplog.messages)
    peer.xadd(missing.read_topic, {"data": '{"late": 1}'})
    assert (await t.read_message(missing))["data"] == {"late": 1}
    with pytest.raises(TypeError, match="timeout"):
        await t.read_message(t.read_destination, "1000")


async def test_write_message_fields_ids_and_refusals(connected, peer, caplog):
    t = connected
    stream = t.write_destination.write_topic
    first = await t.write_message(t.write_destination, {"k": [1.5, None, True]})
    second = await t.write_message(t.write_destination, {}, "corr")
    assert isinstance(first, str) and tuple(map(int, second.split("-"))) > tuple(map(int, first.split("-")))
    (_, f1), (_, f2) = peer.xrange(stream)
    assert list(f1) == [b"data", b"timestamp"] and f1[b"data"] == b'{"k": [1.5, null, true]}'
    assert f2[b"correlation_id"] == b"corr"
    with pytest.raises(TypeError, match="is not JSON serializable"):
        await t.write_message(t.write_destination, {"x": object()})
    assert any(m.startswith(f"[{t.id}] Error writing message: Object of type object") for m in caplog.messages)
    for data, corr, name in [(None, None, "data"), ([1], None, "data"), ({}, 5, "correlation_id")]:
        with pytest.raises(TypeError, match=name):
            await t.write_message(t.write_destination, data, corr)
    assert peer.xlen(stream) == 2
