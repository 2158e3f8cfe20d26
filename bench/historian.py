"""Step records through the historian, against pyarrow writing the same flat rows directly.

Per round the historian takes N step records (16 observation and 4 action values each) through
process_message, drains them into one part file and merges the part into the final file at
disconnect (with its dedupe: one part without a repeated row is moved into place, not rewritten). The baseline gets the same rows already flat (the ten fixed columns, s_0..s_15,
a_0..a_3 as one dict per row, which is what the historian's rows hold once they are read) and
writes them with Table.from_pylist on the same schema and pq.write_table. Both write to a
temporary directory of the same disk. It prints the median of the rate ratios (historian rows/s
divided by pyarrow's; above 1 means the historian is faster) over alternating rounds, and both rates.
"""

import asyncio
import os
import shutil
import statistics
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq
from paired import alternate, show

from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage

N = 20000
ROUNDS = 7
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


def flat(i):
    s = step(i)
    row = {"run_id": "bench-run", "sim_id": "sim-1", "episode_id": s["episode_id"], "step_number": s["step_number"],
           "timestamp": 1000.0 + i, "skill_name": None, "scenario": None, "reward": 0.5,
           "terminated": s["sim_data"]["result"]["sim_terminated"], "truncated": False}
    for k, v in enumerate(s["sim_data"]["result"]["sim_sensors"]):
        row[f"s_{k}"] = v
    for k, v in enumerate(s["skill_data"]["action"]):
        row[f"a_{k}"] = v
    return row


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


def pyarrow_round(rows, directory):
    started = time.perf_counter()
    table = pa.Table.from_pylist(rows, schema=SCHEMA)
    pq.write_table(table, os.path.join(directory, "baseline.parquet"))
    return time.perf_counter() - started


def in_temp_dir(round_):
    directory = tempfile.mkdtemp()
    try:
        return N / round_(directory)
    finally:
        shutil.rmtree(directory)


def main():
    messages = [EventMessage(f"{i}-0", 1000.0 + i, step(i)) for i in range(N)]
    rows = [flat(i) for i in range(N)]
    pairs = alternate(lambda: in_temp_dir(lambda d: asyncio.run(historian_round(messages, d))),
                      lambda: in_temp_dir(lambda d: pyarrow_round(rows, d)), ROUNDS)
    show("ratio historian/pyarrow", pairs, f"  historian {statistics.median(pairs.kit):,.0f} rows/s "
         f"(process_message, drain, merge), pyarrow {statistics.median(pairs.base):,.0f} rows/s "
         "(Table.from_pylist + pq.write_table)")

if __name__ == "__main__":
    main()
