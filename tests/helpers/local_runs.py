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


# How long the stop of a run whose Redis is frozen may take, from the signal to the end of its stop
# (stop_ended), Redis kept frozen longer than that: a stop that waited on Redis would not end within
# it. Its stop steps have 5 s when Redis stopped answering (AWAY_BUDGET); the margin is for a busy
# machine, whose event loop gets a share of a CPU.
FROZEN_STOP_BOUND = 60.0
# How long a run may take to end at all once asked to (or once it ended on its own): its stop, then
# the tables, the file's read-back and the plot, work a busy machine does many times slower than an
# idle one (whose speed the README gives). A run that hangs still fails at it.
RUN_END_WAIT = 180.0


# The signals the tests stop a run with. The run keeps those it was started with ignored (nohup, a
# shell's background job), and a child inherits that from the suite run so: it gets them at their
# default, as a shell on a terminal starts it.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def as_from_a_terminal(command, step=None):
    """`command` through the exec step: the stop signals at their default, then what `step` asks."""
    step = dict(step or {})
    step["default"] = [*STOP_SIGNALS, *step.get("default", ())]
    return started_as(command, **step)


# The run as `python -m` starts it, but holding still (SIGSTOP to itself) once, as its historian's
# final write begins (its disconnect: the last rows written, the parts merged into the file): a
# test signals it at that moment however fast the machine is, then lets it go on (SIGCONT).
HELD_AT_FINAL_WRITE = """
from nuvra_core.examples.local_run.stopping import note_early_signals
note_early_signals()
import os, signal
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
disconnect, held = EventHistorianProcessor.disconnect, []
async def holding(self):
    if not held:
        held.append(self)
        os.kill(os.getpid(), signal.SIGSTOP)
    return await disconnect(self)
EventHistorianProcessor.disconnect = holding
from nuvra_core.examples.local_run.run import main
raise SystemExit(main())
"""


def held_still(process, timeout=RUN_END_WAIT):
    """Whether the run stopped itself (HELD_AT_FINAL_WRITE) within `timeout`."""
    def stopped():
        try:
            return psutil.Process(process.pid).status() == psutil.STATUS_STOPPED
        except psutil.NoSuchProcess:
            return False

    return wait_until(lambda: process.poll() is not None or stopped(), timeout=timeout) and stopped()


def start(tmp_path, *options, env=None, step=None, held=False, **kw):
    """The run in a child process; `held`: holding still as its final write begins (HELD_AT_FINAL_WRITE)."""
    run = [sys.executable, "-c", HELD_AT_FINAL_WRITE] if held else RUN
    command = run + list(options) + ["--output-dir", str(tmp_path / "out")]
    return subprocess.Popen(as_from_a_terminal(command, step), stdout=subprocess.PIPE,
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


def finish(process, timeout=RUN_END_WAIT):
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


PROGRESS_LINE = re.compile(r"episodes \d+/\d+ (\d+) steps \d+:\d\d:\d\d$")


def stop_ended(lines):
    """The moment the run's stop was over: its last progress line, which it prints once what it
    started has stopped, before the tables, the file's read-back and the plot. None without one."""
    return next((at for at, line in reversed(lines.lines) if PROGRESS_LINE.match(line)), None)


def shown_steps(lines):
    """The step count of the run's last progress line so far: an output that is not a terminal
    gets one every few seconds. (The run's own Redis wants a password no test can read.)"""
    for _, line in reversed(lines.lines):
        if found := PROGRESS_LINE.match(line):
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
            as_from_a_terminal(command, step), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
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
        code = self.process.wait(RUN_END_WAIT)
        return code, self.lines.text()
