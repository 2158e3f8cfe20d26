"""The main job's run: short episodes end to end (own redis-server, the demo simulator child, the
simulator node, the agent node, the historian), what its files hold, and how it stops."""

from __future__ import annotations

import io
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import psutil
import pyarrow.parquet as pq
import pytest
import redis
from eventually import wait_until
from local_runs import (
    FROZEN_STOP_BOUND,
    RUN,
    RUN_END_WAIT,
    Lines,
    cell,
    files_named,
    finish,
    gone,
    held_still,
    recorded,
    run_redis,
    shown_steps,
    start,
    stop_leftovers,
    stop_ended,
    teacher_rows,
)
from loopback import free_port
from rich.console import Console

from nuvra_core.examples.local_run import run as local_run
from nuvra_core.examples.local_run import stopping
from nuvra_core.examples.local_run import trimming
from nuvra_core.examples.local_run.run import main

PNG = b"\x89PNG\r\n\x1a\n"


def teachers_from_file(table):
    """The teachers table rebuilt from the historian file alone: its skill and reward columns."""
    rewards = {}
    for row in table.select(["skill_name", "reward"]).to_pylist():
        rewards.setdefault(row["skill_name"], []).append(row["reward"])
    return {name: (len(values), sum(values) / len(values), values[-1]) for name, values in rewards.items()}


def test_episodes_end_to_end_and_the_file_alone_tells_the_run(tmp_path):
    out = io.StringIO()
    me = psutil.Process()
    before = set(me.children(recursive=True))  # the session's own servers (redis, mosquitto)
    threads = set(threading.enumerate())
    code = main(["--episodes", "3", "--max-steps", "12", "--output-dir", str(tmp_path)],
                console=Console(file=out, width=200))
    text = out.getvalue()
    assert code == 0, text
    # Nothing this run started is left: no child process (redis-server, the simulator), no thread.
    assert set(me.children(recursive=True)) - before == set()
    assert [t for t in threading.enumerate() if t not in threads and not t.daemon] == []

    steps = int(cell(text, "Steps"))
    assert cell(text, "Episodes") == "3" and float(cell(text, "Steps per second")) > 0
    parquet, rows, plot = files_named(text)
    table = pq.read_table(parquet)
    assert table.num_rows == rows == steps
    # One row per action applied: an episode the simulator did not end has exactly --max-steps rows.
    by_episode = {}
    for row in table.select(["episode_id", "step_number", "terminated", "truncated", "run_id"]).to_pylist():
        by_episode.setdefault(row["episode_id"], []).append(row)
    assert len(by_episode) == 3
    for rows_of in by_episode.values():
        assert [r["step_number"] for r in rows_of] == list(range(len(rows_of)))
        assert len(rows_of) == 12 if not rows_of[-1]["terminated"] else len(rows_of) <= 12
        assert rows_of[-1]["terminated"] or rows_of[-1]["truncated"]
        assert not any(r["terminated"] or r["truncated"] for r in rows_of[:-1])
    # The file's name and the rows name the same run.
    assert {r["run_id"] for rows_of in by_episode.values() for r in rows_of} == {
        re.search(r"v2_event_historian_([0-9a-f]+)_", os.path.basename(parquet)).group(1)}
    # The teachers table is the file's: the teacher of each step is its skill.
    shown, rebuilt = teacher_rows(text), teachers_from_file(table)
    assert set(shown) == set(rebuilt) == {"advance", "hold"}
    for name, (chosen, mean, last) in shown.items():
        assert rebuilt[name][0] == chosen
        assert rebuilt[name][1] == pytest.approx(mean, abs=5e-4) and rebuilt[name][2] == pytest.approx(last, abs=5e-4)
    assert "-0.000" not in text
    assert set(table.column("a_0").to_pylist()) <= {0.0, 1.0, 2.0}
    assert os.path.dirname(plot) == os.path.dirname(parquet)
    with open(plot, "rb") as f:
        assert f.read(8) == PNG
    assert not list(tmp_path.glob("*.parts"))


class StreamLengths:
    """Samples the length of every stream of a Redis from a thread, while a run goes."""

    def __init__(self, url):
        self.client, self.samples, self.done = redis.Redis.from_url(url), [], threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.done.wait(0.05):
            sample = {}
            for key in self.client.scan_iter(_type="STREAM"):
                try:
                    sample[key.decode()] = (self.client.xlen(key), self.client.xinfo_stream(key)["entries-added"])
                except redis.ResponseError:  # deleted as the run ended
                    pass
            self.samples.append(sample)

    def longest(self, stream):
        return max((s[stream][0] for s in self.samples if stream in s), default=0)

    def added(self, stream):
        return max((s[stream][1] for s in self.samples if stream in s), default=0)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(5)


def tables_of(processor):
    """The sizes of a node's containers (its per-id and per-episode tables among them)."""
    return {name: len(value) for name, value in vars(processor).items()
            if isinstance(value, (dict, list, set, tuple))}


def test_a_long_run_keeps_its_streams_short_and_records_every_step(tmp_path, start_own_redis, monkeypatch):
    monkeypatch.setattr(trimming, "TRIM_EVERY", 0.2)
    monkeypatch.setattr(local_run, "HISTORIAN_BATCH", 100)
    nodes, start = [], local_run.Nodes.start

    async def started(self, what, processor):
        nodes.append((what, processor))
        await start(self, what, processor)

    monkeypatch.setattr(local_run.Nodes, "start", started)
    server = start_own_redis()
    out = io.StringIO()
    with StreamLengths(server.url) as lengths:
        code = main(["--episodes", "200", "--max-steps", "3", "--redis-url", server.url, "--output-dir", str(tmp_path)],
                    console=Console(file=out, width=200))
    text = out.getvalue()
    assert code == 0, text
    steps = int(cell(text, "Steps"))
    _, rows, _ = files_named(text)
    assert rows == steps >= 600
    streams = set().union(*lengths.samples)
    assert len(streams) == 4 and len(lengths.samples) > 20
    for stream in streams:
        added = lengths.added(stream)
        # A trimming pass's worth of entries, the historian's batch, and what approximate trimming
        # leaves of a node: never the run's whole history.
        assert added >= 600 and lengths.longest(stream) <= 300, (stream, added, lengths.longest(stream))
    client = redis.Redis.from_url(server.url)
    assert list(client.scan_iter(_type="STREAM")) == []  # the run took its streams along
    client.close()
    # One simulator id, 200 ended episodes: no node keeps an entry per episode it saw.
    assert len(nodes) == 3
    for what, processor in nodes:
        assert max(tables_of(processor).values()) < 50, (what, tables_of(processor))


def test_dry_run_writes_a_file_of_its_own_with_the_same_orchestration(tmp_path):
    me = psutil.Process()
    before = set(me.children(recursive=True))
    written = []
    for _ in range(2):
        out = io.StringIO()
        assert main(["--dry-run", "--output-dir", str(tmp_path)], console=Console(file=out, width=200)) == 0
        written.append(re.search(r"written to (\S+\.json)", out.getvalue()).group(1))
    # Each dry run has its own file, in --output-dir.
    assert len(set(written)) == 2 and {os.path.dirname(p) for p in written} == {str(tmp_path)}
    job = json.loads(Path(written[0]).read_text())
    document = job["orchestration"]
    assert sorted(a["name"] for a in document["agents"]) == ["advance", "hold"]
    assert [a["name"] for a in document["batonhands"]] == ["selector"]
    assert set(me.children(recursive=True)) - before == set()


# --- the run in a child process: how it stops --------------------------------------------------

@pytest.mark.parametrize("sig, moment", [
    ("SIGINT", "start"), ("SIGINT", "mid-run"), ("SIGHUP", "mid-run"), ("SIGTERM", "mid-run"),
    ("SIGINT", "final write"),
])
def test_a_stop_at_any_moment_ends_like_a_finished_run(tmp_path, sig, moment):
    final = moment == "final write"
    episodes = "2" if final else "100000"
    process = start(tmp_path, "--episodes", episodes, "--max-steps", "8", env={"PYTHONUNBUFFERED": "1"}, held=final)
    lines = Lines(process)
    children = []
    try:
        # At start: its redis-server is up, the orchestration and the simulator are still starting.
        server = run_redis(process)
        assert server, lines.text()
        children = [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
        if moment == "mid-run":
            assert wait_until(lambda: shown_steps(lines) > 10, timeout=60)
        elif final:  # the episodes ran; the run holds still as the historian's final write begins
            assert held_still(process), lines.text()
        os.kill(process.pid, getattr(signal, sig))
        if final:
            os.kill(process.pid, signal.SIGCONT)
        code = process.wait(RUN_END_WAIT)
    finally:
        if process.poll() is None:
            process.kill()
        stop_leftovers(children)
    out = lines.text()
    assert code == 0, out
    assert "Traceback" not in out
    assert f"stopped by {sig}" in out
    steps = int(cell(out, "Steps"))
    if steps:
        parquet, rows, _ = files_named(out)
        assert rows == steps == pq.read_metadata(parquet).num_rows
        # The progress bar's last count is the table's, a step the stop caught half-way among them.
        assert re.findall(r"^episodes .* (\d+) steps", out, re.M)[-1] == str(steps), out
    else:
        assert "No step ran" in out
    assert all(gone(pid) for pid in children), "a process of the run outlived it"
    assert not list((tmp_path / "out").glob("*.parts"))


def test_a_stop_while_the_nodes_start_up_takes_back_the_historians_folders(tmp_path, monkeypatch):
    import asyncio

    from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor

    async def stopped_in_init(self):
        # The historian's start-up made its folders: the stop comes while the agent node starts.
        while not list(tmp_path.glob("*.parts")):
            await asyncio.sleep(0.01)
        signal.raise_signal(signal.SIGINT)
        await asyncio.sleep(60)

    monkeypatch.setattr(EventAgentProcessor, "init", stopped_in_init)
    # Watched as from a terminal, whatever this process inherited (a suite under nohup ignores it).
    monkeypatch.setattr(stopping, "_ignored", set())
    out = io.StringIO()
    code = main(["--episodes", "2", "--max-steps", "4", "--output-dir", str(tmp_path)],
                console=Console(file=out, width=200))
    text = out.getvalue()
    assert code == 0 and "stopped by SIGINT" in text and "No step ran" in text, text
    assert not list(tmp_path.glob("*.parts")), text


def test_sigkill_takes_the_runs_redis_server_along(tmp_path):
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8")
    children = []
    try:
        server = run_redis(process)
        assert server, process.communicate()
        children = [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
        folder = server.cwd()
        assert "nuvra-redis-" in folder
        # Its --dir goes once the run's first ping is answered, a moment after it listens.
        assert wait_until(lambda: not os.path.exists(folder), timeout=10)
        process.kill()
        assert wait_until(lambda: gone(server.pid), timeout=10), "redis-server outlived the killed run"
    finally:
        finish(process)
        stop_leftovers(children)  # should one outlive it, the test does not leave it running


@pytest.mark.parametrize("whose", ["outside", "own"])
def test_a_frozen_redis_cannot_hold_the_stop(tmp_path, start_own_redis, whose):
    options = ["--episodes", "100000", "--max-steps", "8"]
    unbuffered = {"PYTHONUNBUFFERED": "1"}
    if whose == "outside":
        service = start_own_redis()
        process = start(tmp_path, *options, "--redis-url", service.url, env=unbuffered)
        pid = service.pid
    else:
        process = start(tmp_path, *options, env=unbuffered)
        server = run_redis(process)
        assert server, process.communicate()
        pid = server.pid
    lines = Lines(process)
    children = []
    try:
        assert wait_until(lambda: process.poll() is not None or shown_steps(lines) > 10, timeout=60)
        children = [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
        os.kill(pid, signal.SIGSTOP)
        os.kill(process.pid, signal.SIGINT)
        asked = time.monotonic()
        # Redis stays frozen for the whole wait: a stop that waited on it would not end.
        code = process.wait(RUN_END_WAIT)
    finally:
        if not gone(pid):
            os.kill(pid, signal.SIGCONT)
        if process.poll() is None:
            process.kill()
        stop_leftovers(children)
    out = lines.text()
    assert code == 0, out
    # The stop's own time, without the tables and the plot that follow it.
    took = stop_ended(lines) - asked
    assert took < FROZEN_STOP_BOUND, (took, out)
    print(f"stopped in {took:.1f} s with Redis frozen")  # about 3 s on an idle machine (README)


def test_a_run_on_an_outside_redis_takes_only_its_own_keys_along(tmp_path, start_own_redis):
    service = start_own_redis()
    client = redis.Redis.from_url(service.url)
    try:
        client.set("someone-else", "1")
        client.xgroup_create("nuvra.episodes.other", "their-group", mkstream=True)
        before = sorted(client.keys())
        process = start(tmp_path, "--episodes", "2", "--max-steps", "4", "--redis-url", service.url)
        code, out, err = finish(process)
        assert code == 0, out + err
        assert sorted(client.keys()) == before
        assert [g["name"] for g in client.xinfo_groups("nuvra.episodes.other")] == [b"their-group"]
    finally:
        client.close()


# --- user mistakes: one line and an exit code --------------------------------------------------

def bad_inputs(tmp_path):
    a_file = tmp_path / "a-file"
    a_file.write_text("x")
    closed = free_port()  # nothing listens there
    return {
        "output dir is a file": (["--output-dir", str(a_file)], {}, "is a file, not a folder"),
        "output dir under a file": (["--output-dir", str(a_file / "out")], {}, "is a file, not a folder"),
        "output dir unwritable": (["--output-dir", "/sys/nuvra-out"], {}, "cannot write in /sys/nuvra-out"),
        "redis url closed": (["--redis-url", f"redis://127.0.0.1:{closed}"], {}, "cannot reach Redis at"),
        "redis url malformed": (["--redis-url", "http://127.0.0.1:1"], {}, "is not a Redis URL"),
        "no redis-server": ([], {"PATH": os.path.dirname(sys.executable)}, "redis-server is not on PATH"),
        "output dir not UTF-8": (["--output-dir", f"{tmp_path}/{os.fsdecode(b'bad\xffname')}"], {},
                                 f"error: --output-dir {tmp_path}/bad\\xffname: the path {tmp_path}/bad\\xffname "
                                 "is not valid UTF-8"),
        "a variable's redis url malformed": ([], {"NUVRA_REDIS_URL": "http://127.0.0.1:1"},
                                             "error: NUVRA_REDIS_URL http://127.0.0.1:1 is not a Redis URL"),
    }


@pytest.mark.parametrize("case", ["output dir is a file", "output dir under a file", "output dir unwritable",
                                  "redis url closed", "redis url malformed", "no redis-server", "output dir not UTF-8",
                                  "a variable's redis url malformed"])
def test_a_user_mistake_is_one_line_and_exit_code_2(tmp_path, case):
    options, env, message = bad_inputs(tmp_path)[case]
    if "--output-dir" not in options:
        options = options + ["--output-dir", str(tmp_path / "out")]
    done = subprocess.run(RUN + ["--episodes", "1"] + options, capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env})
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.strip().count("\n") == 0 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stdout + done.stderr


# --- the run through what its nodes ride out ------------------------------------------------------

def entries_added(url):
    """Entries ever written to the run's episode stream (since Redis last lost its data)."""
    client = redis.Redis.from_url(url, socket_timeout=2)
    try:
        return sum(client.xinfo_stream(k)["entries-added"] for k in client.scan_iter("nuvra.episodes.*"))
    except redis.RedisError:
        return 0
    finally:
        client.close()


def test_the_run_rides_out_a_flushall_a_restart_and_a_frozen_redis(tmp_path, start_own_redis):
    service = start_own_redis()
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--redis-url", service.url,
                    env={"NUVRA_LOG_LEVEL": "INFO", "PYTHONUNBUFFERED": "1"})
    lines = Lines(process)
    children, moments = [], []

    def back(times):
        return len([line for _, line in list(lines.lines) if "is back after" in line]) >= times

    def runs_on(url, times=0):
        """The run is back from its `times`-th outage and records steps again."""
        assert wait_until(lambda: process.poll() is not None or back(times), timeout=60), lines.text()
        base = entries_added(url)
        assert wait_until(lambda: process.poll() is not None or entries_added(url) >= base + 20, timeout=60)
        assert process.poll() is None, lines.text()

    try:
        runs_on(service.url)
        children = [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
        client = redis.Redis.from_url(service.url)
        moments.append(time.monotonic())
        client.flushall()
        client.close()
        runs_on(service.url, 1)
        moments.append(time.monotonic())
        service.stop()  # nothing saved: it comes back empty
        service = start_own_redis(port=service.port)
        runs_on(service.url, 2)
        moments.append(time.monotonic())
        os.kill(service.pid, signal.SIGSTOP)
        time.sleep(20)
        os.kill(service.pid, signal.SIGCONT)
        runs_on(service.url, 3)
        moments.append(time.monotonic())
        os.kill(process.pid, signal.SIGINT)
        code = process.wait(RUN_END_WAIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)
        os.kill(service.pid, signal.SIGCONT)
        stop_leftovers(children)
    out = lines.text()
    assert code == 0, out
    assert "Traceback" not in out and "stopped by SIGINT" in out
    steps = int(cell(out, "Steps"))
    parquet, rows, _ = files_named(out)
    table = pq.read_table(parquet, columns=["episode_id", "step_number"]).to_pylist()
    assert rows == steps == len(table), out
    assert len({(r["episode_id"], r["step_number"]) for r in table}) == len(table)
    assert "partial" in cell(out, "Episodes")  # the episodes the losses cut
    # Each outage: one line when Redis is lost and one when it is back; of each node at most one
    # error line and one line saying it reads again; never a line per entry left pending.
    for start_at, end_at in zip(moments, moments[1:]):
        window = lines.between(start_at, end_at)
        told = "\n".join(window)
        assert len([line for line in window if "lost (" in line and "the run waits for it" in line]) == 1, told
        assert len([line for line in window if "is back after" in line and "the run goes on" in line]) == 1, told
        assert len([line for line in window if " ERROR " in line]) <= 3, told  # simulator node, agent node, historian
        assert len([line for line in window if " again after " in line]) <= 3, told
        assert not [line for line in window if "left pending" in line], told


def test_a_redis_that_stays_away_past_the_bound_ends_the_run_with_one_line(tmp_path, start_own_redis):
    service = start_own_redis()
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--redis-url", service.url,
                    "--outage-limit", "2")
    children = []
    try:
        assert wait_until(lambda: process.poll() is not None or recorded(service.url) > 10, timeout=60)
        children = [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
        os.kill(service.pid, signal.SIGSTOP)
        code, out, err = finish(process)
    finally:
        os.kill(service.pid, signal.SIGCONT)
        stop_leftovers(children)
    assert code == 1, out + err
    assert "Traceback" not in out + err
    ended = [line for line in out.splitlines() if "did not come back within 2 s: the run ended" in line]
    assert len(ended) == 1, out
    # Without --verbose the nodes' log lines go to the kit's log file, not the terminal.
    assert len([line for line in out.splitlines() if "the run waits for it" in line]) == 1, out
    assert not [line for line in (out + err).splitlines() if " ERROR " in line or " WARNING " in line], out + err
    logged = re.search(r"The kit logged \d+ warning or error line\(s\): (\S+\.log)", out)
    assert logged and " ERROR " in Path(logged.group(1)).read_text(), out
    assert int(cell(out, "Steps")) > 0 and "Teachers" in out  # the tables of what ran


# --- how a stop goes: every step, bounded, its errors shown as text --------------------------------

def test_a_failing_stop_step_never_skips_the_later_ones_and_none_outlasts_the_budget():
    import asyncio

    from nuvra_core.examples.local_run.stopping import Stack

    ran = []

    async def fails(what):
        ran.append(what)
        raise OSError(f"[Errno 24] Too many open files: '/runs/[red]x[/red] [/bold]/{what}'")

    def hangs():
        ran.append("hangs")
        time.sleep(5)

    async def stop():
        stack = Stack(console, budget=1.0)
        stack.push("the last", lambda: ran.append("the last"))
        stack.push("a blocking one", hangs, blocking=True)
        stack.push("the second", lambda: fails("second"))
        stack.push("the first", lambda: fails("first"))
        await stack.close()

    out = io.StringIO()
    console = Console(file=out, width=300)
    started = time.monotonic()
    asyncio.run(stop())
    assert time.monotonic() - started < 3
    assert ran == ["first", "second", "hangs", "the last"]
    lines = out.getvalue().splitlines()
    assert lines == ["stopping the first failed: OSError: [Errno 24] Too many open files: "
                     "'/runs/[red]x[/red] [/bold]/first' (and 1 more)",
                     "could not stop in time: a blocking one"]


def test_a_stop_step_failing_with_markup_in_its_text_still_writes_the_file_and_clears_redis(
        tmp_path, start_own_redis, monkeypatch):
    service = start_own_redis()
    client = redis.Redis.from_url(service.url)
    nodes_stop = local_run.Nodes.stop

    async def stop_then_fail(self):
        await nodes_stop(self)
        raise OSError("[Errno 24] Too many open files: '/runs/[red]x[/red] [/bold]/socket'")

    # The first step of the stop: everything after it (the simulator, the trimming, the streams) still runs.
    monkeypatch.setattr(local_run.Nodes, "stop", stop_then_fail)
    try:
        before = sorted(client.keys())
        out = io.StringIO()
        code = main(["--episodes", "2", "--max-steps", "4", "--redis-url", service.url, "--output-dir", str(tmp_path)],
                    console=Console(file=out, width=300))
        text = out.getvalue()
        assert code == 0, text
        assert ("stopping the event nodes failed: OSError: [Errno 24] Too many open files: "
                "'/runs/[red]x[/red] [/bold]/socket'") in text.splitlines()
        parquet, rows, _ = files_named(text)
        assert rows == int(cell(text, "Steps")) == pq.read_metadata(parquet).num_rows == 8
        assert sorted(client.keys()) == before
    finally:
        client.close()


def test_an_output_folder_named_like_markup_is_shown_as_it_stands(tmp_path):
    out = io.StringIO()
    folder = tmp_path / "runs" / "[red]x[/red] [/bold]"
    code = main(["--episodes", "1", "--max-steps", "3", "--output-dir", str(folder)],
                console=Console(file=out, width=300))
    text = out.getvalue()
    assert code == 0, text
    parquet, rows, plot = files_named(text.replace(str(folder), "FOLDER"))
    assert parquet.startswith("FOLDER/") and plot.startswith("FOLDER/")
    assert rows == int(cell(text, "Steps")) == pq.read_metadata(parquet.replace("FOLDER", str(folder))).num_rows
