"""The main job run as a child process by the tests: how to start it, read its tables and its
lines, and stop what it left."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time

import psutil
import redis
from eventually import wait_until
from exec_step import started_as

RUN = [sys.executable, "-m", "nuvra_core.examples.local_run"]


def cell(text, label):
    return re.search(rf"{re.escape(label)}\s*│\s*([^│]+?)\s*│", text).group(1)


def teacher_rows(text):
    """teacher -> (chosen, mean reward, last reward), from the teachers table."""
    rows = re.findall(r"│ (advance|hold)\s*│\s*(\d+) │\s*\d+% │\s*(-?[\d.]+) │\s*(-?[\d.]+) │", text)
    return {name: (int(chosen), float(mean), float(last)) for name, chosen, mean, last in rows}


def files_named(text):
    parquet = re.search(r"Historian file: (\S+\.parquet) \((\d+) rows\)", text)
    plot = re.search(r"Reward plot: (\S+\.png)", text)
    return parquet.group(1), int(parquet.group(2)), plot.group(1) if plot else None


# How long a run stopped while its Redis is frozen may take, Redis kept frozen longer than that: a
# stop that waited on Redis would not end within it. Its stop steps have 5 s when Redis stopped
# answering (AWAY_BUDGET); the rest (the tables, the file, the plot) is work a busy machine does
# many times slower than an idle one, whose speed the README gives.
FROZEN_STOP_BOUND = 60.0


def start(tmp_path, *options, env=None, step=None, **kw):
    command = RUN + list(options) + ["--output-dir", str(tmp_path / "out")]
    return subprocess.Popen(started_as(command, **step) if step else command, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "COLUMNS": "200", **(env or {})},
                            **kw)


def listening(process):
    # psutil before 6.0 names it connections().
    return (process.net_connections if hasattr(process, "net_connections") else process.connections)()


def run_redis(process):
    """The redis-server the run started, once it listens."""
    def found():
        for child in psutil.Process(process.pid).children(recursive=True):
            if child.name() == "redis-server" and any(c.status == "LISTEN" for c in listening(child)):
                return child
        return None

    return wait_until(lambda: process.poll() is not None or found(), timeout=60) and found()


def recorded(url):
    """Step records on the run's episode stream so far."""
    client = redis.Redis.from_url(url)
    try:
        return sum(client.xlen(k) for k in client.scan_iter("nuvra.episodes.*"))
    except redis.RedisError:
        return 0
    finally:
        client.close()


def gone(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def finish(process, timeout=60):
    try:
        process.wait(timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)
    out, err = process.communicate()
    return process.returncode, out, err


def stop_leftovers(pids):
    for pid in pids:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


class Lines:
    """The child's output lines as they come, each with the moment it came."""

    def __init__(self, process):
        self.lines, self.threads = [], []
        for stream in (s for s in (process.stdout, process.stderr) if s is not None):
            thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def read(self, stream):
        for line in stream:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def between(self, start, end):
        return [line for at, line in self.lines if start <= at < end]

    def text(self):
        for thread in self.threads:
            thread.join(10)
        return "\n".join(line for _, line in self.lines)


def shown_steps(lines):
    """The step count of the run's last progress line so far: an output that is not a terminal
    gets one every few seconds. (The run's own Redis wants a password no test can read.)"""
    for _, line in reversed(lines.lines):
        if found := re.match(r"episodes \d+/\d+ (\d+) steps \d+:\d\d:\d\d$", line):
            return int(found.group(1))
    return 0


def children_of(process):
    try:
        return [c.pid for c in psutil.Process(process.pid).children(recursive=True)]
    except psutil.NoSuchProcess:
        return []  # the run ended already: its output says why


def simulator_of(process):
    """The demo simulator child of a run, once it started."""
    def found():
        for child in psutil.Process(process.pid).children(recursive=True):
            try:
                if any(part.endswith("server.py") for part in child.cmdline()):
                    return child
            except psutil.Error:
                continue  # a child that ended meanwhile (a zombie until reaped)
        return None

    return wait_until(lambda: process.poll() is not None or found(), timeout=60) and found()


class Stepping:
    """A main job started for a test, its output read as it comes: entered once it has stepped."""

    def __init__(self, *options, cwd, env=None, step=None, **popen):
        """``step``: what exec_step.started_as sets up for the run (signals, limits)."""
        command = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run", "--episodes", "100000", "--max-steps",
                   "8", *options]
        self.process = subprocess.Popen(
            started_as(command, **step) if step else command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, cwd=cwd,
            env={**os.environ, "COLUMNS": "200", "PYTHONUNBUFFERED": "1", **(env or {})}, **popen)
        self.lines = Lines(self.process)
        self.children = []

    def __enter__(self):
        assert wait_until(lambda: self.process.poll() is not None or shown_steps(self.lines) > 10, timeout=60), \
            self.lines.text()
        self.children = children_of(self.process)
        return self

    def __exit__(self, *exc):
        """Ends what is left of the run, should the test not have ended it."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(60)
        stop_leftovers(self.children)

    def end(self, sig=None, group=False):
        """Sends `sig` (to the run's process group: a terminal's Ctrl-C), then waits for its end;
        returns its exit code and output."""
        if sig is not None:
            os.killpg(self.process.pid, sig) if group else os.kill(self.process.pid, sig)
        code = self.process.wait(60)
        return code, self.lines.text()
