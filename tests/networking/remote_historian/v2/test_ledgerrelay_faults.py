"""The historian under faults: callbacks that change what it walks, failed allocations, a full disk,
rows that collide by hash, and what a dead historian left on disk. A row that could crash runs in
a child process, so a crash is a failing row."""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hostile import assert_no_signal, in_child
from small_disk import fill, mounted_tmpfs

from nuvra_core.networking.remote_historian.v2 import ledgerrelay
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor, recover_abandoned_parts
from nuvra_core.networking.tidecore import EventMessage

LOGGER = "nuvra_core.networking.remote_historian.v2.ledgerrelay"


def step_data(i, width=3):
    return {"episode_id": "e1", "step_number": i, "run_id": "r",
            "sim_data": {"result": {"sim_sensors": [float(i + k) for k in range(width)]}},
            "skill_data": {"action": [0.5]}}


async def made(directory, **kw):
    h = EventHistorianProcessor(output_path=str(directory), **kw)
    await h.init()
    return h


# A historian with one pending row of three observations, as a list of dicts ready for
# _flush_rows (or to be taken back as the pending rows) in a child.
CHILD_HEAD = """
import asyncio, gc, os, sys, tempfile
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage
h = EventHistorianProcessor(output_path=tempfile.mkdtemp())
asyncio.run(h.init())
data = {"episode_id": "e", "step_number": 1, "run_id": "r",
        "sim_data": {"result": {"sim_sensors": [1.0, 2.0, 3.0]}}, "skill_data": {"action": [0.5]}}
asyncio.run(h.process_message(EventMessage("1-0", 1.0, data)))
rows = list(h._pending_rows)
row = rows[0]
"""

WALKS = {
    "an observation's __float__ clears the observation list": """
        class Clears:
            def __float__(self):
                row["_obs_vec"].clear(); gc.collect(); return 9.0
        row["_obs_vec"] = [Clears()] + [float(i) for i in range(2)]
    """,
    "an observation's __float__ replaces the list in the row": """
        class Swaps:
            def __float__(self):
                row["_obs_vec"] = []; gc.collect(); return 9.0
        row["_obs_vec"] = [Swaps(), object(), 2.5]
    """,
    "a run id's __str__ empties the row": """
        class Empties:
            def __str__(self):
                row.clear(); gc.collect(); return "r"
        row["run_id"] = Empties()
    """,
    "a one-element value's __float__ empties the list around it": """
        class Unwraps:
            def __float__(self):
                holder.clear(); gc.collect(); return 9.0
        holder = [Unwraps()]
        row["_obs_vec"] = [holder, 1.0, 2.0]
        del Unwraps
    """,
    "an observation's __float__ empties the batch": """
        class Drops:
            def __float__(self):
                rows.clear(); gc.collect(); return 9.0
        row["_obs_vec"] = [Drops(), 1.0, 2.0]
    """,
}


@pytest.mark.parametrize("case", sorted(WALKS))
def test_a_callback_that_changes_the_rows_never_crashes_the_flush(case):
    body = "\n".join(line[8:] for line in WALKS[case].strip("\n").splitlines())
    result = in_child(CHILD_HEAD + body + """
h._ensure_writer()
try:
    h._flush_rows(rows)
    print("written")
except Exception as e:
    print("error", type(e).__name__)
asyncio.run(h.disconnect())
print("done")
""")
    assert_no_signal(result)
    assert result.stdout.split()[-1:] == ["done"], result.stderr[-2000:]


# The same rows as the child's, taken back as the pending rows: the row holds what the list held
# once the callback ran, and that is what is written.
def test_a_value_that_clears_its_list_is_written_as_null(tmp_path):
    result = in_child(CHILD_HEAD + """
class Clears:
    def __float__(self):
        row["_obs_vec"].clear(); gc.collect(); return 9.0
row["_obs_vec"] = [Clears(), 1.0, 2.0]
h._pending_rows = rows
asyncio.run(h._drain_pending())
asyncio.run(h.disconnect())
import pyarrow.parquet as pq
t = pq.read_table(h._output_file)
print([t.column(n).to_pylist()[0] for n in ("s_0", "s_1", "s_2")])
""")
    assert_no_signal(result)
    assert result.stdout.strip().splitlines()[-1] == "[9.0, None, None]", result.stderr[-2000:]


# Pending rows changed while a row leaving them (its map released) or one read (a collection
# while its dict is made) runs code that empties them.
CHANGES = {
    "item assigned": "rows[0] = dict(rows[1])",
    "slice deleted": "del rows[0:2]",
    "every other deleted": "del rows[::2]",
    "slice assigned": "rows[0:2] = [dict(rows[2])]",
    "every other assigned": "rows[::2] = [dict(rows[1])] * 2",
    "popped": "rows.pop(0)",
    "cleared": "rows.clear()",
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_pending_row_whose_release_empties_the_rows_never_crashes(change):
    result = in_child(CHILD_HEAD + f"""
h = EventHistorianProcessor(output_path=tempfile.mkdtemp(), include_raw_json=True)
asyncio.run(h.init())
async def feed():
    for i in range(4):
        await h.process_message(EventMessage(f"{{i}}-0", 1.0, dict(data, step_number=i)))
asyncio.run(feed())
rows = h._pending_rows
class Empties:
    def __del__(self):
        rows.clear()
rows[0] = dict(rows[0], _sim_data={{"x": Empties()}})
gc.collect()
{CHANGES[change]}
gc.collect()
print("left", len(rows), [r["step_number"] for r in rows[:]])
""")
    assert_no_signal(result)
    assert result.stdout.split()[:1] == ["left"], result.stderr[-2000:]


# Rows of `width` floats, all sharing one list (so the rows cost little), and a soft address-space
# limit a little above what the child holds once they are pending.
MEMORY_HEAD = """
import asyncio, logging, os, resource, sys, tempfile
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage
logging.basicConfig(level=logging.ERROR, stream=sys.stdout, format="LOG %(levelname)s %(message)s")
WIDTH, ROWS = {width}, {rows}
out = tempfile.mkdtemp()
h = EventHistorianProcessor(output_path=out, max_pending_rows={cap})
asyncio.run(h.init())
values = [0.25] * WIDTH
async def feed():
    for i in range(ROWS):
        data = {{"episode_id": "e", "step_number": i, "run_id": "r",
                "sim_data": {{"result": {{"sim_sensors": values}}}}, "skill_data": {{"action": [0.5]}}}}
        await h.process_message(EventMessage(f"{{i}}-0", 1.0, data))
asyncio.run(feed())
def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
def limit(extra):
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, hard))
def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
def leftovers():
    return sorted(n for n in os.listdir(h._parts_dir) if not n.endswith(".parquet") and not n.endswith(".ids"))
"""


# The kit has no bound on writing 100,011-column parts: the wait only stands for "does not hang". The
# longest of these children takes about a minute on a shared machine and several times that on busy CPUs.
# A child's wide rows take minutes on a busy machine (the kit bounds no such write); a hang still fails.
MEMORY_CHILD_S = 900
slow_child = pytest.mark.timeout(MEMORY_CHILD_S + 60)


def memory_child(body, width=100_000, rows=1000, cap=200):
    return in_child(MEMORY_HEAD.format(width=width, rows=rows, cap=cap) + body, timeout=MEMORY_CHILD_S)


@slow_child
@pytest.mark.no_preloaded_sanitizer(reason="an address-space limit and peak memory mean nothing beside "
                                            "AddressSanitizer's shadow memory and allocator")
def test_a_failed_allocation_is_a_memory_error_naming_the_batch_and_the_rows_stay():
    result = memory_child("""
from nuvra_core.networking.remote_historian.v2.ledgerrelay import PendingRows
h._obs_dim, h._act_dim = WIDTH, 1
batch = PendingRows(h._pending_rows)  # the rows themselves, shared, not copied
del batch[20:]
limit(48 << 20)
try:
    h._flush_rows(batch)
    print("written")
except MemoryError as e:
    print("MemoryError:", e)
async def drain_under_limit():
    try:
        await h._drain_pending()
    finally:
        unlimit()  # before asyncio.run's own shutdown, which starts a thread
asyncio.run(drain_under_limit())
print("unwritten", h.unwritten_rows, "leftovers", leftovers())
asyncio.run(h._drain_pending())
print("unwritten", h.unwritten_rows)
asyncio.run(h.disconnect())
import pyarrow.parquet as pq
print("final", pq.read_metadata(h._output_file).num_rows)
""", rows=60, cap=20)
    assert_no_signal(result)
    lines = result.stdout.splitlines()
    error = next((line for line in lines if line.startswith("MemoryError:")), "")
    assert "writing a part of 20 rows" in error and "of 100,011 columns" in error and "bytes of values" in error, (
        result.stdout + result.stderr[-2000:])
    logged = [line for line in lines if line.startswith("LOG ERROR")]
    assert len(logged) == 1 and "out of memory" in logged[0] and "kept pending" in logged[0]
    assert "unwritten 60 leftovers []" in lines
    assert lines[-2:] == ["unwritten 0", "final 60"]


@slow_child
@pytest.mark.no_preloaded_sanitizer(reason="an address-space limit and peak memory mean nothing beside "
                                            "AddressSanitizer's shadow memory and allocator")
def test_a_flush_takes_at_most_max_pending_rows_and_peaks_near_the_raw_values():
    result = memory_child("""
h._obs_dim, h._act_dim = WIDTH, 1
raw = ROWS * WIDTH * 8
def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
base = rss("VmRSS")
open("/proc/self/clear_refs", "w").write("5")
asyncio.run(h._drain_pending())
peak = rss("VmHWM") - base
import pyarrow.parquet as pq
parts = sorted(n for n in os.listdir(h._parts_dir) if n.endswith(".parquet"))
print("parts", [pq.read_metadata(os.path.join(h._parts_dir, n)).num_rows for n in parts])
print("ratio", round(peak / raw, 2))
asyncio.run(h.disconnect())
""", width=10_000, rows=1000, cap=200)
    assert_no_signal(result)
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    assert lines["parts"] == "[200, 200, 200, 200, 200]", result.stderr[-2000:]
    assert float(lines["ratio"]) <= 2.0, result.stdout


@slow_child
def test_wide_rows_are_not_split_into_row_groups_whose_metadata_outweighs_their_values():
    # 16 MB of values would be 41 rows of 50,000 columns; each column chunk's metadata is worth
    # some 200 values, so the part and the merged file keep their 100 rows in one group.
    result = memory_child("""
h._obs_dim, h._act_dim = WIDTH, 1
asyncio.run(h._drain_pending())
import pyarrow.parquet as pq
parts = sorted(n for n in os.listdir(h._parts_dir) if n.endswith(".parquet"))
print("parts", [pq.read_metadata(os.path.join(h._parts_dir, n)).num_row_groups for n in parts])
asyncio.run(h.disconnect())
meta = pq.read_metadata(h._output_file)
print("final", meta.num_rows, meta.num_row_groups)
""", width=50_000, rows=100, cap=100)
    assert_no_signal(result)
    assert result.stdout.splitlines()[-2:] == ["parts [1]", "final 100 1"], result.stdout + result.stderr[-2000:]


@slow_child
@pytest.mark.no_preloaded_sanitizer(reason="an address-space limit and peak memory mean nothing beside "
                                            "AddressSanitizer's shadow memory and allocator")
def test_a_compaction_out_of_memory_says_why_and_leaves_the_parts():
    result = memory_child("""
logging.getLogger().setLevel(logging.ERROR)
asyncio.run(h._drain_pending())
before = sorted(os.listdir(h._parts_dir))
h._writer = None
for fd in h._part_locks.values():  # let go of, as a stopped historian's: the merge takes them
    os.close(fd)
h._part_locks.clear()
limit(8 << 20)
h._compact_parts(h._parts_dir, h._output_file, None)
unlimit()
print("kept", sorted(os.listdir(h._parts_dir)) == before, os.path.exists(h._output_file))
""", width=40_000, rows=200, cap=100)
    assert_no_signal(result)
    logged = [line for line in result.stdout.splitlines() if line.startswith("LOG ERROR")]
    assert len(logged) == 1 and "leaving parts on disk" in logged[0], result.stdout + result.stderr[-2000:]
    reason = logged[0].split("leaving parts on disk: ", 1)[1]
    assert "out of memory" in reason and "columns" in reason
    assert result.stdout.splitlines()[-1] == "kept True False"


# Merge dedupe: parts written straight with pyarrow, the entry ids beside them as the historian
# writes them.
SCHEMA = pa.schema([("run_id", pa.string()), ("step_number", pa.int64()), ("s_0", pa.float64()),
                    ("terminated", pa.bool_())])


def write_part(folder, index, rows, ids=None):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"part-{index:05d}.parquet")
    pq.write_table(pa.Table.from_pylist(rows, schema=SCHEMA), path)
    if ids is not None:
        with open(path + ".ids", "w") as f:
            import json
            json.dump(ids, f)


def row(step, value=1.0, run="r", done=False):
    return {"run_id": run, "step_number": step, "s_0": value, "terminated": done}


MERGES = {
    # hash(-1) == hash(-2) in CPython: a key of Python hashes would take one for the other.
    "rows of equal Python hash": ([[row(-1), row(-2)]], None, [row(-1), row(-2)]),
    "a record sent again": ([[row(1), row(2)], [row(1)]], None, [row(1), row(2)]),
    "a redelivered entry": ([[row(1)], [row(1, value=1.0), row(3)]], [["s 1-0"], ["s 1-0", "s 3-0"]],
                            [row(1), row(3)]),
    "two entries with equal rows": ([[row(1)], [row(1)]], [["s 1-0"], ["s 2-0"]], [row(1)]),
    "rows that differ in one bit": ([[row(1, 0.0), row(1, -0.0), row(1, None), row(1, 0.0, done=True)]], None,
                                    [row(1, 0.0), row(1, -0.0), row(1, None), row(1, 0.0, done=True)]),
    "rows that differ in text": ([[row(1, run="ab"), row(1, run="a"), row(1, run=None)], [row(1, run="ab")]], None,
                                 [row(1, run="ab"), row(1, run="a"), row(1, run=None)]),
}


@pytest.mark.parametrize("bits", [64, 0], ids=["full hash", "every hash equal"])
@pytest.mark.parametrize("case", sorted(MERGES))
def test_the_merge_leaves_out_exact_repeats_only(case, bits, tmp_path):
    parts, ids, expected = MERGES[case]
    folder = tmp_path / "m.parquet.parts"
    for i, rows in enumerate(parts):
        write_part(folder, i, rows, ids[i] if ids else None)
    # The seam is module-wide: a child keeps it from other tests.
    result = in_child(f"""
from nuvra_core.networking.remote_historian.v2 import ledgerrelay
ledgerrelay._set_row_hash_bits({bits})
print(ledgerrelay.recover_abandoned_parts({str(tmp_path)!r}))
""")
    assert_no_signal(result)
    assert result.stdout.strip() == repr([(str(tmp_path / "m.parquet"), len(expected))]), result.stderr[-2000:]
    assert pq.read_table(tmp_path / "m.parquet").to_pylist() == expected
    assert not folder.exists()


# One flush of the historian's own, merged alone at disconnect: a part whose rows were all
# distinct when written is moved without being read back; any repeat still goes through the dedupe.
ONE_PART = {
    "distinct rows": ([(1, 0.5), (2, 0.5), (3, 0.25)], ["1-0", "2-0", "3-0"], [(1, 0.5), (2, 0.5), (3, 0.25)]),
    "a record sent twice": ([(1, 0.5), (2, 0.5), (1, 0.5)], None, [(1, 0.5), (2, 0.5)]),
    "a redelivered entry": ([(1, 0.5), (2, 0.5), (1, 0.75)], ["1-0", "2-0", "1-0"], [(1, 0.5), (2, 0.5)]),
    "rows apart only in a sign": ([(1, 0.0), (1, -0.0)], None, [(1, 0.0), (1, -0.0)]),
}


@pytest.mark.parametrize("bits", [64, 0], ids=["full hash", "every hash equal"])
@pytest.mark.parametrize("case", sorted(ONE_PART))
def test_a_single_part_of_the_historian_keeps_each_row_once(case, bits, tmp_path):
    steps, ids, expected = ONE_PART[case]
    result = in_child(f"""
import asyncio
import pyarrow.parquet as pq
from nuvra_core.networking.remote_historian.v2 import ledgerrelay
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventMessage
ledgerrelay._set_row_hash_bits({bits})
async def main():
    h = EventHistorianProcessor(output_path={str(tmp_path)!r})
    await h.init()
    for n, reward in {steps!r}:
        await h.process_message(EventMessage("1-0", 1.5, {{"episode_id": "e", "step_number": n,
            "sim_data": {{"result": {{"sim_sensors": [reward]}}}}, "skill_data": {{"action": [1.0]}}}}))
    if {ids!r} is not None:
        h._pending_ids.extend(("s", i.encode()) for i in {ids!r})
    await h._drain_pending()
    await h.disconnect()
    table = pq.read_table(h._output_file)
    print(list(zip(table.column("step_number").to_pylist(), table.column("s_0").to_pylist())))
asyncio.run(main())
""")
    assert_no_signal(result)
    rows = eval(result.stdout.strip().splitlines()[-1])
    assert [(n, str(v)) for n, v in rows] == [(n, str(v)) for n, v in expected], result.stderr[-2000:]


async def test_a_part_changed_after_its_flush_goes_through_the_dedupe(tmp_path):
    h = await made(tmp_path)
    for i in range(3):
        await h.process_message(EventMessage(f"{i}-0", 1.0, step_data(i)))
    await h._drain_pending()
    (part,) = [os.path.join(h._parts_dir, n) for n in os.listdir(h._parts_dir) if n.endswith(".parquet")]
    written = pq.read_table(part)
    # Rewritten under the same name with its first row twice: no longer the file this historian wrote.
    pq.write_table(pa.concat_tables([written, written.slice(0, 1)]), part)
    await h.disconnect()
    assert pq.read_table(h._output_file).to_pylist() == written.to_pylist()


def test_the_hash_seam_refuses_a_width_outside_64_bits():
    with pytest.raises(ValueError, match="0..64"):
        ledgerrelay._set_row_hash_bits(65)


async def test_recovery_merges_only_what_a_dead_historian_left(tmp_path):
    write_part(tmp_path / "dead.parquet.parts", 0, [row(1), row(2)], ["s 1-0", "s 2-0"])
    write_part(tmp_path / "dead.parquet.parts", 1, [row(2), row(3)], ["s 2-0", "s 3-0"])
    (tmp_path / "dead.parquet.parts" / "part-00002.parquet.writing").write_bytes(b"")  # a write cut short
    write_part(tmp_path / "done.parquet.parts", 0, [row(1)])
    pq.write_table(pa.Table.from_pylist([row(9)], schema=SCHEMA), tmp_path / "done.parquet")
    (tmp_path / "empty.parquet.parts").mkdir()
    # A historian killed while writing its first part: nothing in its folder holds a row.
    (tmp_path / "cut.parquet.parts").mkdir()
    (tmp_path / "cut.parquet.parts" / "part-00000.parquet.writing").write_bytes(b"PAR1")
    write_part(tmp_path / "nested" / "deep.parquet.parts", 0, [row(1)])
    live = await made(tmp_path)
    await live.process_message(EventMessage("1-0", 1.0, step_data(1)))
    await live._drain_pending()  # a part, its folder held by a live historian
    assert live.unwritten_rows == 0

    found = recover_abandoned_parts(str(tmp_path))

    assert found == [(str(tmp_path / "dead.parquet"), 3)]
    assert pq.read_table(tmp_path / "dead.parquet").to_pylist() == [row(1), row(2), row(3)]
    assert not (tmp_path / "dead.parquet.parts").exists()
    assert pq.read_table(tmp_path / "done.parquet").to_pylist() == [row(9)]  # a final file is never replaced
    # A folder with rows its finished file lacks is left as it is; one holding no row is removed.
    assert (tmp_path / "done.parquet.parts").exists()
    assert not (tmp_path / "empty.parquet.parts").exists() and not (tmp_path / "cut.parquet.parts").exists()
    assert not (tmp_path / "cut.parquet").exists()
    assert (tmp_path / "nested" / "deep.parquet.parts").exists()  # only folders directly in it
    assert os.listdir(live._parts_dir) and not os.path.exists(live._output_file)
    assert recover_abandoned_parts(str(tmp_path)) == []
    await live.disconnect()
    assert pq.read_metadata(live._output_file).num_rows == 1


def test_recovery_of_a_folder_without_leftovers_is_empty_and_a_missing_one_is_refused(tmp_path):
    assert recover_abandoned_parts(str(tmp_path)) == []
    with pytest.raises(FileNotFoundError, match="no such folder"):
        recover_abandoned_parts(str(tmp_path / "absent"))


def test_recovery_skips_a_folder_another_process_holds(tmp_path):
    write_part(tmp_path / "held.parquet.parts", 0, [row(1)])
    holder = subprocess.Popen([sys.executable, "-c", f"""
import fcntl, os, sys
fd = os.open({str(tmp_path / "held.parquet.parts")!r}, os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        assert recover_abandoned_parts(str(tmp_path)) == []
    finally:
        holder.stdin.close()
        holder.wait(10)
    assert recover_abandoned_parts(str(tmp_path)) == [(str(tmp_path / "held.parquet"), 1)]


async def test_unwritten_rows_counts_the_rows_a_flush_has_in_hand(tmp_path):
    h = await made(tmp_path, max_pending_rows=2)
    for i in range(3):
        await h.process_message(EventMessage(f"{i}-0", 1.0, step_data(i)))
    assert h.unwritten_rows == 3
    seen = []

    flush = h._flush_rows

    def watched(rows):
        seen.append(h.unwritten_rows)  # on the flush's worker, rows taken out of the pending list
        flush(rows)

    h._flush_rows = watched
    await h._drain_pending()
    assert seen == [3, 1] and h.unwritten_rows == 0
    with pytest.raises(AttributeError):
        h.unwritten_rows = 5
    await h.disconnect()


# A full disk: a real tmpfs, filled by a file that is removed later.
@pytest.fixture
def small_disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk") as mount:
        yield mount


async def test_a_full_disk_logs_one_line_each_way_removes_what_it_failed_and_keeps_the_rows(small_disk, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    h = await made(small_disk / "out", max_pending_rows=5)
    filler = small_disk / "filler"
    fill(filler)
    for i in range(60):
        await h.process_message(EventMessage(f"{i}-0", 1.0, step_data(i, width=200)))
        await h._drain_pending()
        if os.path.isdir(h._parts_dir):
            assert not [n for n in os.listdir(h._parts_dir) if not n.endswith(".parquet")]
    assert h.unwritten_rows == 60
    os.remove(filler)
    for i in range(60, 70):
        await h.process_message(EventMessage(f"{i}-0", 1.0, step_data(i, width=200)))
        await h._drain_pending()
    assert h.unwritten_rows == 0
    await h.disconnect()
    loud = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [r.levelname for r in loud] == ["ERROR", "WARNING"], [r.getMessage() for r in loud]
    assert "No space left on device" in loud[0].getMessage() and "works again" in loud[1].getMessage()
    table = pq.read_table(h._output_file)
    assert table.column("step_number").to_pylist() == list(range(70))


def step_fields(i):
    import json
    return {"data": json.dumps(step_data(i, width=200))}


async def test_a_full_disk_under_the_loop_leaves_its_entries_pending_and_paces_its_attempts(
        small_disk, redis_server, caplog):
    import redis as redis_sync
    caplog.set_level(logging.DEBUG, LOGGER)
    tag = uuid.uuid4().hex[:8]
    topic, group = f"steps-{tag}", f"hist-{tag}"
    client = redis_sync.Redis.from_url(redis_server.url)
    h = EventHistorianProcessor(redis_url=redis_server.url, input_topic=topic, output_topic=topic,
                                consumer_group=group, training_results_topic=None,
                                output_path=str(small_disk / "out"), max_pending_rows=5)
    filler = small_disk / "filler"
    fill(filler)
    task = asyncio.create_task(h.start())
    for i in range(40):
        client.xadd(topic, step_fields(i))
    for _ in range(300):
        if h.unwritten_rows == 40:
            break
        await asyncio.sleep(0.02)
    assert h.unwritten_rows == 40
    assert client.xpending(topic, group)["pending"] == 40
    attempts = [r for r in caplog.records if "flush of" in r.getMessage()]
    assert len(attempts) <= 3  # paced, not one per step past the cap
    os.remove(filler)
    for i in range(40, 45):
        client.xadd(topic, step_fields(i))
    for _ in range(300):
        if client.xpending(topic, group)["pending"] == 0:
            break
        await asyncio.sleep(0.02)
    assert client.xpending(topic, group)["pending"] == 0
    h._is_running = False
    await asyncio.wait_for(task, 20)
    loud = [r.levelname for r in caplog.records if r.levelno >= logging.WARNING]
    assert loud == ["ERROR", "WARNING"]
    assert sorted(pq.read_table(h._output_file).column("step_number").to_pylist()) == list(range(45))
