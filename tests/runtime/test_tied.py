"""The exec step a child of the kit goes through: tied to its parent's life by the kernel, with
no Python run between fork and exec."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading

import pytest
from eventually import wait_until
from exec_step import started_as

from nuvra_core._native import tied_to_parent

PARENT = """
import subprocess, sys, time
from nuvra_core._native import tied_to_parent
child = subprocess.Popen(tied_to_parent([sys.executable, "-c", "import time; time.sleep(120)"]))
print(child.pid, flush=True)
time.sleep(120)
"""


def ignored_by(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("SigIgn:"):
            return int(line.split()[1], 16)
    raise AssertionError("no SigIgn line")


def test_a_child_on_the_main_thread_goes_through_the_step_with_this_process_as_its_parent():
    command = tied_to_parent(["true"])
    assert os.path.basename(command[0]) == "_tied" and command[1:] == [str(os.getpid()), "true"]
    assert os.access(command[0], os.X_OK)
    on_a_worker = []
    worker = threading.Thread(target=lambda: on_a_worker.append(tied_to_parent(["true"])))
    worker.start()
    worker.join()
    assert on_a_worker == [["true"]]  # the kernel would end it with the worker thread


def test_the_child_ends_with_a_parent_killed_outright():
    parent = subprocess.Popen([sys.executable, "-c", PARENT], stdout=subprocess.PIPE, text=True)
    try:
        child = int(parent.stdout.readline())
        os.kill(parent.pid, signal.SIGKILL)
        parent.wait(30)
        assert wait_until(lambda: not os.path.exists(f"/proc/{child}") or
                          open(f"/proc/{child}/stat").read().split()[2] == "Z", timeout=30)
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait(10)


def test_signals_ignored_at_start_stay_ignored_through_the_step(tmp_path):
    wanted = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1))
    probe = [sys.executable, "-c", "import os, time; print(os.getpid(), flush=True); time.sleep(60)"]
    child = subprocess.Popen(started_as(tied_to_parent(probe), ignoring=[signal.SIGHUP, signal.SIGINT]),
                             stdout=subprocess.PIPE, text=True)
    try:
        pid = int(child.stdout.readline())
        assert ignored_by(pid) & wanted == wanted
    finally:
        child.kill()
        child.wait(10)


@pytest.mark.parametrize("arguments, code, said", [
    (["1", "touch", "made"], 1, ""),  # a parent other than the expected one: already gone
    (["x", "touch", "made"], 2, "_tied: the parent must be a process id, not 'x'\n"),
    (["{me}"], 2, "usage: _tied PARENT-PID PROGRAM [ARG...]\n"),
    (["{me}", "no-such-program-here"], 127, "_tied: cannot run no-such-program-here: No such file or directory\n"),
], ids=["parent-gone", "not-a-pid", "no-program", "missing-program"])
def test_the_step_refuses_what_it_cannot_tie(tmp_path, arguments, code, said):
    step = tied_to_parent(["true"])[0]
    done = subprocess.run([step, *(a.format(me=os.getpid()) for a in arguments)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stderr) == (code, said)
    assert not (tmp_path / "made").exists()
