"""The main command's run: three short episodes end to end (own redis-server, the demo simulator
child, the simulator node, the agent node, the historian), and a run stopped by SIGINT."""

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

import psutil
import pyarrow.parquet as pq
import redis
from rich.console import Console

from nuvra_core.examples.local_run import run as local_run
from nuvra_core.examples.local_run import trimming
from nuvra_core.examples.local_run.run import main

PNG = b"\x89PNG\r\n\x1a\n"


def cell(text, label):
    return re.search(rf"{re.escape(label)}\s*│\s*([\d.]+)", text).group(1)


def teacher_rows(text):
    """teacher -> (chosen, mean reward, last reward), from the teachers table."""
    rows = re.findall(r"│ (advance|hold)\s*│\s*(\d+) │\s*\d+% │\s*(-?[\d.]+) │\s*(-?[\d.]+) │", text)
    return {name: (int(chosen), float(mean), float(last)) for name, chosen, mean, last in rows}


def files_named(text):
    parquet = re.search(r"Historian file: (\S+\.parquet) \((\d+) rows\)", text)
    plot = re.search(r"Reward plot: (\S+\.png)", text)
    return parquet.group(1), int(parquet.group(2)), plot.group(1)


def test_three_episodes_end_to_end(tmp_path):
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
    assert int(cell(text, "Episodes")) == 3 and float(cell(text, "Steps per second")) > 0
    parquet, rows, plot = files_named(text)
    table = pq.read_table(parquet)
    assert table.num_rows == rows == steps
    episodes = table.column("episode_id").to_pylist()
    assert len(set(episodes)) == 3
    # Each episode's rows count its steps from 0; it ends terminated or at the step limit.
    by_episode = {}
    for row in table.select(["episode_id", "step_number", "terminated", "truncated"]).to_pylist():
        by_episode.setdefault(row["episode_id"], []).append(row)
    for rows_of in by_episode.values():
        assert [r["step_number"] for r in rows_of] == list(range(len(rows_of))) and len(rows_of) <= 13
        assert rows_of[-1]["terminated"] or rows_of[-1]["truncated"] or len(rows_of) == 13
    teachers = teacher_rows(text)
    assert set(teachers) == {"advance", "hold"} and sum(c for c, _, _ in teachers.values()) == steps
    total = sum(chosen * mean for chosen, mean, _ in teachers.values())
    assert abs(total - sum(table.column("reward").to_pylist())) < 0.001 * steps
    assert set(table.column("a_0").to_pylist()) <= {0.0, 1.0, 2.0}
    assert os.path.dirname(plot) == os.path.dirname(parquet)
    with open(plot, "rb") as f:
        assert f.read(8) == PNG


class StreamLengths:
    """Samples the length of every stream of a Redis from a thread, while a run goes."""

    def __init__(self, url):
        self.client, self.samples, self.done = redis.Redis.from_url(url), [], threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.done.wait(0.05):
            self.samples.append({k.decode(): self.client.xlen(k) for k in self.client.scan_iter(_type="STREAM")})

    def longest(self, stream):
        return max((s.get(stream, 0) for s in self.samples), default=0)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(5)


def test_a_long_run_keeps_its_streams_short_and_records_every_step(tmp_path, start_own_redis, monkeypatch):
    monkeypatch.setattr(trimming, "TRIM_EVERY", 0.2)
    monkeypatch.setattr(local_run, "HISTORIAN_BATCH", 100)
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
    client = redis.Redis.from_url(server.url)
    streams = [k.decode() for k in client.scan_iter(_type="STREAM")]
    assert len(streams) == 4 and len(lengths.samples) > 20
    for stream in streams:
        added = client.xinfo_stream(stream)["entries-added"]
        # A trimming pass's worth of entries, the historian's batch, and what approximate trimming
        # leaves of a node: never the run's whole history.
        assert added >= 600 and lengths.longest(stream) <= 300, (stream, added, lengths.longest(stream))
        assert client.xlen(stream) <= 100  # the last pass, after every processor stopped
    client.close()


def test_sigint_mid_run_ends_cleanly(tmp_path):
    run = subprocess.Popen([sys.executable, "-m", "nuvra_core.examples.local_run", "--episodes", "100000",
                            "--output-dir", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env={**os.environ, "COLUMNS": "200"})
    try:
        me = psutil.Process(run.pid)
        deadline = time.monotonic() + 60
        # Running: both children up (redis-server, the simulator), then episodes for a while.
        while len(me.children(recursive=True)) < 2:
            assert run.poll() is None and time.monotonic() < deadline, run.stdout.read().decode()
            time.sleep(0.1)
        time.sleep(2.0)
        children = me.children(recursive=True)
        os.kill(run.pid, signal.SIGINT)
        started = time.monotonic()
        code = run.wait(20)
        stopped_after = time.monotonic() - started
    finally:
        if run.poll() is None:
            run.kill()
            run.wait(10)
    text = run.stdout.read().decode()
    assert code == 0, text
    assert stopped_after < 10
    assert not [c.pid for c in children if c.is_running() and c.status() != psutil.STATUS_ZOMBIE]
    assert "Interrupted" in text and "Local run (interrupted)" in text
    steps = int(cell(text, "Steps"))
    parquet, rows, plot = files_named(text)
    assert 0 < steps == rows == pq.read_table(parquet).num_rows
    assert int(cell(text, "Episodes")) < 100000
    assert not list(tmp_path.glob("*.parts"))  # the parts were merged into the final file


def test_dry_run_writes_the_job_configuration_of_the_same_orchestration(tmp_path):
    out = io.StringIO()
    me = psutil.Process()
    before = set(me.children(recursive=True))
    assert main(["--dry-run", "--output-dir", str(tmp_path)], console=Console(file=out, width=200)) == 0
    path = tmp_path / "output.json"
    assert f"written to {path}" in out.getvalue()
    job = json.loads(path.read_text())
    # The job configuration is the run the dry run stands for: the orchestration travels in it.
    document = job["orchestration"]
    assert sorted(a["name"] for a in document["agents"]) == ["advance", "hold"]
    assert [a["name"] for a in document["batonhands"]] == ["selector"]
    assert set(me.children(recursive=True)) - before == set()
