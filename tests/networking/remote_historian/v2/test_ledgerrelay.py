"""The historian's helpers, step rows, part files, merge and cycle summaries, read back with pyarrow."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import subprocess
import sys
import textwrap
import time
import types
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from nuvra_core.networking.remote_historian.v2 import ledgerrelay
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.tidecore import EventBase, EventMessage

LOGGER = "nuvra_core.networking.remote_historian.v2.ledgerrelay"
FIXED = ["run_id", "sim_id", "episode_id", "step_number", "timestamp", "skill_name", "scenario", "reward",
         "terminated", "truncated"]


def msg(data, ts=1.5):
    return EventMessage("1-0", ts, data)


def step(obs, action, episode="e1", n=1, reward=1.0, **sim_extra):
    return {"episode_id": episode, "step_number": n,
            "sim_data": {"result": {"sim_sensors": obs, **sim_extra}, "sim_id": "sim-1"},
            "skill_data": {"action": action, "teacher_reward": reward}}


@pytest.fixture
async def historian(tmp_path, monkeypatch):
    monkeypatch.setenv("NUVRA_RUN_ID", "run 7")
    made = []

    async def make(**kw):
        h = EventHistorianProcessor(output_path=str(tmp_path / "out"), **kw)
        await h.init()
        made.append(h)
        return h

    yield make


def read_dir(parts_dir):
    return [pq.read_table(os.path.join(parts_dir, n)) for n in sorted(os.listdir(parts_dir))]


# --- module helpers -------------------------------------------------------------------------

class Arrayish:
    def __init__(self, out):
        self.out = out

    def tolist(self):
        return self.out


@pytest.mark.parametrize("value, expected", [
    (None, []), ((1, 2), [1, 2]), ({"b": 1, "a": 2, "c": 3}, [2, 1, 3]), (3, [3]), ("abc", ["abc"]),
    ([[1, 2], [3]], [[1, 2], [3]]), (np.array([[1.0], [2.0]]), [[1.0], [2.0]]),
])
def test_normalize_vector(value, expected):
    assert ledgerrelay._normalize_vector(value) == expected


def test_normalize_vector_keeps_the_list_and_refuses_a_scalar_array():
    v = [1, 2]
    assert ledgerrelay._normalize_vector(v) is v
    with pytest.raises(TypeError):
        ledgerrelay._normalize_vector(np.array(3.0))
    with pytest.raises(TypeError):
        ledgerrelay._normalize_vector(Arrayish((1, 2)))


@pytest.mark.parametrize("value, expected", [
    ("  Speed (m/s) ", "speed_m_s"), ("Joint.1-Angle", "joint_1_angle"), ("?!", ""), ("éè", ""),
    ("abéz", "ab_z"), (None, ""), ("a__b", "a__b"),
])
def test_normalize_field_name(value, expected):
    assert ledgerrelay._normalize_field_name(value) == expected


@pytest.mark.parametrize("names, expected", [
    ([" A ", "a", ""], ["a", "a_1", "s_2"]),
    # The position suffix is checked again, so no two columns share a name.
    (["x_2", "x", "x"], ["x_2", "x", "x_2_2"]),
    (["Speed (m/s)", "speed m s", None], ["speed_m_s", "speed_m_s_1", "s_2"]),
    ([], []),
])
def test_evenprobe_names(names, expected):
    assert ledgerrelay._evenprobe_names(names) == expected


@pytest.mark.parametrize("call, error", [
    (lambda: ledgerrelay._normalize_field_name(3), TypeError),
    (lambda: ledgerrelay._evenprobe_names(("a",)), TypeError),
    (lambda: ledgerrelay._evenprobe_names(["a", 1]), TypeError),
    (lambda: ledgerrelay._sanitize_filename(1), TypeError),
])
def test_helpers_refuse_bad_arguments(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("value, expected", [
    (None, None), ([[2]], 2.0), (True, 1.0), (" 1.5 ", 1.5), ("abc", None), ([1, 2], None), ({"a": 1}, None),
    ([], None), ("inf", float("inf")), (7, 7.0), (np.float32(0.5), 0.5),
    # Beyond a double's range: no value, not a failed flush.
    (10**400, None),
])
def test_coerce_float(value, expected):
    assert ledgerrelay._coerce_float(value) == expected


def test_coerce_float_keeps_nan():
    assert np.isnan(ledgerrelay._coerce_float("nan"))


@pytest.mark.parametrize("run_id, skill, base", [
    ("", None, "v2_event_historian_unknown"),
    ("run 7", None, "v2_event_historian_run-7"),
    ("a/b:c", "Balance Pole", "v2_event_historian_a-b-c_Balance-Pole"),
    ("x//y", "  ", "v2_event_historian_x-y_-"),
    ("   ", "pick.up_v1", "v2_event_historian_-_pick.up_v1"),
    ("rün", None, "v2_event_historian_r-n"),
])
async def test_output_names(tmp_path, monkeypatch, run_id, skill, base):
    monkeypatch.setenv("NUVRA_RUN_ID", run_id)
    h = EventHistorianProcessor(output_path=str(tmp_path), skill_name=skill)
    if not run_id:
        h.run_id = None
    await h.init()
    assert h._output_file == os.path.join(str(tmp_path), base + ".parquet")
    assert h._parts_dir == h._output_file + ".parts"
    assert h._cycle_output_file == os.path.join(str(tmp_path), base + "_cycle_summary.parquet")
    assert h._cycle_parts_dir == h._cycle_output_file + ".parts"
    assert h._is_initialized


async def test_taken_names_get_a_time_stamp_and_a_counter(tmp_path, monkeypatch):
    monkeypatch.setenv("NUVRA_RUN_ID", "r")
    base = tmp_path / "v2_event_historian_r"
    Path(str(base) + ".parquet").write_bytes(b"earlier run")
    # A crashed run's parts count as taken, like a final file.
    crashed = Path(str(base) + "_cycle_summary.parquet.parts")
    crashed.mkdir()
    (crashed / "part-00000.parquet").write_bytes(b"x")
    h = EventHistorianProcessor(output_path=str(tmp_path))
    before = int(time.time())
    await h.init()
    stamp = Path(h._output_file).name[len("v2_event_historian_r_"):-len(".parquet")]
    assert before <= int(stamp) <= int(time.time())
    cycle_stamp = Path(h._cycle_output_file).name[len("v2_event_historian_r_cycle_summary_"):-len(".parquet")]
    assert before <= int(cycle_stamp) <= int(time.time())
    # The stamped name taken too (same second): a counter follows.
    Path(h._output_file).write_bytes(b"taken")
    second = EventHistorianProcessor(output_path=str(tmp_path))
    await second.init()
    if int(time.time()) == int(stamp):
        assert second._output_file == h._output_file[:-len(".parquet")] + "_1.parquet"
    assert not Path(second._output_file).exists()


@pytest.mark.parametrize("left", [
    [],                                        # killed right after it chose its name
    ["part-00000.parquet.writing"],            # killed while writing its first part (an earlier build)
    ["part-00003.parquet.ids", ".part-00003.parquet.1a2b3c4d5e6f.tmp"],  # a part's ids, a write cut short
    ["compacted.parquet.through", "compacted.parquet.footer"],  # marks whose file went
], ids=["empty", "writing", "ids-and-temporary", "marks"])
async def test_a_folder_a_killed_historian_left_with_no_row_is_taken_whatever_it_holds(tmp_path, monkeypatch,
                                                                                      left):
    monkeypatch.setenv("NUVRA_RUN_ID", "r")
    for folder in ("v2_event_historian_r.parquet.parts", "v2_event_historian_r_cycle_summary.parquet.parts"):
        (tmp_path / folder).mkdir()
        for name in left:
            (tmp_path / folder / name).write_bytes(b"PAR1")
    h = EventHistorianProcessor(output_path=str(tmp_path))
    await h.init()
    # The plain names again, nothing taken in, the folders emptied and held.
    assert h._output_file == str(tmp_path / "v2_event_historian_r.parquet") and h._adopted_parts == []
    assert h._cycle_adopted_parts == [] and os.listdir(h._parts_dir) == os.listdir(h._cycle_parts_dir) == []
    await h.process_message(msg(step([1], [2])))
    await h.disconnect()
    assert sorted(os.listdir(tmp_path)) == ["v2_event_historian_r.parquet"]


async def test_a_name_is_reserved_when_chosen(tmp_path, monkeypatch):
    monkeypatch.setenv("NUVRA_RUN_ID", "r")
    first, second = (EventHistorianProcessor(output_path=str(tmp_path)) for _ in range(2))
    await first.init()
    await second.init()  # before the first wrote anything
    assert first._output_file != second._output_file and first._cycle_output_file != second._cycle_output_file
    for h, step_number in ((first, 1), (second, 2)):
        await h.process_message(msg(step([1], [2], n=step_number)))
    await second.disconnect()
    await first.disconnect()
    assert pq.read_table(first._output_file).column("step_number").to_pylist() == [1]
    assert pq.read_table(second._output_file).column("step_number").to_pylist() == [2]
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".parts")]


def test_constructor_defaults_and_settings():
    h = EventHistorianProcessor(callback_url="http://cb//", total_cycles=7.9, include_raw_json="yes")
    assert isinstance(h, EventBase)
    assert (h.input_topic, h.output_topic, h.consumer_group) == ("nuvra.episodes", "nuvra.episodes",
                                                                 "nuvra-historian-group")
    assert (h.training_results_topic, h.output_path) == ("nuvra.ppo.training_results", "./historian_output")
    assert (h._callback_url, h.total_cycles, h.include_raw_json) == ("http://cb", 7, True)
    assert h.max_pending_rows == 10000 and h._pending_rows == [] and h._part_index == 0
    assert EventHistorianProcessor(callback_url="///")._callback_url == ""
    assert EventHistorianProcessor(callback_url="")._callback_url is None


@pytest.mark.parametrize("kw, text", [
    ({"output_path": 1}, "argument 'output_path' must be str, not int"),
    ({"skill_name": 2}, "argument 'skill_name' must be str or None, not int"),
    ({"total_cycles": "10"}, "argument 'total_cycles' must be int or None, not str"),
    ({"job_id": b"x"}, "argument 'job_id' must be str or None, not bytes"),
])
def test_constructor_refuses_wrong_types(kw, text):
    with pytest.raises(TypeError, match=text):
        EventHistorianProcessor(**kw)


# --- intake -----------------------------------------------------------------------------------

async def test_messages_before_init_are_skipped(caplog):
    h = EventHistorianProcessor()
    with caplog.at_level(logging.WARNING, LOGGER):
        assert await h.process_message(msg(step([1.0], [1.0]))) is None
    assert h._pending_rows == [] and "[EventHistorian] Not initialized; skipping message" in caplog.text


class Text(str):
    pass


ROW_CASES = [
    ("empty map", {}, dict(run_id="run 7", sim_id=None, episode_id=None, step_number=None, timestamp=1.5,
                           reward=0.0, terminated=False, truncated=False, scenario=None)),
    # Zeros are values, not absent ones.
    ("zero ids", {"episode_id": 0, "step_number": 0, "timestamp": 0}, dict(episode_id="0", step_number=0,
                                                                          timestamp=0.0)),
    ("episode step", {"sim_data": {"episode_step": "4", "sim_id": 9}}, dict(step_number=4, sim_id="9")),
    ("agent data", {"agent_data": {"teacher_reward": "2", "done": True, "episode_id": "e"}},
     dict(reward=2.0, truncated=True, terminated=False, episode_id="e")),
    ("terminated", {"sim_data": {"result": {"sim_terminated": 1, "info": {"scenario": "s1"}}}},
     dict(terminated=True, scenario="s1")),
    ("run id order", {"run_id": "", "sim_data": {"run_id": "r2"}}, dict(run_id="r2")),
    ("float step", {"step_number": 3.9}, dict(step_number=3)),
    # Keys that are not plain text, and maps of many keys, are found as a dict finds them.
    ("keys not plain text", {1: "one", Text("episode_id"): "e", "sim_data": {2.5: 0, "sim_id": 3}},
     dict(episode_id="e", sim_id="3")),
    ("many keys", {**{f"k{i}": i for i in range(40)}, "step_number": 5,
                   "sim_data": {**{f"x{i}": i for i in range(40)}, "sim_id": "s"}}, dict(step_number=5, sim_id="s")),
]


@pytest.mark.parametrize("name, data, expected", ROW_CASES, ids=[c[0] for c in ROW_CASES])
async def test_step_records_become_pending_rows(historian, name, data, expected):
    h = await historian()
    await h.process_message(msg(data))
    (row,) = h._pending_rows
    assert list(row) == FIXED + ["_obs_vec", "_action_vec", "_sim_data", "_skill_data"]
    for key, value in expected.items():
        assert row[key] == value, key


@pytest.mark.parametrize("data", [
    {"skill_data": {"teacher_reward": "much"}, "episode_id": "e", "sim_data": {"observation": [1, 2]}},
    {"step_number": "two", "episode_id": "e", "skill_data": {"action": [1]}},
    {"step_number": 2**70, "episode_id": "e"},
])
async def test_a_step_that_fails_changes_nothing(historian, data):
    h = await historian()
    with pytest.raises((ValueError, TypeError)):
        await h.process_message(msg(data))
    assert h._pending_rows == [] and h._cycle_episode_rewards == {}
    assert h._obs_dim is None and h._act_dim is None and h._obs_names is None


async def test_skill_switches_and_payload_kinds(historian, caplog):
    h = await historian(skill_name="base")
    await h.process_message(msg({"type": "skill_training_started", "skill_name": "s", "total_cycles": 5}))
    await h.process_message(msg({"type": "skill_training_started", "total_cycles": None}))
    assert h._current_skill_name == "base" and h._cycle_indices == {"s": 0, "base": 0}
    assert h._skill_total_cycles == {"s": 5}
    assert not h._is_training_result_payload({"type": "training_result"})
    assert h._is_training_result_payload({"training_result": {}})
    with caplog.at_level(logging.WARNING, LOGGER):
        await h.process_message(types.SimpleNamespace(data=["not", "a", "map"], timestamp=0.0))
    assert "[EventHistorian] Invalid step payload: <class 'list'>" in caplog.text
    assert h._pending_rows == []
    await h.process_message(msg({"type": "training_result"}))
    assert len(h._pending_rows) == 1


# --- step file --------------------------------------------------------------------------------

async def flush_and_merge(h):
    await h.disconnect()
    return pq.read_table(h._output_file)


async def test_schema_widths_and_read_back(historian, caplog):
    h = await historian()
    await h.process_message(msg(step([1, 2, 3], [0.5, -1])))
    with caplog.at_level(logging.WARNING, LOGGER):
        await h.process_message(msg(step([1, 2, 3, 4, 5], [1], n=2)))
    await h.process_message(msg(step(["1.5", {"a": 1}, [3]], [[1, 2], True], n=3)))
    table = await flush_and_merge(h)
    assert table.schema.names == FIXED + ["s_0", "s_1", "s_2", "a_0", "a_1"]
    assert [str(t) for t in table.schema.types] == ["string"] * 3 + ["int64", "double", "string", "string",
                                                                     "double", "bool", "bool"] + ["double"] * 5
    assert table.column("step_number").to_pylist() == [1, 2, 3]
    assert table.column("s_0").to_pylist() == [1.0, 1.0, 1.5]
    assert table.column("s_1").to_pylist() == [2.0, 2.0, None]
    assert table.column("s_2").to_pylist() == [3.0, 3.0, 3.0]
    assert table.column("a_1").to_pylist() == [-1.0, None, 1.0]
    assert table.column("a_0").to_pylist() == [0.5, 1.0, None]
    assert table.column("sim_id").to_pylist() == ["sim-1"] * 3
    assert "[EventHistorian] obs vector length 5 exceeds schema 3; truncating" in caplog.text
    assert not os.path.exists(h._parts_dir)


async def test_map_observations_and_sensor_names(historian, caplog):
    h = await historian()
    await h.process_message(msg({"sim_data": {"observation": OrderedDict(b=1, a=2)},
                                 "skill_data": {"action": {"b": 1, "a": 2}}}))
    with caplog.at_level(logging.WARNING, LOGGER):
        await h.process_message(msg({"sim_data": {"observation": {"x": 5, "y": 6}}, "skill_data": {"action": [0, 0]}}))
    table = await flush_and_merge(h)
    assert table.schema.names[10:] == ["b", "a", "a_0", "a_1"]
    assert table.column("b").to_pylist() == [1.0, 5.0] and table.column("a_0").to_pylist() == [2.0, 0.0]
    assert "keeping initial schema to preserve historian columns" in caplog.text


@pytest.mark.parametrize("names, obs, columns", [
    (["Speed (m/s)", "speed m s", ""], [1, 2, 3], ["speed_m_s", "speed_m_s_1", "s_2"]),
    (["a", "b", "c", "d"], [1, 2, 3], ["s_0", "s_1", "s_2"]),
    # Names that meet fixed or action columns are suffixed until unique.
    (["Reward", "a_0", "x"], [1, 2, 3], ["reward_0", "a_0_1", "x"]),
])
async def test_sensor_names_become_distinct_columns(historian, names, obs, columns):
    h = await historian()
    await h.process_message(msg(step(obs, [9], sensor_names=names)))
    table = await flush_and_merge(h)
    assert table.schema.names == FIXED + columns + ["a_0"]
    assert table.column(10 + 0).to_pylist() == [1.0] and table.column("a_0").to_pylist() == [9.0]
    assert table.column("reward").to_pylist() == [1.0]


async def test_raw_json_columns_and_two_flushes(historian):
    h = await historian(include_raw_json=True)
    await h.process_message(msg(step([1], [2], reward=0.5)))
    await h._drain_pending()
    await h.process_message(msg(step([1, 5], [2], n=2)))
    await h._drain_pending()
    parts = sorted(os.listdir(h._parts_dir))
    assert parts == ["part-00000.parquet", "part-00001.parquet"]
    first, second = read_dir(h._parts_dir)
    assert first.schema == second.schema and first.schema.names[-2:] == ["sim_data_json", "skill_data_json"]
    assert json.loads(first.column("skill_data_json")[0].as_py()) == {"action": [2], "teacher_reward": 0.5}
    assert first.column("skill_data_json")[0].as_py() == '{"action": [2], "teacher_reward": 0.5}'


@pytest.mark.parametrize("raw_at_start", [True, False])
async def test_a_step_keeps_its_maps_only_for_raw_json(historian, raw_at_start):
    h = await historian(include_raw_json=raw_at_start)
    data = step([1], [2], reward=0.5)
    await h.process_message(msg(data))
    (row,) = h._pending_rows
    assert row["_skill_data"] == (data["skill_data"] if raw_at_start else None)
    h.include_raw_json = True  # asked for after the step was taken in: its cells stay empty
    table = await flush_and_merge(h)
    expected = [json.dumps(data["skill_data"])] if raw_at_start else [None]
    assert table.column("skill_data_json").to_pylist() == expected


async def test_rows_without_a_width_are_still_written_at_disconnect(historian):
    h = await historian()
    await h.process_message(msg({"episode_id": "e", "sim_data": {"observation": [1.0, 2.0]}}))
    await h.process_message(msg({"episode_id": "e", "step_number": 2}))
    await h._drain_pending()
    assert len(h._pending_rows) == 2  # no action yet: the schema cannot be known
    table = await flush_and_merge(h)
    assert table.schema.names == FIXED + ["s_0", "s_1"] and table.num_rows == 2


async def test_a_failed_flush_keeps_its_rows_and_leaves_no_half_part(historian, caplog):
    h = await historian()
    for n in (1, 2):
        await h.process_message(msg(step([1], [1], n=n)))
    rows = list(h._pending_rows)
    # A schema the rows do not fit: the write fails once the part file is open.
    h._schema = pa.schema([("other", pa.int64())])
    with caplog.at_level(logging.ERROR, LOGGER):
        await h._drain_pending()
    assert "[EventHistorian] Parquet flush of 2 rows failed" in caplog.text
    assert h._writer is None and os.listdir(h._parts_dir) == []
    assert h._pending_rows == rows and h.unwritten_rows == 2
    h._schema = None
    await h.process_message(msg(step([1], [1], n=3)))
    table = await flush_and_merge(h)
    assert table.column("step_number").to_pylist() == [1, 2, 3]


async def test_pending_rows_read_and_change_as_a_list_of_dicts(historian):
    h = await historian()
    for n in (1, 2, 3):
        await h.process_message(msg(step([n, None, "x"], [0.5], n=n)))
    rows = h._pending_rows
    first = rows[0]
    assert first["_obs_vec"] == [1.0, None, None] and first["_action_vec"] == [0.5] and first["step_number"] == 1
    assert [r["step_number"] for r in rows] == [1, 2, 3] and [r["step_number"] for r in rows[::-2]] == [3, 1]
    assert rows.pop(0) == first and rows[-1]["step_number"] == 3
    rows.insert(0, dict(first, step_number=7, run_id=5))
    assert rows[0]["step_number"] == 7 and rows[0]["run_id"] == "5"
    del rows[1:]
    assert len(rows) == 1 and rows == [dict(first, step_number=7, run_id="5")]
    h._pending_rows = [first]
    assert h._pending_rows == [first] and h._pending_rows is not rows
    table = await flush_and_merge(h)
    assert table.column("s_0").to_pylist() == [1.0] and table.column("s_1").to_pylist() == [None]


@pytest.mark.parametrize("change, error", [
    ({"_obs_vec": "not a list"}, "obs vector must be list, not str"),
    ({"_action_vec": None}, "action vector must be list, not NoneType"),
    ({"step_number": "7"}, "step_number"),
    ({"step_number": 2**70}, "step_number"),
])
async def test_a_row_that_cannot_be_written_is_refused_when_given(historian, change, error):
    h = await historian()
    await h.process_message(msg(step([1], [1])))
    before = list(h._pending_rows)
    bad = dict(before[0], **change)
    for give in (lambda: h._pending_rows.insert(0, bad), lambda: h._pending_rows.append(bad),
                 lambda: setattr(h, "_pending_rows", before + [bad]), lambda: h._flush_rows([bad])):
        with pytest.raises((TypeError, OverflowError), match=error):
            give()
    assert h._pending_rows == before and os.listdir(h._parts_dir) == []
    missing = dict(before[0])
    del missing["_obs_vec"]
    with pytest.raises(KeyError, match="_obs_vec"):
        h._pending_rows.append(missing)


async def test_a_cancelled_drain_keeps_its_rows_pending(historian):
    h = await historian()
    await h.process_message(msg(step([1], [1])))
    h._pending_ids.append(("stream", b"1-0"))
    h._flush_rows = lambda rows: time.sleep(0.3)  # a slow disk
    drain = asyncio.ensure_future(h._drain_pending())
    await asyncio.sleep(0.05)
    drain.cancel()
    with pytest.raises(asyncio.CancelledError):
        await drain
    assert len(h._pending_rows) == 1 and h._pending_ids == [("stream", b"1-0")]
    await asyncio.sleep(0.3)


FREED_BETWEEN_LIVE_BUFFERS = textwrap.dedent(
    """
    import asyncio, sys
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
    from nuvra_core.networking.tidecore import EventMessage

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    async def main(out):
        h = EventHistorianProcessor(output_path=out)
        await h.init()
        # Replies of 40 KB between small buffers that stay: once the replies are freed, the heap
        # keeps them as holes it cannot shrink over, resident until someone hands them back.
        replies, kept = [], []
        for _ in range(1500):
            replies.append(bytearray(b"r") * 40_000)
            kept.append(bytearray(b"k") * 700)
        del replies
        before = resident()
        for n in range(10):
            data = {"episode_id": "e", "step_number": n, "sim_data": {"result": {"sim_sensors": [1.0]}},
                    "skill_data": {"action": [0.5]}}
            await h.process_message(EventMessage("1-0", 1.5, data))
        await h._drain_pending()
        assert not h._pending_rows
        print(before - resident())
        await h.disconnect()

    asyncio.run(main(sys.argv[1]))
    """
)


@pytest.mark.no_preloaded_sanitizer(reason="it measures the pages the C heap hands back, a figure that means "
                                           "nothing under the sanitizer's own allocator")
def test_a_written_batch_hands_freed_heap_pages_back(tmp_path):
    # A process of its own: the figure is its resident size, which the test process's heap would blur.
    done = subprocess.run([sys.executable, "-c", FREED_BETWEEN_LIVE_BUFFERS, str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 30_000_000  # half of the 60 MB freed; without it, none


async def test_ensure_writer_preconditions(historian):
    h = await historian()
    with pytest.raises(RuntimeError, match="Historian schema not initialized"):
        h._ensure_writer()
    assert os.listdir(h._parts_dir) == []
    h._obs_dim, h._act_dim = 1, 1
    h._ensure_writer()
    h._ensure_writer()
    assert h._part_index == 1
    h._writer.close()


def test_coerce_vector_and_materialize_row(caplog):
    h = EventHistorianProcessor()
    with caplog.at_level(logging.WARNING, LOGGER):
        assert h._coerce_vector([1, "x", [2]], 2, "action") == [1.0, None]
    assert "[EventHistorian] action vector length 3 exceeds schema 2; truncating" in caplog.text
    assert h._coerce_vector([], 2, "obs") == [None, None]
    with pytest.raises(TypeError):
        h._coerce_vector((1,), 1, "obs")
    h._obs_dim, h._act_dim, h._obs_fields = 2, 1, ["p"]
    row = {"run_id": "r", "reward": 1.0, "_obs_vec": [1, 2], "_action_vec": [3], "_sim_data": {}, "_skill_data": {}}
    assert h._materialize_row(row) == {"run_id": "r", "reward": 1.0, "p": 1.0, "s_1": 2.0, "a_0": 3.0}
    with pytest.raises(KeyError):
        h._materialize_row({"_obs_vec": []})


# --- merge ------------------------------------------------------------------------------------

def write_part(dir_, name, values):
    pq.write_table(pa.table({"v": pa.array(values, pa.int64())}), os.path.join(dir_, name))


def test_compact_merges_in_index_order_and_removes_the_directory(tmp_path):
    parts = tmp_path / "f.parquet.parts"
    parts.mkdir()
    write_part(parts, "part-00001.parquet", [3, 4, 5])
    write_part(parts, "part-00000.parquet", [1, 2])
    write_part(parts, "part-100000.parquet", [7])
    write_part(parts, "part-10001.parquet", [6])
    (parts / "notes.txt").write_text("stray")
    (parts / "x.PARQUET").write_text("not a part")
    EventHistorianProcessor._compact_parts(str(parts), str(tmp_path / "f.parquet"))
    assert pq.read_table(tmp_path / "f.parquet").column("v").to_pylist() == [1, 2, 3, 4, 5, 6, 7]
    assert not parts.exists()


def test_compact_of_many_parts_writes_as_it_reads(tmp_path):
    """A long run's parts are merged into row groups of a bounded size, never one table of the run."""
    parts = tmp_path / "f.parquet.parts"
    parts.mkdir()
    for k in range(140):
        write_part(parts, f"part-{k:05d}.parquet", range(k * 500, (k + 1) * 500))
    EventHistorianProcessor._compact_parts(str(parts), str(tmp_path / "f.parquet"))
    assert pq.read_table(tmp_path / "f.parquet").column("v").to_pylist() == list(range(70000))
    groups = pq.ParquetFile(tmp_path / "f.parquet").metadata
    assert groups.num_row_groups == 2 and groups.row_group(0).num_rows <= 2**16 + 500
    assert os.listdir(tmp_path) == ["f.parquet"]


@pytest.mark.parametrize("good", [0, 1], ids=["damaged alone", "damaged beside a good part"])
def test_compact_leaves_a_damaged_part_set_on_disk(tmp_path, caplog, good):
    parts = tmp_path / "f.parquet.parts"
    parts.mkdir()
    if good:
        write_part(parts, "part-00000.parquet", [1])
    (parts / "part-00001.parquet").write_bytes(b"PAR1 half written")
    before = sorted(os.listdir(parts))
    with caplog.at_level(logging.ERROR, LOGGER):
        EventHistorianProcessor._compact_parts(str(parts), str(tmp_path / "f.parquet"))
    assert f"[EventHistorian] Failed to compact {good + 1} part file(s) from" in caplog.text
    assert sorted(os.listdir(parts)) == before
    assert os.listdir(tmp_path) == ["f.parquet.parts"]  # no final file, half-written or whole


@pytest.mark.parametrize("parts_dir, final", [(None, "f"), ("", "f"), ("missing", "f"), ("d", None), ("d", "")])
def test_compact_without_parts_does_nothing(tmp_path, parts_dir, final):
    (tmp_path / "d").mkdir()
    args = [str(tmp_path / p) if p else p for p in (parts_dir, final)]
    EventHistorianProcessor._compact_parts(*args)
    assert sorted(os.listdir(tmp_path)) == ["d"]


def test_compact_of_a_directory_without_parts_removes_it(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "junk").write_text("")
    EventHistorianProcessor._compact_parts(str(tmp_path / "d"), str(tmp_path / "f"))
    assert os.listdir(tmp_path) == []


# --- cycles -----------------------------------------------------------------------------------

async def test_cycle_summary_rows(historian):
    h = await historian(skill_name="s", total_cycles=10)
    await h.process_message(msg(step([1], [1], episode="e1", reward=1.0)))
    await h.process_message(msg(step([1], [1], episode="e1", reward=2.0, sim_terminated=True)))
    await h.process_message(msg(step([1], [1], episode="e2", reward=5.0)))
    await h.process_message(msg({"type": "ppo_training_result"}))
    await h.process_message(msg(step([1], [1], episode="e2", reward=1.0, sim_truncated=True)))
    await h.process_message(msg({"training_result": {"status": "success"}}))
    await h.process_message(msg({"training_result": {"status": "failed"}}))
    await h.process_message(msg({"type": "ppo_training_result"}))
    assert sorted(os.listdir(h._cycle_parts_dir)) == ["part-00000.parquet", "part-00001.parquet",
                                                      "part-00002.parquet"]
    await h.disconnect()
    table = pq.read_table(h._cycle_output_file)
    assert table.schema.names == ["cycle_index", "average_reward", "skill_name", "total_cycles", "is_metadata"]
    assert [str(t) for t in table.schema.types] == ["int64", "double", "string", "int64", "bool"]
    assert table.to_pylist() == [
        dict(cycle_index=0, average_reward=None, skill_name="s", total_cycles=10, is_metadata=True),
        dict(cycle_index=1, average_reward=3.0, skill_name="s", total_cycles=None, is_metadata=False),
        dict(cycle_index=2, average_reward=6.0, skill_name="s", total_cycles=None, is_metadata=False),
        dict(cycle_index=3, average_reward=0.0, skill_name="s", total_cycles=None, is_metadata=False),
    ]
    steps = pq.read_table(h._output_file)
    assert steps.num_rows == 4 and set(steps.column("skill_name").to_pylist()) == {"s"}


async def test_cycle_numbers_count_per_skill(historian):
    h = await historian()
    for skill in ["A", "A", "B", "A", None]:
        if skill != getattr(h, "_current_skill_name"):
            await h.process_message(msg({"type": "skill_training_started", "skill_name": skill}))
        await h.process_message(msg({"type": "ppo_training_result"}))
    await h.disconnect()
    rows = pq.read_table(h._cycle_output_file).to_pylist()
    assert [(r["cycle_index"], r["skill_name"]) for r in rows] == [(0, None), (1, "A"), (2, "A"), (1, "B"), (3, "A"),
                                                                   (1, None)]


async def test_a_failed_cycle_write_changes_no_count(historian):
    h = await historian()
    await h.process_message(msg(step([1], [1], episode="e", reward=2.0, sim_terminated=True)))
    h._cycle_parts_dir = None
    with pytest.raises(RuntimeError, match="Historian cycle schema not initialized"):
        await h.process_message(msg({"type": "ppo_training_result"}))
    assert h._cycle_indices == {} and (h._cycle_ended_episodes, h._cycle_ended_reward) == (1, 2.0)
    assert len(h._pending_rows) == 1


async def test_ended_episodes_keep_no_entry(historian):
    """A run that never closes a cycle keeps no entry per episode: only episodes still going do."""
    h = await historian()
    for k in range(50):
        await h.process_message(msg(step([1], [1], episode=f"e{k}", reward=1.0)))
        await h.process_message(msg(step([1], [1], episode=f"e{k}", reward=1.0, sim_terminated=k % 2 == 0,
                                         sim_truncated=k % 2 == 1)))
    await h.process_message(msg(step([1], [1], episode="going", reward=4.0)))
    assert h._cycle_episode_rewards == {"going": 4.0}
    await h.process_message(msg({"type": "ppo_training_result"}))
    await h.process_message(msg(step([1], [1], episode="going", reward=1.0, sim_terminated=True)))
    await h.process_message(msg({"type": "ppo_training_result"}))
    assert h._cycle_episode_rewards == {}
    await h.disconnect()
    rows = pq.read_table(h._cycle_output_file).to_pylist()
    assert [r["average_reward"] for r in rows if not r["is_metadata"]] == [2.0, 5.0]


async def test_no_training_result_no_cycle_file(historian):
    h = await historian()
    await h.process_message(msg(step([1], [1])))
    await h.disconnect()
    await h.disconnect()  # a second one finds nothing left to write or merge
    assert os.path.exists(h._output_file) and not os.path.exists(h._cycle_output_file)
    assert not os.path.exists(h._cycle_parts_dir)
