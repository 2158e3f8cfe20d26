"""Per-id workers of EventBase: real threads with their own loops and clients, on a real Redis."""

from __future__ import annotations

import asyncio
import json
import logging
import re
import threading
import time
import uuid

import pytest
from eventually import wait_until
import redis

from nuvra_core.networking.tidecore import EventBase, EventMessage, ProcessorInstance

LOGGER = "nuvra_core.networking.tidecore"


class Quiet(EventBase):
    async def process_message(self, message):
        return None


def processor(redis_server, **kw):
    n = uuid.uuid4().hex[:8]
    return Quiet(redis_url=redis_server.url, input_topic=f"in-{n}", output_topic=f"out-{n}",
                 consumer_group=f"g-{n}", consumer_name="node", **kw)


def test_detection_returns_each_id_once():
    p = Quiet()
    m = EventMessage("1-0", 0.0, {}, unique_id="u")
    assert p._detect_new_unique_id(m) == "u" and p._detect_new_unique_id(m) is None
    assert p._detect_new_unique_id(EventMessage("1-0", 0.0, {})) is None
    assert p.unique_ids == {"u"}


async def test_worker_answers_its_id_and_acknowledges_the_rest(redis_server):
    p = processor(redis_server)
    r = redis.Redis.from_url(redis_server.url)
    mine = r.xadd(p.input_topic, {"data": '{"q": 1}', "unique_id": "u1", "correlation_id": "c1"}).decode()
    r.xadd(p.input_topic, {"data": '{"q": 2}', "unique_id": "other"})
    r.xadd(p.input_topic, {"data": "[1]", "unique_id": "u1"})  # never parsable: acknowledged, not answered
    p._is_running = True
    assert await p._create_processor_for_unique_id("u1") is True
    record = p.processors["u1"]
    assert re.fullmatch(r"node-u1-[0-9a-f]{8}", record.consumer_name)
    assert wait_until(lambda: r.xlen(p.output_topic) == 1 and record.message_count == 1)
    assert wait_until(lambda: r.xpending(p.input_topic, f"{p.consumer_group}-u1")["pending"] == 0)
    assert record.thread.name == "EventBase-u1"
    [(_, fields)] = r.xrange(p.output_topic)
    assert list(fields) == [b"data", b"timestamp", b"correlation_id"] and fields[b"correlation_id"] == b"c1"
    reply = json.loads(fields[b"data"])
    assert (reply["processed"], reply["message_id"], reply["unique_id"], reply["original_data"], reply["processor"]) == (
        True, mine, "u1", {"q": 1}, record.consumer_name)
    assert record.last_activity is not None
    stats = p.get_processor_stats()
    assert stats["total_processors"] == 1 and stats["processor_details"]["u1"]["message_count"] == 1
    p._stop_processor("u1")
    assert p.processors == {} and "u1" not in p.unique_ids and not record.thread.is_alive()


async def test_dead_worker_is_replaced_and_swept(caplog):
    p = Quiet(redis_url="redis://127.0.0.1:1")
    p._is_running = True
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert await p._create_processor_for_unique_id("u") is True
        first = p.processors["u"]
        first.thread.join(5)
    assert first.is_running is False
    assert any(m.startswith("Error in processor u: ") for m in caplog.messages)
    assert await p._create_processor_for_unique_id("u") is True
    assert p.processors["u"] is not first  # the ended worker was replaced
    p.processors["u"].thread.join(5)
    p._cleanup_idle_processors()
    assert p.processors == {} and "u" not in p.unique_ids


async def test_failed_creation_forgets_the_id(monkeypatch):
    p = Quiet()
    p.unique_ids.add("u")

    def refuse(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", refuse)
    assert await p._create_processor_for_unique_id("u") is False
    assert "u" not in p.unique_ids and p.processors == {}


def test_sweep_stops_workers_idle_longer_than_the_timeout():
    p = Quiet(processor_idle_timeout=10)
    now, steady = time.time(), time.monotonic()
    for uid, ago in [("fresh", 5), ("idle", 60), ("never", None)]:
        record = ProcessorInstance(uid, f"c-{uid}")
        # Both stamps, as a worker sets them; the monotonic one measures the idle time.
        record.last_activity = None if ago is None else now - ago
        record._active_at = None if ago is None else steady - ago
        p.processors[uid] = record
        p.unique_ids.add(uid)
    p._cleanup_idle_processors()
    assert list(p.processors) == ["fresh", "never"] and p.unique_ids == {"fresh", "never"}


@pytest.mark.parametrize("step, timeout, reaped", [(400.0, 300, False), (-3600.0, 1, True)],
                         ids=["forward-400s-keeps-the-active-one", "back-1h-reaps-the-idle-one"])
async def test_a_stepped_wall_clock_neither_reaps_an_active_worker_nor_keeps_an_idle_one(
        redis_server, monkeypatch, step, timeout, reaped):
    p = processor(redis_server, processor_idle_timeout=timeout)
    r = redis.Redis.from_url(redis_server.url)
    r.xadd(p.input_topic, {"data": '{"q": 1}', "unique_id": "u1"})
    p._is_running = True
    assert await p._create_processor_for_unique_id("u1") is True
    record = p.processors["u1"]
    assert wait_until(lambda: record.message_count == 1)
    shown = record.last_activity
    wall = time.time
    monkeypatch.setattr(time, "time", lambda: wall() + step)
    time.sleep(timeout + 0.3 if reaped else 0.1)
    p._cleanup_idle_processors()
    assert ("u1" in p.processors) is not reaped
    assert shown == pytest.approx(wall(), abs=30)  # shown as wall time, not stepped
    p._is_running = False
    p._stop_processor("u1")


@pytest.mark.parametrize("bad", [None, 3])
def test_record_and_stop_refuse_ids_that_are_not_text(bad):
    with pytest.raises(TypeError, match="unique_id"):
        ProcessorInstance(bad, "c")
    with pytest.raises(TypeError, match="unique_id"):
        Quiet()._stop_processor(bad)


async def test_publisher_without_client_writes_nothing():
    assert await Quiet()._publish_message_in_thread({"a": 1}) == ""
    with pytest.raises(TypeError, match="correlation_id"):
        await Quiet()._publish_message_in_thread({}, correlation_id=5)


async def test_cleanup_thread_ends_with_the_running_flag():
    p = Quiet()
    p._start_cleanup_thread()
    p._cleanup_thread.join(2)
    assert not p._cleanup_thread.is_alive() and p._cleanup_thread.daemon
    p._is_running = True
    p._start_cleanup_thread()
    assert p._cleanup_thread.is_alive()
    await p.stop()
    assert not p._cleanup_thread.is_alive()


async def test_worker_takes_over_what_a_dead_worker_left_pending(redis_server):
    p = processor(redis_server)
    r = redis.Redis.from_url(redis_server.url)
    group = f"{p.consumer_group}-u1"
    entry = r.xadd(p.input_topic, {"data": '{"q": "left"}', "unique_id": "u1"})
    r.xgroup_create(p.input_topic, group, id="0")
    r.xreadgroup(group, "node-u1-deadbeef", {p.input_topic: ">"}, count=1)
    r.xclaim(p.input_topic, group, "node-u1-deadbeef", 0, [entry], idle=120000)
    p._is_running = True
    await p._create_processor_for_unique_id("u1")
    assert wait_until(lambda: r.xlen(p.output_topic) == 1)
    assert wait_until(lambda: r.xpending(p.input_topic, group)["pending"] == 0)
    assert json.loads(r.xrange(p.output_topic)[0][1][b"data"])["message_id"] == entry.decode()
    p._is_running = False
    p._stop_processor("u1")
