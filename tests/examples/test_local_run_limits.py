"""The main job on a small machine: limits too low to run, the temporary folder it leaves, its own
Redis that cannot start, and the stop while Redis is frozen."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from exec_step import started_as
from local_runs import FROZEN_STOP_BOUND, Stepping, cell, gone, stop_ended
from loopback import free_port

RUN = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run", "--episodes", "2", "--max-steps", "4"]
GIB = 2**30


# A sanitized interpreter maps terabytes of shadow memory and starts threads of its own before any
# of the run's code: it cannot start under these limits at all.
SANITIZED_LIMIT = pytest.mark.no_preloaded_sanitizer(reason="the sanitizer's own memory and threads do not fit "
                                                            "the limit")


# gRPC met these with SIGSEGV or SIGABRT before the kit said a word.
@pytest.mark.parametrize("limits, options, step, line", [
    ({"RLIMIT_NOFILE": (16, 16)}, [], {},
     "the open-file limit (ulimit -n) is 16: the run needs at least 64 (32 with --redis-url)"),
    ({"RLIMIT_NOFILE": (20, 20)}, ["--redis-url", "redis://127.0.0.1:1"], {},
     "the open-file limit (ulimit -n) is 20: the run needs at least 32"),
    pytest.param({"RLIMIT_AS": (GIB, GIB)}, [], {},
                 "the address-space limit (ulimit -v) is 1 GiB (1048576 KiB): the run needs at least 2 GiB "
                 "(2097152 KiB)",
                 marks=SANITIZED_LIMIT),
    pytest.param({"RLIMIT_NPROC": (32, 32)}, [], {"real_user": 65534},
                 "the process limit (ulimit -u) is 32: the run needs at least 64 (its threads count)",
                 marks=SANITIZED_LIMIT),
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
            took = stop_ended(run.lines) - started  # the stop, not the tables and the plot after it
        finally:
            sleeper.kill()
            sleeper.wait(10)
    assert code == 0 and "stopped by SIGTERM" in out, out
    assert "Traceback" not in out
    assert took < FROZEN_STOP_BOUND, (took, out)
    assert all(gone(pid) for pid in run.children)


# In a mount namespace of its own (the tests run as root), the run meets a machine where no
# temporary folder can be written: /tmp and /var/tmp read-only, the current folder too, and
# TMPDIR unset, naming a missing folder or a full tmpfs.
NO_TEMPORARY_FOLDER = """
set -e
here="$1"; shift
mount -t tmpfs -o ro,size=64k tmpfs "$here"
cd "$here"
mount -t tmpfs -o ro,size=64k tmpfs /var/tmp
mount -t tmpfs -o size=16k tmpfs /mnt
head -c 65536 /dev/zero > /mnt/filler 2>/dev/null || true
mount -t tmpfs -o ro,size=64k tmpfs /tmp
exec "$@"
"""
FOLDERS_TRIED = ("/tmp (Read-only file system), /var/tmp (Read-only file system), /usr/tmp (No such file or "
                 "directory), the current folder {here} (Read-only file system): set TMPDIR to a folder you can "
                 "write in")


@pytest.mark.parametrize("dry_run", [[], ["--dry-run"]], ids=["main job", "dry run"])
@pytest.mark.parametrize("tmpdir, first", [
    (None, ""),
    ("/missing", "TMPDIR=/missing (No such file or directory), "),
    ("/mnt", "TMPDIR=/mnt (No space left on device), "),
], ids=["TMPDIR unset on a read-only root", "TMPDIR missing", "TMPDIR on a full tmpfs"])
def test_no_writable_temporary_folder_is_one_line_naming_the_folders_and_exit_1(tmp_path, tmpdir, first, dry_run):
    covered = [f for f in ("/tmp", "/var/tmp", "/mnt") if Path(sys.prefix).resolve().is_relative_to(f)]
    if covered:
        pytest.skip(f"the interpreter's environment is under {covered[0]}, which the test mounts over")
    here = tmp_path / "read-only"
    here.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TEMP", "TMP")}
    if tmpdir:
        env["TMPDIR"] = tmpdir
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", NO_TEMPORARY_FOLDER, "sh",
                           str(here), *RUN, "--output-dir", "out", *dry_run],
                          capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 1 and "mount" in done.stderr:
        pytest.skip(f"no mount namespace here: {done.stderr.strip()}")
    line = f"error: no temporary folder can be written: tried {first}{FOLDERS_TRIED.format(here=here)}\n"
    assert (done.returncode, done.stdout, done.stderr) == (1, "", line)


@pytest.mark.parametrize("options, said", [
    (lambda: ["--redis-url", f"redis://127.0.0.1:{free_port()}/0"], "error: cannot reach Redis at redis://127.0.0.1:"),
    (lambda: ["--dry-run", "--redis-url", "http://127.0.0.1/0"], "error: --redis-url http://127.0.0.1/0 is not a "
                                                                   "Redis URL"),
], ids=["main job, Redis away", "dry run, not a Redis URL"])
def test_a_run_that_fails_before_its_first_step_removes_the_output_folder_it_made(tmp_path, options, said):
    (tmp_path / "kept").mkdir()
    for out in ("made/twice/out", "kept/out", "kept"):
        done = subprocess.run(RUN + ["--output-dir", out, *options()], capture_output=True, text=True, cwd=tmp_path,
                              timeout=120)
        assert done.returncode == 2 and done.stderr.startswith(said), done.stderr
    assert sorted(os.listdir(tmp_path)) == ["kept"] and os.listdir(tmp_path / "kept") == []


@pytest.mark.parametrize("theirs", ["kept/made/theirs", "kept/made/twice/out/theirs"],
                         ids=["beside the output folder", "inside the output folder"])
def test_a_failed_run_removes_only_the_folders_it_made(tmp_path, monkeypatch, theirs):
    from nuvra_core.examples.local_run import run as local_run

    (tmp_path / "kept").mkdir()

    def fails_before_its_first_step(args, console, interrupts, result):
        (tmp_path / theirs).mkdir()  # another run's folder (or the user's), made meanwhile
        return 1

    monkeypatch.setattr(local_run, "run_in_folder", fails_before_its_first_step)
    monkeypatch.chdir(tmp_path)
    args = local_run.parse(["--output-dir", "kept/made/twice/out", "--dry-run"])
    assert local_run.run(args, console=None, interrupts=None) == 1
    assert (tmp_path / theirs).is_dir()
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    assert left == [str(p) for p in [*reversed(Path(theirs).parents[:-1]), Path(theirs)]]


def test_a_folder_another_process_makes_meanwhile_is_not_counted_as_made(tmp_path, monkeypatch):
    from nuvra_core.examples.local_run import folders

    theirs = tmp_path / "theirs"
    real_lexists = os.path.lexists

    def seen_before_they_made_it(path):
        if Path(path) == theirs and not theirs.exists():
            theirs.mkdir()  # made by another process between the look and the mkdir
            return False
        return real_lexists(path)

    monkeypatch.setattr(folders.os.path, "lexists", seen_before_they_made_it)
    made = folders.make_folders(theirs / "mine" / "out")
    assert made == [theirs / "mine", theirs / "mine" / "out"]
    folders.remove_made(made)
    assert theirs.is_dir() and os.listdir(theirs) == []


def test_making_folders_that_fails_removes_what_it_made(tmp_path, monkeypatch):
    from nuvra_core.examples.local_run import folders

    real_mkdir = Path.mkdir

    def full_below(path, *args, **kwargs):
        if path.name == "sub":
            raise OSError(28, "No space left on device")
        return real_mkdir(path, *args, **kwargs)

    monkeypatch.setattr(Path, "mkdir", full_below)
    with pytest.raises(OSError, match="No space left"):
        folders.make_folders(tmp_path / "new" / "sub")
    assert os.listdir(tmp_path) == []
