"""The historian's own loop on a real redis-server: groups, acknowledgement with the part files,
taking over pending entries, a historian killed by SIGKILL and restarted, and the callback."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid
from functools import partial
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pyarrow.parquet as pq
import pytest
import redis
from eventually import eventually, wait_until

from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor

LOGGER = "nuvra_core.networking.remote_historian.v2.ledgerrelay"


def part_files(folder):
    """The part files of a parts folder (their entry ids lie beside them)."""
    return sorted(name for name in os.listdir(folder) if name.endswith(".parquet"))


def names():
    n = uuid.uuid4().hex[:8]
    return dict(input_topic=f"ep-{n}", training_results_topic=f"tr-{n}", consumer_group=f"g-{n}")


def step_fields(n, episode="e1", done=False):
    data = {"episode_id": episode, "step_number": n,
            "sim_data": {"result": {"sim_sensors": [float(n), 1.0], "sim_terminated": done}},
            "skill_data": {"action": [0.5], "teacher_reward": 1.0}}
    return {"data": json.dumps(data), "timestamp": "100.5"}


def pending(client, topic, group):
    return client.xpending(topic, group)["pending"]


# This processor's flushes and restarts take longer than the helpers' default wait.
wait_for = partial(wait_until, timeout=10.0)
until = partial(eventually, timeout=10.0)


@pytest.fixture
def client(redis_server):
    c = redis.Redis.from_url(redis_server.url)
    yield c
    c.close()


async def run_until(h, condition, timeout=10.0):
    task = asyncio.create_task(h.start())
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline and not task.done():
        await asyncio.sleep(0.02)
    assert condition()
    return task


async def stop(h, task):
    await h.stop()
    await asyncio.wait_for(task, 10)


async def test_entries_are_acknowledged_with_the_part_file_that_holds_their_rows(redis_server, client, tmp_path,
                                                                                 caplog):
    n = names()
    client.xadd(n["training_results_topic"], {"data": json.dumps({"type": "ppo_training_result"})})
    for i in range(3):
        client.xadd(n["input_topic"], step_fields(i, done=i == 2))
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    # start() runs init itself when the runner did not.
    task = await run_until(h, lambda: len(h._pending_rows) == 3)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 3
    client.xadd(n["training_results_topic"], {"data": json.dumps({"type": "ppo_training_result"})})
    assert await until(lambda: pending(client, n["input_topic"], n["consumer_group"]) == 0)
    # The result that drained the rows is acknowledged after their entries.
    assert await until(lambda: pending(client, n["training_results_topic"], n["consumer_group"]) == 0)
    # Entries that can never be recorded are acknowledged after their error line.
    bad = [client.xadd(n["input_topic"], {"data": "{not json"}),
           client.xadd(n["input_topic"], {"data": "[1, 2]"}),
           client.xadd(n["input_topic"], {"data": json.dumps({"skill_data": {"teacher_reward": "x"}})})]
    client.xadd(n["input_topic"], step_fields(3))
    assert await until(lambda: len(h._pending_rows) == 1)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 1
    await stop(h, task)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 0
    for entry_id in bad:
        assert f"[EventHistorian] Error processing message {entry_id!r}" in caplog.text
    steps = pq.read_table(h._output_file)
    assert steps.column("step_number").to_pylist() == [0, 1, 2, 3]
    assert steps.column("timestamp").to_pylist() == [100.5] * 4
    # The result written before the group existed was never delivered: one cycle only.
    cycles = pq.read_table(h._cycle_output_file).to_pylist()
    assert [r["average_reward"] for r in cycles] == [None, 3.0]


async def test_a_restart_takes_over_what_the_group_left_pending(redis_server, client, tmp_path, caplog,
                                                                 monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.2")
    n = names()
    for topic in (n["input_topic"], n["training_results_topic"]):
        client.xgroup_create(topic, n["consumer_group"], id="0", mkstream=True)
    for i in range(4):
        client.xadd(n["input_topic"], step_fields(i))
    # A consumer that read the entries and died before writing them: taken once past the threshold.
    client.xreadgroup(n["consumer_group"], "dead", {n["input_topic"]: ">"}, count=10)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 4
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), max_pending_rows=3, **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    # The cap drained the first three; their entries are acknowledged once their part is written,
    # the fourth waits.
    task = await run_until(
        h, lambda: len(h._pending_rows) == 1 and pending(client, n["input_topic"], n["consumer_group"]) == 1)
    assert part_files(h._parts_dir) == ["part-00000.parquet"]
    await stop(h, task)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 0
    assert f"[EventHistorian] Consumer group '{n['consumer_group']}' already exists for topic '{n['input_topic']}'" \
        in caplog.text
    assert pq.read_table(h._output_file).column("step_number").to_pylist() == [0, 1, 2, 3]


async def test_only_the_episode_stream_without_a_training_results_topic(redis_server, client, tmp_path):
    n = names()
    n["training_results_topic"] = None
    client.xadd(n["input_topic"], step_fields(0))
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    await stop(h, task)
    assert [g["name"] for g in client.xinfo_groups(n["input_topic"])] == [n["consumer_group"].encode()]
    assert pq.read_table(h._output_file).num_rows == 1


async def test_a_cancelled_start_still_writes_and_merges(redis_server, client, tmp_path):
    n = names()
    client.xadd(n["input_topic"], step_fields(0))
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert pq.read_table(h._output_file).num_rows == 1
    assert pending(client, n["input_topic"], n["consumer_group"]) == 0


LONE = "bad\ud800"  # valid JSON ("\\ud800"), yet no UTF-8 holds it


def with_lone_surrogate(field):
    data = json.loads(step_fields(1)["data"])
    if field == "sensor name":
        data["sim_data"]["result"]["sensor_names"] = [LONE, "b"]
    elif field == "sim_id":
        data["sim_data"]["sim_id"] = LONE
    else:
        data[field] = LONE
    return {"data": json.dumps(data), "timestamp": "100.5"}


@pytest.mark.parametrize("field", ["episode_id", "sim_id", "run_id", "scenario", "sensor name"])
async def test_a_lone_surrogate_in_a_step_never_stalls_the_flushes(redis_server, client, tmp_path, field):
    n = names()
    client.xadd(n["input_topic"], step_fields(0))
    client.xadd(n["input_topic"], with_lone_surrogate(field))
    client.xadd(n["input_topic"], step_fields(2))
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), max_pending_rows=2, **n)
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    # The cap's flush held the odd step: its entry is acknowledged with the row written.
    assert pending(client, n["input_topic"], n["consumer_group"]) == 1
    client.xadd(n["input_topic"], step_fields(3))
    assert await until(lambda: pending(client, n["input_topic"], n["consumer_group"]) == 0)
    await stop(h, task)
    rows = pq.read_table(h._output_file).to_pylist()
    assert [r["step_number"] for r in rows] == [0, 1, 2, 3]
    if field == "sensor name":
        assert [r["bad"] for r in rows] == [0.0, 1.0, 2.0, 3.0]  # U+FFFD is no column character
    else:
        assert rows[1][field] == "bad\ufffd"


async def test_a_lone_surrogate_in_a_skill_name_reaches_step_and_cycle_rows(redis_server, client, tmp_path):
    n = names()
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    task = await run_until(h, lambda: client.exists(n["training_results_topic"]))
    client.xadd(n["input_topic"], {"data": json.dumps({"type": "skill_training_started", "skill_name": LONE})})
    client.xadd(n["input_topic"], step_fields(0, done=True))
    assert await until(lambda: len(h._pending_rows) == 1)
    client.xadd(n["training_results_topic"], {"data": json.dumps({"type": "ppo_training_result"})})
    assert await until(lambda: pending(client, n["input_topic"], n["consumer_group"]) == 0
                       and pending(client, n["training_results_topic"], n["consumer_group"]) == 0)
    await stop(h, task)
    assert pq.read_table(h._output_file).column("skill_name").to_pylist() == ["bad\ufffd"]
    cycles = pq.read_table(h._cycle_output_file).to_pylist()
    assert [(r["skill_name"], r["average_reward"]) for r in cycles] == [(None, None), ("bad\ufffd", 1.0)]


async def test_the_pending_cap_holds_before_any_step_gave_a_width(redis_server, client, tmp_path):
    n = names()
    # An inference-only run: observations, never an action.
    for i in range(5):
        data = {"episode_id": "e", "step_number": i, "sim_data": {"observation": [float(i)]}}
        client.xadd(n["input_topic"], {"data": json.dumps(data)})
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), max_pending_rows=2, **n)
    task = await run_until(h, lambda: len(h._pending_rows) == 1 and len(part_files(h._parts_dir)) == 2)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 1
    await stop(h, task)
    table = pq.read_table(h._output_file)
    assert table.column("step_number").to_pylist() == list(range(5))
    assert table.column("s_0").to_pylist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert not any(name.startswith("a_") for name in table.schema.names)


def live_consumers(client, topic, group):
    return {c["name"].decode(): c["pending"] for c in client.xpending(topic, group)["consumers"]}


async def test_a_running_historian_takes_over_a_dead_consumers_entries_and_keeps_its_own(
        redis_server, client, tmp_path, caplog, monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.3")
    n = names()
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    client.xadd(n["input_topic"], step_fields(0))
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    # Another historian of the group read two steps and died; this one goes on idle.
    for i in (1, 2):
        client.xadd(n["input_topic"], step_fields(i))
    client.xreadgroup(n["consumer_group"], "dead", {n["input_topic"]: ">"}, count=10)
    assert await until(lambda: len(h._pending_rows) == 3)
    assert live_consumers(client, n["input_topic"], n["consumer_group"]) == {h.consumer_name: 3}
    # The row held in memory all along was never taken for a dead one's: delivered once, not given up.
    [held] = client.xpending_range(n["input_topic"], n["consumer_group"], "-", "+", 1)
    assert held["times_delivered"] == 1
    assert "given up" not in caplog.text
    await stop(h, task)
    assert pq.read_table(h._output_file).column("step_number").to_pylist() == [0, 1, 2]
    assert pending(client, n["input_topic"], n["consumer_group"]) == 0


# Keeping its held entries fresh, a historian took back an entry another historian's sweep had
# claimed meanwhile, and both wrote its row.
async def test_an_entry_another_historian_claimed_meanwhile_stays_with_it(redis_server, client, tmp_path,
                                                                           monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "2")  # held entries touched every 0.5 s
    n = names()
    topic, group = n["input_topic"], n["consumer_group"]
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    client.xadd(topic, step_fields(0))
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    [entry] = client.xpending_range(topic, group, "-", "+", 1)
    owners = []
    # The other one keeps its claim fresh for a few of this one's touches; each look comes before
    # its next claim, so a touch that took the entry back is seen.
    for _ in range(40):
        client.xclaim(topic, group, "other", 0, [entry["message_id"]], justid=True)
        await asyncio.sleep(0.05)
        owners.append(client.xpending_range(topic, group, "-", "+", 1)[0]["consumer"].decode())
    assert set(owners) == {"other"}
    await stop(h, task)
    assert pending(client, topic, group) == 0


async def test_an_entry_delivered_five_times_is_given_up(redis_server, client, tmp_path, caplog, monkeypatch):
    monkeypatch.setenv("NUVRA_PENDING_CLAIM_IDLE_S", "0.2")
    n = names()
    client.xgroup_create(n["input_topic"], n["consumer_group"], id="0", mkstream=True)
    poison = client.xadd(n["input_topic"], step_fields(0)).decode()
    client.xreadgroup(n["consumer_group"], "dead", {n["input_topic"]: ">"}, count=1)
    for _ in range(4):  # four more consumers took it and died on it
        client.xclaim(n["input_topic"], n["consumer_group"], "dead", 0, [poison])
    client.xadd(n["input_topic"], step_fields(1))
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    assert await until(lambda: f"Entry {poison} of stream '{n['input_topic']}' given up after 5 deliveries"
                       in caplog.text)
    await stop(h, task)
    assert pending(client, n["input_topic"], n["consumer_group"]) == 0
    assert pq.read_table(h._output_file).column("step_number").to_pylist() == [1]


@pytest.mark.parametrize("loss", ["FLUSHALL", "deleted stream"])
async def test_a_redis_that_lost_its_data_is_recorded_again(redis_server, client, tmp_path, caplog, loss):
    n = names()
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    client.xadd(n["input_topic"], step_fields(0))
    task = await run_until(h, lambda: len(h._pending_rows) == 1)
    if loss == "FLUSHALL":
        client.flushall()
    else:
        client.delete(n["input_topic"])
    assert await until(lambda: "was gone" in caplog.text)
    client.xadd(n["input_topic"], step_fields(1))
    assert await until(lambda: len(h._pending_rows) == 2)
    await stop(h, task)
    assert pq.read_table(h._output_file).column("step_number").to_pylist() == [0, 1]
    gone = [r for r in caplog.records if "was gone" in r.getMessage()]
    assert len(gone) == (2 if loss == "FLUSHALL" else 1)  # each lost stream once
    assert not [r for r in caplog.records if r.levelname == "ERROR"]


async def test_redis_down_is_one_error_line_then_service_resumes(start_own_redis, tmp_path, caplog):
    own = start_own_redis()
    n = names()
    h = EventHistorianProcessor(redis_url=own.url, output_path=str(tmp_path), **n)
    caplog.set_level(logging.DEBUG, LOGGER)
    task = await run_until(h, lambda: h._is_running)
    own.stop()
    assert await until(lambda: "Error reading the historian's streams" in caplog.text)
    # Reads pause 0.5 s, doubling: a few failed reads in these seconds, and still one line.
    await asyncio.sleep(2.0)
    again = start_own_redis(port=own.port)
    c = redis.Redis.from_url(again.url)
    c.xadd(n["input_topic"], step_fields(7))
    assert await until(lambda: len(h._pending_rows) == 1, timeout=15)
    await stop(h, task)
    c.close()
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("Error reading the historian's streams: ")
    assert sum("again after" in r.getMessage() for r in caplog.records if r.levelname == "INFO") == 1
    assert pq.read_table(h._output_file).column("step_number").to_pylist() == [7]


CHILD = """
import asyncio, os, signal, sys
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor

class Historian(EventHistorianProcessor):
    async def connect(self, *args, **kw):
        await super().connect(*args, **kw)
        if os.environ.get("HOLD_ACKS"):
            # The kill then comes between a written batch and its acknowledgement.
            async def held(*args, **kw):
                await asyncio.Event().wait()
            self.redis_client.xack = held

async def main():
    url, episodes, results, group, out, batch = sys.argv[1:7]
    h = Historian(redis_url=url, input_topic=episodes, training_results_topic=results,
                  consumer_group=group, output_path=out, max_pending_rows=int(batch))
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: asyncio.ensure_future(h.stop()))
    await h.start()

asyncio.run(main())
"""


def start_child(redis_server, n, out, batch=7, hold_acks=False):
    return subprocess.Popen([sys.executable, "-c", CHILD, redis_server.url, n["input_topic"],
                             n["training_results_topic"], n["consumer_group"], str(out), str(batch)],
                            env={**os.environ, "NUVRA_RUN_ID": "killrun", "NUVRA_PENDING_CLAIM_IDLE_S": "1",
                                 **({"HOLD_ACKS": "1"} if hold_acks else {})})


def all_step_numbers(out):
    numbers = []
    for path in Path(out).rglob("*.parquet"):
        if path.is_file() and "cycle_summary" not in str(path):
            numbers += pq.read_table(path).column("step_number").to_pylist()
    return numbers


def test_a_killed_historian_loses_no_acknowledged_row(redis_server, client, tmp_path):
    n = names()
    out = tmp_path / "out"
    group_of = lambda: client.xinfo_groups(n["input_topic"])[0]  # noqa: E731
    summary = lambda: client.xpending(n["input_topic"], n["consumer_group"])  # noqa: E731
    child = start_child(redis_server, n, out)
    try:
        assert wait_for(lambda: client.exists(n["input_topic"]) and client.xinfo_groups(n["input_topic"]))
        for i in range(60):
            client.xadd(n["input_topic"], step_fields(i))
        # Some rows are in closed parts (acknowledged), the rest wait in the child's memory.
        assert wait_for(lambda: group_of()["entries-read"] == 60 and summary()["pending"] < 7)
        child.send_signal(signal.SIGKILL)
        child.wait(10)
        assert summary()["pending"] > 0
        dead = {c["name"] for c in summary()["consumers"]}
        crashed = out / "v2_event_historian_killrun.parquet.parts"
        crashed_parts = part_files(crashed)
        assert len(crashed_parts) == 60 // 7
        for i in range(60, 80):
            client.xadd(n["input_topic"], step_fields(i))
        child = start_child(redis_server, n, out)
        assert wait_for(lambda: group_of()["entries-read"] == 80
                        and not dead & {c["name"] for c in summary()["consumers"]}, timeout=20)
        child.send_signal(signal.SIGTERM)
        assert child.wait(20) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert summary()["pending"] == 0
    # Every row is in the one file, once: the crashed run's parts were taken into the restarted
    # run's merge (which wrote under a time-stamped name, the crashed run's name being taken).
    assert sorted(all_step_numbers(out)) == list(range(80))
    assert not crashed.exists() and not list(out.glob("*.parts"))
    (final,) = [p.name for p in out.glob("*.parquet") if p.is_file()]
    assert re.fullmatch(r"v2_event_historian_killrun_\d+\.parquet", final)


def test_a_historian_killed_three_times_between_a_write_and_its_acknowledgement_keeps_each_row_once(
        redis_server, client, tmp_path):
    n = names()
    out = tmp_path / "out"
    total, batch = 8000, 500
    client.xgroup_create(n["input_topic"], n["consumer_group"], id="0", mkstream=True)
    with client.pipeline(transaction=False) as pipe:
        for i in range(total):
            pipe.xadd(n["input_topic"], step_fields(i % 2000, episode=f"e{i // 2000}"))
        pipe.execute()
    parts = lambda: [p for p in out.rglob("part-*.parquet")]  # noqa: E731
    child = None
    try:
        for kill in range(3):
            written = len(parts())
            child = start_child(redis_server, n, out, batch=batch, hold_acks=True)
            # A batch is written (its rows a part of their own), and its acknowledgement never goes out.
            assert wait_for(lambda: len(parts()) > written, timeout=30)
            child.send_signal(signal.SIGKILL)
            child.wait(10)
        # Each killed run's step folder holds rows (its cycle folder, empty, is taken by the next run).
        assert len([p for p in out.glob("*.parts") if "cycle_summary" not in p.name]) == 3
        child = start_child(redis_server, n, out, batch=batch)
        assert wait_for(lambda: client.xinfo_groups(n["input_topic"])[0]["entries-read"] == total
                        and client.xpending(n["input_topic"], n["consumer_group"])["pending"] == 0, timeout=60)
        child.send_signal(signal.SIGTERM)
        assert child.wait(30) == 0
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
    # The crashed runs' rows are taken in, the rows written twice by redelivery kept once.
    assert not list(out.glob("*.parts"))
    (final,) = [p for p in out.glob("*.parquet") if p.is_file() and "cycle_summary" not in p.name]
    rows = pq.read_table(final, columns=["episode_id", "step_number"]).to_pylist()
    assert len(rows) == total
    assert sorted((r["episode_id"], r["step_number"]) for r in rows) == sorted(
        (f"e{i // 2000}", i % 2000) for i in range(total))


def readers(client):
    """The connections waiting in XREADGROUP."""
    return {c["id"] for c in client.client_list() if c["cmd"] == "xreadgroup"}


def only_live_ones_hold(client, n):
    """No entry is pending for a consumer that stopped reading (a killed one's were claimed)."""
    return all(c["idle"] < 1000 for c in client.xinfo_consumers(n["input_topic"], n["consumer_group"]) if c["pending"])


def test_replicas_on_one_folder_and_run_id_write_each_row_once_in_files_of_their_own(redis_server, client, tmp_path):
    n = names()
    out = tmp_path / "out"
    topic, group = n["input_topic"], n["consumer_group"]
    client.xgroup_create(topic, group, id="0", mkstream=True)
    read = lambda: client.xinfo_groups(topic)[0]["entries-read"]  # noqa: E731
    summary = lambda: client.xpending(topic, group)  # noqa: E731
    replicas = [start_child(redis_server, n, out) for _ in range(3)]
    later = None
    try:
        # Each reserves names of its own at its start, before any row: three step and three cycle folders.
        assert wait_for(lambda: out.is_dir() and len(list(out.glob("*.parquet.parts"))) == 6, timeout=30)
        for i in range(300):
            client.xadd(topic, step_fields(i))
        assert wait_for(lambda: read() == 300, timeout=30)
        time.sleep(1.0)  # a batch at its cap is written by now: the killed one holds its rows written or in memory
        victim = replicas.pop(0)
        victim.send_signal(signal.SIGKILL)
        victim.wait(10)
        for i in range(300, 600):
            client.xadd(topic, step_fields(i))
        # The live replicas take what the killed one held pending (rows it had in memory).
        assert wait_for(lambda: read() == 600 and only_live_ones_hold(client, n), timeout=30)
        for replica in replicas:
            replica.send_signal(signal.SIGTERM)
        assert [replica.wait(30) for replica in replicas] == [0, 0]
        # A replica started again on the folder takes in the parts the killed one left (a consumer
        # shows in XINFO only once it got an entry: its connection waiting in XREADGROUP is the sign).
        before = readers(client)
        later = start_child(redis_server, n, out)
        assert wait_for(lambda: readers(client) - before and only_live_ones_hold(client, n), timeout=30)
        later.send_signal(signal.SIGTERM)
        assert later.wait(30) == 0
    finally:
        for child in [*replicas, later]:
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
    assert summary()["pending"] == 0
    files = [p for p in out.glob("*.parquet") if p.is_file() and "cycle_summary" not in p.name]
    numbers = [s for f in files for s in pq.read_table(f).column("step_number").to_pylist()]  # every file whole
    assert sorted(numbers) == list(range(600))
    assert len(files) >= 3 and not list(out.glob("*.parts"))


# --- the cycle-metrics callback ---------------------------------------------------------------

class Recorder(BaseHTTPRequestHandler):
    requests: list = []
    delay = 0.0

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        type(self).requests.append((self.path, body.decode(), self.headers["Content-Type"]))
        time.sleep(type(self).delay)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def http_server():
    handler = type("Handler", (Recorder,), {"requests": [], "delay": 0.0})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server, handler
    server.shutdown()
    server.server_close()


async def test_callback_reports_each_cycle_with_the_body_of_its_time(http_server, tmp_path):
    server, handler = http_server
    h = EventHistorianProcessor(output_path=str(tmp_path), callback_url=f"http://127.0.0.1:{server.server_port}//",
                                job_id="job/7 x", total_cycles=9)
    await h.init()
    await h.process_message(msg({"type": "skill_training_started", "skill_name": "s", "total_cycles": 20}))
    await h.process_message(msg({"episode_id": "e", "skill_data": {"action": [1], "teacher_reward": 2.5},
                                 "sim_data": {"observation": [1], "result": {"terminated": True}}}))
    await h.process_message(msg({"type": "ppo_training_result", "steps_per_sec": 120.0}))
    await h.process_message(msg({"training_result": {"status": "success", "steps_per_sec": 3}}))
    await h.disconnect()
    assert not h._callback_tasks
    bodies = [json.loads(b) for _, b, _ in handler.requests]
    assert {p for p, _, _ in handler.requests} == {"/internal/jobs/job%2F7%20x/cycle-metrics"}
    assert {t for _, _, t in handler.requests} == {"application/json"}
    assert sorted(bodies, key=lambda b: b["iteration"]) == [
        {"iteration": 0, "mean_reward": 2.5, "skill_name": "s", "total_iterations": 20, "steps_per_sec": 120.0},
        {"iteration": 1, "mean_reward": 0.0, "skill_name": "s", "total_iterations": 20, "steps_per_sec": None},
    ]
    assert list(json.loads(handler.requests[0][1])) == ["iteration", "mean_reward", "skill_name", "total_iterations",
                                                        "steps_per_sec"]


@pytest.mark.parametrize("kw", [dict(callback_url="http://127.0.0.1:9"), dict(job_id="j")])
async def test_no_callback_without_both_address_and_job(tmp_path, kw):
    h = EventHistorianProcessor(output_path=str(tmp_path), **kw)
    await h.init()
    await h.process_message(msg({"type": "ppo_training_result"}))
    assert not h._callback_tasks
    await h.disconnect()


async def test_a_slow_callback_times_out_and_is_logged(http_server, tmp_path, caplog):
    server, handler = http_server
    handler.delay = 6.5
    h = EventHistorianProcessor(output_path=str(tmp_path), callback_url=f"http://127.0.0.1:{server.server_port}",
                                job_id="j")
    await h.init()
    caplog.set_level(logging.DEBUG, LOGGER)
    started = time.monotonic()
    await h.process_message(msg({"type": "ppo_training_result"}))
    assert time.monotonic() - started < 1.0  # the loop does not wait for the request
    await asyncio.wait_for(asyncio.gather(*h._callback_tasks), 10)
    assert "[EventHistorian] Cycle metrics callback failed:" in caplog.text
    assert "timed out" in caplog.text.lower()


def msg(data):
    from nuvra_core.networking.tidecore import EventMessage
    return EventMessage("1-0", 1.0, data)
