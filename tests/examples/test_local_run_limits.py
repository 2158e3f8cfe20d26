"""The main job on a small machine: limits too low to run, the temporary folder it leaves, its own
Redis that cannot start, and the stop while Redis is frozen."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import time

import pytest
from exec_step import started_as
from local_runs import FROZEN_STOP_BOUND, Stepping, cell, gone

RUN = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run", "--episodes", "2", "--max-steps", "4"]
GIB = 2**30


# gRPC met these with SIGSEGV or SIGABRT before the kit said a word.
@pytest.mark.parametrize("limits, options, step, line", [
    ({"RLIMIT_NOFILE": (16, 16)}, [], {},
     "the open-file limit (ulimit -n) is 16: the run needs at least 64 (32 with --redis-url)"),
    ({"RLIMIT_NOFILE": (20, 20)}, ["--redis-url", "redis://127.0.0.1:1"], {},
     "the open-file limit (ulimit -n) is 20: the run needs at least 32"),
    ({"RLIMIT_AS": (GIB, GIB)}, [], {},
     "the address-space limit (ulimit -v) is 1 GiB (1048576 KiB): the run needs at least 2 GiB (2097152 KiB)"),
    ({"RLIMIT_NPROC": (32, 32)}, [], {"real_user": 65534},
     "the process limit (ulimit -u) is 32: the run needs at least 64 (its threads count)"),
], ids=["nofile-16", "nofile-20-outside-redis", "as-1GiB", "nproc-32"])
def test_a_limit_too_low_to_run_is_one_line_and_exit_1(tmp_path, limits, options, step, line):
    done = subprocess.run(started_as(RUN + ["--output-dir", "out", *options], limits=limits, **step),
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"error: {line}\n")
    assert list(tmp_path.iterdir()) == []  # nothing made, nothing started


def test_a_soft_descriptor_limit_below_the_hard_one_is_raised_and_the_run_goes_on(tmp_path):
    done = subprocess.run(started_as(RUN + ["--output-dir", "out"], limits={"RLIMIT_NOFILE": (16, 4096)}),
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert cell(done.stdout, "Steps") == "8"


@pytest.mark.parametrize("redis_of", ["its own", "outside"])
def test_runs_leave_the_temporary_folder_as_they_found_it(tmp_path, start_own_redis, redis_of):
    # Each run once left an empty checkpoint folder of its simulator there.
    private = tmp_path / "tmp"
    private.mkdir()
    before = sorted(os.listdir(private))
    options = [] if redis_of == "its own" else ["--redis-url", start_own_redis().url]
    for _ in range(2):
        done = subprocess.run(RUN + ["--output-dir", "out", *options], capture_output=True, text=True,
                              cwd=tmp_path, env={**os.environ, "TMPDIR": str(private)}, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(private)) == before == []


def test_an_own_redis_that_cannot_start_is_named_with_its_own_reason(tmp_path):
    # The real redis-server, started with a descriptor limit it cannot run under.
    folder = tmp_path / "bin"
    folder.mkdir()
    wrapper = folder / "redis-server"
    real = subprocess.run(["which", "redis-server"], capture_output=True, text=True, check=True).stdout.strip()
    wrapper.write_text(f'#!/bin/sh\nulimit -n 32\nexec {real} "$@"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    done = subprocess.run(RUN + ["--output-dir", "out"], capture_output=True, text=True, cwd=tmp_path, timeout=120,
                          env={**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"})
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: redis-server did not start at redis://:**********@"), lines
    assert lines[0].endswith(": it said \"Your current 'ulimit -n' of 32 is not enough for the server to start. "
                             "Please increase your open file limit to at least 10032. Exiting.\""), lines




def test_sigterm_while_redis_is_frozen_stops_the_run_within_its_bound(tmp_path, start_own_redis):
    service = start_own_redis()
    with Stepping("--redis-url", service.url, "--output-dir", "out", cwd=tmp_path) as run:
        sleeper = subprocess.Popen(["redis-cli", "-p", str(service.port), "DEBUG", "SLEEP",
                                    str(int(2 * FROZEN_STOP_BOUND))],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)  # the sleep has begun: every other client now waits on it
            started = time.monotonic()
            code, out = run.end(signal.SIGTERM)
            took = time.monotonic() - started
        finally:
            sleeper.kill()
            sleeper.wait(10)
    assert code == 0 and "stopped by SIGTERM" in out, out
    assert "Traceback" not in out
    assert took < FROZEN_STOP_BOUND, (took, out)
    assert all(gone(pid) for pid in run.children)
