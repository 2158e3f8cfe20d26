"""The historian compacts its parts as it runs: row groups added in place to one compacted file, so
a stop merges a bounded tail; every row once across compactions; a compaction cut short by a
crash is undone by the run that takes the folder."""

from __future__ import annotations

import asyncio
import json
import os
import struct
import subprocess
import sys
import time
import uuid

import pyarrow.parquet as pq
import pytest
import redis
import redis.asyncio
from eventually import eventually
from loopback import free_port
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff

from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor, recover_abandoned_parts
from nuvra_core.networking.tidecore import EventMessage

COMPACTED = "compacted.parquet"
PARTS_PER_COMPACTION = 32  # the historian compacts once this many parts wait


def step(i, episode="e1", skill_reward=1.0):
    return {"episode_id": episode, "step_number": i, "run_id": "r",
            "sim_data": {"result": {"sim_sensors": [float(i), 2.0, 3.0]}},
            "skill_data": {"action": [0.5], "teacher_reward": skill_reward}}


def parts_of(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("part-") and n.endswith(".parquet"))


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


async def take(h, i, entry=None, **kw):
    """One step as the loop takes it: its row pending with its entry's id, flushed at the cap."""
    await h.process_message(EventMessage(entry or f"{i}-0", 100.0 + i, step(i, **kw)))
    h._pending_ids.append(("s", entry or f"{i}-0"))
    if len(h._pending_rows) >= h.max_pending_rows:
        await h._drain_pending()


async def compacted(h):
    if h._compaction is not None:
        await asyncio.wrap_future(h._compaction)


def release(h):
    """What a SIGKILL does to a historian's folder locks."""
    for fd in h._part_locks.values():
        os.close(fd)
    h._part_locks.clear()


def steps_in(path):
    return pq.read_table(path, columns=["step_number"]).column(0).to_pylist()


async def test_a_long_run_compacts_as_it_goes_so_its_stop_merges_a_bounded_tail(redis_server, tmp_path):
    n = uuid.uuid4().hex[:8]
    topic, group = f"ep-{n}", f"g-{n}"
    client = redis.Redis.from_url(redis_server.url)
    rows = 1999  # with the record written again: 2,000 entries, 200 parts
    for i in range(rows):
        client.xadd(topic, {"data": json.dumps(step(i)), "timestamp": "100.5"})
    # A record written again under a new id, after the first is long compacted: left out.
    client.xadd(topic, {"data": json.dumps(step(3)), "timestamp": "100.5"})
    h = EventHistorianProcessor(redis_url=redis_server.url, output_path=str(tmp_path), input_topic=topic,
                                output_topic=topic, consumer_group=group, training_results_topic=None,
                                max_pending_rows=10)  # a part per 10 rows: 200 parts
    task = asyncio.create_task(h.start())
    try:
        def all_written():
            groups = client.xinfo_groups(topic)
            return bool(groups) and groups[0]["entries-read"] == rows + 1 and groups[0]["pending"] == 0

        assert await eventually(all_written, timeout=60)
        await compacted(h)
        folder = h._parts_dir
        # Compacted all along: the stop finds one file and fewer parts than start a compaction.
        assert COMPACTED in os.listdir(folder) and len(parts_of(folder)) < PARTS_PER_COMPACTION
        assert pq.ParquetFile(os.path.join(folder, COMPACTED)).num_row_groups > 1  # added to, group by group
        held = folder_bytes(folder)
    finally:
        started = time.perf_counter()
        await h.stop()
        await asyncio.wait_for(task, 30)
        stop_seconds = time.perf_counter() - started
        client.delete(topic)
        client.close()
    assert steps_in(h._output_file) == list(range(rows))
    assert not os.path.exists(folder)
    # The folder held little more than the file itself (today's parts were 8 times it).
    assert held < 2 * os.path.getsize(h._output_file)
    print(f"stop after {rows + 1} entries in 200 parts: {stop_seconds:.2f} s")


@pytest.mark.parametrize("entry, reward, kept", [
    ("3-0", 7.0, False),   # the same entry again (redelivered), whatever its row now reads
    ("9999-0", 1.0, False),  # the same row under a new entry (its sender wrote it again)
    ("9999-0", 7.0, True),   # a new entry with a row of its own
])
async def test_a_row_is_kept_once_across_compactions(tmp_path, entry, reward, kept):
    h = EventHistorianProcessor(output_path=str(tmp_path), max_pending_rows=5, training_results_topic=None)
    await h.init()
    # Redis away: no acknowledgement goes through, so every entry may be delivered again.
    h.redis_client = redis.asyncio.Redis(host="127.0.0.1", port=free_port(), retry=Retry(NoBackoff(), 0))
    for i in range(200):
        await take(h, i)
    await compacted(h)
    assert COMPACTED in os.listdir(h._parts_dir)  # step 3 is in the compacted file, not in a part
    await take(h, 3, entry=entry, skill_reward=reward)
    await h.disconnect()
    assert steps_in(h._output_file) == list(range(200)) + ([3] if kept else [])


def saved_footer(path, mark):
    """What the historian saves before adding row groups: where the footer was, the mark, the footer."""
    data = open(path, "rb").read()
    (length,) = struct.unpack("<I", data[-8:-4])
    at = len(data) - 8 - length
    return struct.pack("<QQ", at, len(mark)) + mark + data[at:], at


@pytest.mark.parametrize("went_through", [False, True])
async def test_a_compaction_cut_short_is_undone_and_one_that_went_through_is_kept(tmp_path, went_through):
    h = EventHistorianProcessor(output_path=str(tmp_path), max_pending_rows=5, training_results_topic=None)
    await h.init()
    for i in range(5 * PARTS_PER_COMPACTION):
        await take(h, i)
    await compacted(h)
    folder = h._parts_dir
    base, mark_file = os.path.join(folder, COMPACTED), os.path.join(folder, COMPACTED + ".through")
    mark = open(mark_file, "rb").read()
    saved, at = saved_footer(base, mark)
    for i in range(5 * PARTS_PER_COMPACTION, 5 * PARTS_PER_COMPACTION + 20):  # four parts not compacted yet
        await take(h, i)
    if went_through:
        await asyncio.get_running_loop().run_in_executor(h._worker, h._compact_running)
        assert parts_of(folder) == [] and open(mark_file, "rb").read() != mark
    else:  # killed half-way through adding them: pages written over the old footer, no new footer
        with open(base, "r+b") as f:
            f.seek(at)
            f.write(b"\x15" * 4000)
    with open(base + ".footer", "wb") as f:  # the saved footer the crash left behind
        f.write(saved)
    release(h)  # the historian dies here

    found = recover_abandoned_parts(str(tmp_path))

    total = 5 * PARTS_PER_COMPACTION + 20
    assert found == [(h._output_file, total)]
    assert steps_in(h._output_file) == list(range(total))
    assert not os.path.exists(folder)


async def test_a_later_historian_on_the_output_takes_a_compacted_folder_first(tmp_path):
    dead = EventHistorianProcessor(output_path=str(tmp_path), max_pending_rows=5, training_results_topic=None)
    await dead.init()
    for i in range(5 * PARTS_PER_COMPACTION + 10):
        await take(dead, i)
    await compacted(dead)
    release(dead)

    later = EventHistorianProcessor(output_path=str(tmp_path), max_pending_rows=5, training_results_topic=None)
    await later.init()
    assert later._adopted_parts == [dead._parts_dir]
    for i in range(1000, 1000 + 5 * PARTS_PER_COMPACTION):  # enough for its own compaction, which takes them in
        await take(later, i)
    await compacted(later)
    assert not os.path.exists(dead._parts_dir)
    await later.disconnect()
    assert steps_in(later._output_file) == list(range(5 * PARTS_PER_COMPACTION + 10)) + list(
        range(1000, 1000 + 5 * PARTS_PER_COMPACTION))


async def test_the_cycle_file_is_compacted_too_its_metadata_row_once(tmp_path):
    h = EventHistorianProcessor(output_path=str(tmp_path), total_cycles=50, training_results_topic="tr")
    await h.init()
    await take(h, 0)
    cycles = PARTS_PER_COMPACTION + 8
    for _ in range(cycles):  # a part per cycle, each with the file's metadata row first
        await h._handle_training_result({"type": "ppo_training_result"})
    await asyncio.get_running_loop().run_in_executor(h._worker, h._compact_running)
    assert os.listdir(h._cycle_parts_dir) == [COMPACTED, COMPACTED + ".through"]
    await h.disconnect()
    rows = pq.read_table(h._cycle_output_file).to_pylist()
    assert [(r["cycle_index"], r["is_metadata"]) for r in rows] == [(0, True)] + [(i, False) for i in range(1, cycles + 1)]


# A long run, as the main job feeds the historian (batches of 500, entries acknowledged on a real
# Redis), in a child of its own: the C heap's bytes in use (malloc's own count, not the resident
# size, which the allocator's free pages blur) sampled after each compaction past a warm-up.
GROWTH = """
import asyncio, ctypes, statistics, sys, tempfile
import redis.asyncio
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Mallinfo2

def in_use():
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd

async def main(url, rows, warmup):
    h = EventHistorianProcessor(output_path=tempfile.mkdtemp(), max_pending_rows=500, training_results_topic=None)
    await h.init()
    h.redis_client = redis.asyncio.Redis.from_url(url)
    samples = []
    for i in range(rows):
        step = {"episode_id": f"e{i // 200}", "step_number": i % 200, "run_id": "r",
                "sim_data": {"result": {"sim_sensors": [float(i), 2.0, 3.0], "sim_terminated": i % 200 == 199}},
                "skill_data": {"action": [0.5], "teacher_reward": 1.0}}
        await h.process_message(EventMessage(f"{i}-0", 100.0 + i, step))
        h._pending_ids.append(("s", f"{i}-0"))
        if len(h._pending_rows) >= 500:
            await h._drain_pending()
            if h._compaction is not None and i >= warmup:
                await asyncio.wrap_future(h._compaction)
                samples.append((i, in_use()))
    half = len(samples) // 2
    first, second = samples[:half], samples[half:]
    rows_apart = statistics.median(r for r, _ in second) - statistics.median(r for r, _ in first)
    grown = statistics.median(b for _, b in second) - statistics.median(b for _, b in first)
    print(grown / rows_apart * 1000)
    await h.disconnect()

asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
"""


def test_a_long_run_holds_no_more_memory_with_every_row(redis_server):
    # Past the warm-up (the repeat check's window of recent rows filled) nothing grows with the
    # rows: a leak of 8 bytes a row would be 8,000 bytes per 1,000 rows here.
    done = subprocess.run([sys.executable, "-c", GROWTH, redis_server.url, "360000", "160000"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    per_thousand = float(done.stdout.split()[-1])
    assert per_thousand < 2000, f"{per_thousand:.0f} bytes more in use per 1,000 rows"


# The historian's files as another user than root sees them: the child loads what it needs, then
# becomes uid 65534 for good (no capability reads for it) and writes with umask 0, so a mode left
# to chance shows as it is.
AS_ANOTHER_USER = """
import asyncio, json, os, stat, sys, tempfile
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage

def step(i):
    return {"episode_id": "e", "step_number": i, "run_id": "r",
            "sim_data": {"result": {"sim_sensors": [float(i), 2.0]}}, "skill_data": {"action": [0.5]}}

async def run(folder, cycles):
    h = EventHistorianProcessor(output_path=folder, max_pending_rows=5, training_results_topic="tr", total_cycles=3)
    await h.init()
    for i in range(5 * 40):  # more parts than start a compaction
        await h.process_message(EventMessage(f"{i}-0", 1.0 + i, step(i)))
        h._pending_ids.append(("s", f"{i}-0"))
        if len(h._pending_rows) >= 5:
            await h._drain_pending()
    for _ in range(cycles):
        await h._handle_training_result({"type": "ppo_training_result"})
    if h._compaction is not None:
        await asyncio.wrap_future(h._compaction)
    return h

def modes(folder):
    return {os.path.relpath(os.path.join(d, n), folder): stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode)
            for d, dirs, files in os.walk(folder) for n in dirs + files}

asyncio.run(run(tempfile.mkdtemp(), 1))  # everything it loads is loaded: as another user only the folder differs
folder = sys.argv[1]
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
os.umask(0)
async def main():
    h = await run(folder, 2)
    running = modes(folder)
    mark = open(os.path.join(h._parts_dir, "compacted.parquet.through")).read()
    parts = [n for n in os.listdir(h._parts_dir) if n.startswith("part-")]
    await h.disconnect()
    print(json.dumps({"running": running, "mark": mark, "parts": parts, "stopped": modes(folder), "uid": os.getuid()}))
asyncio.run(main())
"""


def test_every_file_the_historian_makes_has_its_own_mode_and_its_owner_reads_the_marks_back():
    import json
    import shutil
    import tempfile

    if os.geteuid() != 0:
        pytest.skip("becoming uid 65534 needs root")
    folder = tempfile.mkdtemp(prefix="nuvra-historian-", dir="/tmp")  # /tmp: any user may reach it
    try:
        os.chown(folder, 65534, 65534)
        done = subprocess.run([sys.executable, "-c", AS_ANOTHER_USER, folder], capture_output=True, text=True,
                              timeout=120, cwd="/")
        assert done.returncode == 0, done.stderr[-3000:]
        seen = json.loads(done.stdout.splitlines()[-1])
    finally:
        shutil.rmtree(folder)
    assert seen["uid"] == 65534 and seen["mark"].split()[0].isdigit() and seen["parts"]
    for when in ("running", "stopped"):
        for name, mode in seen[when].items():
            want = 0o755 if name.endswith(".parts") else 0o644
            assert mode == want, f"{when}: {name} has mode {mode:o}, not {want:o}"
    assert sorted(seen["running"]) == sorted(
        [n for n in seen["running"] if n.endswith((".parts", ".parquet", ".through", ".ids"))])
    # The step file and the cycle file, nothing else.
    assert len(seen["stopped"]) == 2 and all(n.endswith(".parquet") for n in seen["stopped"])
