"""Step records through the historian, against pyarrow reading the same records and writing the same rows.

Per round the historian takes N step records (16 observation and 4 action values each) through
process_message, drains them into one part file and merges the part into the final file at
disconnect (with its dedupe: one part without a repeated row is moved into place, not rewritten;
a part this process wrote and found free of repeats while writing it is not read back either).
The baseline takes the same messages and does the same work the fastest way pyarrow offers: it
reads each record's fields straight into one Python list per column (no per-row dict), makes one
Arrow array per column on the same schema and writes the table with pq.write_table (the same
compression and encodings as the historian's writer). Both write to a temporary directory of the
same disk. It prints the median of the rate ratios (historian rows/s divided by pyarrow's; above 1
means the historian is faster) over alternating rounds, and both rates.

Then a long run in small parts (the main job's batch of 500 rows): the stop after a minute's worth
of the main job's steps (11,500 rows) and after ten minutes' and an hour's worth (115,000 and
630,000 rows), with the most disk its folder held while it ran against the final file's size, and
the process's resident memory before the stop and at its peak during it. The historian compacts
as it runs, so the stop merges a bounded tail whatever the run's length.
"""

import asyncio
import os
import shutil
import statistics
import tempfile
import threading
import time

import pyarrow as pa
import pyarrow.parquet as pq
from paired import alternate, show

from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage

N = 20000
ROUNDS = 15
OBS, ACT = 16, 4


def step(i):
    return {
        "episode_id": f"episode-{i // 200}",
        "step_number": i % 200,
        "run_id": "bench-run",
        "sim_data": {"sim_id": "sim-1", "result": {"sim_sensors": [i * 0.01 + k for k in range(OBS)],
                                                    "sim_terminated": i % 200 == 199, "truncated": False}},
        "skill_data": {"action": [0.1 * k for k in range(ACT)], "teacher_reward": 0.5},
    }


SCHEMA = pa.schema(
    [("run_id", pa.string()), ("sim_id", pa.string()), ("episode_id", pa.string()), ("step_number", pa.int64()),
     ("timestamp", pa.float64()), ("skill_name", pa.string()), ("scenario", pa.string()), ("reward", pa.float64()),
     ("terminated", pa.bool_()), ("truncated", pa.bool_())]
    + [(f"s_{k}", pa.float64()) for k in range(OBS)] + [(f"a_{k}", pa.float64()) for k in range(ACT)])


async def historian_round(messages, directory):
    h = EventHistorianProcessor(output_path=directory, max_pending_rows=N + 1)
    await h.init()
    started = time.perf_counter()
    for m in messages:
        await h.process_message(m)
    await h._drain_pending()
    await h.disconnect()
    elapsed = time.perf_counter() - started
    assert pq.read_metadata(h._output_file).num_rows == N
    return elapsed


def pyarrow_round(messages, directory):
    # Timed with the freeing of its columns, as the historian's round frees its pending rows.
    started = time.perf_counter()
    pyarrow_write(messages, directory)
    return time.perf_counter() - started


def pyarrow_write(messages, directory):
    columns = [[] for _ in SCHEMA]
    (run_id, sim_id, episode_id, step_number, timestamp, skill_name, scenario, reward, terminated,
     truncated) = (c.append for c in columns[:10])
    observations, actions = [c.append for c in columns[10:10 + OBS]], [c.append for c in columns[10 + OBS:]]
    for m in messages:
        record = m.data
        sim, skill = record["sim_data"], record["skill_data"]
        result = sim["result"]
        run_id(record["run_id"])
        sim_id(sim["sim_id"])
        episode_id(record["episode_id"])
        step_number(record["step_number"])
        timestamp(m.timestamp)
        skill_name(None)
        scenario(None)
        reward(skill["teacher_reward"])
        terminated(result["sim_terminated"])
        truncated(result["truncated"])
        for add, v in zip(observations, result["sim_sensors"]):
            add(v)
        for add, v in zip(actions, skill["action"]):
            add(v)
    table = pa.Table.from_arrays([pa.array(c, type=f.type) for c, f in zip(columns, SCHEMA)], schema=SCHEMA)
    pq.write_table(table, os.path.join(directory, "baseline.parquet"))


def in_temp_dir(round_):
    directory = tempfile.mkdtemp()
    try:
        return N / round_(directory)
    finally:
        shutil.rmtree(directory)


def same_work(messages):
    """Both sides write the same rows and columns, checked once outside the timed rounds."""
    directory = tempfile.mkdtemp()
    try:
        h = asyncio.run(historian_file(messages, directory))
        pyarrow_round(messages, directory)
        assert pq.read_table(h).equals(pq.read_table(os.path.join(directory, "baseline.parquet")))
    finally:
        shutil.rmtree(directory)


async def historian_file(messages, directory):
    h = EventHistorianProcessor(output_path=directory, max_pending_rows=N + 1)
    await h.init()
    for m in messages:
        await h.process_message(m)
    await h.disconnect()
    return h._output_file


BATCH = 500
LONG_RUNS = (11_500, 115_000, 630_000)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def folder_bytes(folder):
    try:
        return sum(e.stat().st_size for e in os.scandir(folder))
    except FileNotFoundError:
        return 0


async def long_run(rows, directory):
    h = EventHistorianProcessor(output_path=directory, max_pending_rows=BATCH, training_results_topic=None)
    await h.init()
    held = 0
    for i in range(rows):
        await h.process_message(EventMessage(f"{i}-0", 1000.0 + i, step(i)))
        h._pending_ids.append(("nuvra.episodes", f"{i}-0"))
        if len(h._pending_rows) >= BATCH:
            await h._drain_pending()
            held = max(held, folder_bytes(h._parts_dir))
    if getattr(h, "_compaction", None) is not None:
        await asyncio.wrap_future(h._compaction)
    before = peak = resident_bytes()
    stopping = threading.Event()

    def sample():
        nonlocal peak
        while not stopping.wait(0.005):
            peak = max(peak, resident_bytes())

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.perf_counter()
    await h.disconnect()
    seconds = time.perf_counter() - started
    stopping.set()
    sampler.join()
    assert pq.read_metadata(h._output_file).num_rows == rows
    return seconds, held, os.path.getsize(h._output_file), before, peak


def long_runs():
    stops = []
    for rows in LONG_RUNS:
        directory = tempfile.mkdtemp()
        try:
            seconds, held, final, before, peak = asyncio.run(long_run(rows, directory))
        finally:
            shutil.rmtree(directory)
        stops.append(seconds)
        print(f"  {rows:,} rows in {rows // BATCH:,} parts: stop {seconds:.2f} s; folder held at most "
              f"{held / 2**20:.1f} MiB for a {final / 2**20:.1f} MiB file ({held / final:.1f}x); resident "
              f"{before / 2**20:.0f} MiB before the stop, {peak / 2**20:.0f} MiB at its peak")
    print(f"ratio stop after {LONG_RUNS[-1]:,} rows / after {LONG_RUNS[0]:,} rows: {stops[-1] / stops[0]:.2f} "
          f"({stops[-1] - stops[0]:+.2f} s)")


def main():
    messages = [EventMessage(f"{i}-0", 1000.0 + i, step(i)) for i in range(N)]
    same_work(messages)
    pairs = alternate(lambda: in_temp_dir(lambda d: asyncio.run(historian_round(messages, d))),
                      lambda: in_temp_dir(lambda d: pyarrow_round(messages, d)), ROUNDS)
    show("ratio historian/pyarrow", pairs, f"  historian {statistics.median(pairs.kit):,.0f} rows/s "
         f"(process_message, drain, merge), pyarrow {statistics.median(pairs.base):,.0f} rows/s "
         "(records read into columns, pa.array per column + pq.write_table)")
    long_runs()

if __name__ == "__main__":
    main()
