"""Ctrl-C at any early moment of the main job: while the interpreter and the kit load, while the
run's own handler is being installed and once it is under way. Each run ends soon after, either
as a stopped run (exit 0, the run's tables) or killed by the signal itself, never as a failed
import (exit 1 with a traceback). The one exit 1 excused is the interpreter's own, when the signal
lands inside CPython's start-up, before any module of the kit ran."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time

import psutil
import pytest

RUN = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run"]


def sigint_by_default():
    # As in a terminal: a suite started as a background job of a non-interactive shell has SIGINT
    # ignored, which the run would inherit, and an interpreter that inherits it ignores Ctrl-C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# Where CPython itself runs before `-m` hands over to the kit: its frozen import machinery, site and runpy.
STARTUP_FRAMES = re.compile(r"<frozen [\w.]+>|[/\\](runpy|site|sitecustomize|usercustomize)\.py$")
# What CPython prints when `-m` cannot hand over, or site fails to load, as the interrupt lands.
STARTUP_LINE = re.compile(r"^(Could not (import runpy module|access runpy\._run_module_as_main)"
                          r"|Fatal Python error: init_import_site: Failed to import the site module)$", re.MULTILINE)


def interrupted_in_interpreter_startup(returncode, err):
    """True when the interrupt came while CPython was still starting up, before any module of the kit
    ran: its own exit 1 with a KeyboardInterrupt whose every frame is CPython's start-up."""
    if returncode != 1 or not err.rstrip().endswith("KeyboardInterrupt"):
        return False
    frames = re.findall(r'^\s*File "([^"]+)"', err, re.MULTILINE)
    # An output with neither a frame nor a start-up line shows nothing of where the interrupt came.
    shown = bool(frames) or STARTUP_LINE.search(err) is not None
    return shown and "nuvra_core" not in err and all(STARTUP_FRAMES.search(f) for f in frames)


def descendants(pid):
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


def alive(process):
    try:
        return process.is_running() and process.status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


@pytest.mark.parametrize("delay", [0.05, 0.2, 0.5, 1.0, 2.0, 4.0])
def test_sigint_early_ends_the_run_as_an_interrupt(tmp_path, delay):
    process = subprocess.Popen(
        RUN + ["--episodes", "100000", "--max-steps", "8", "--output-dir", str(tmp_path / "out")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
        env={**os.environ, "COLUMNS": "200"}, preexec_fn=sigint_by_default,
    )
    children, leftovers = [], []
    try:
        time.sleep(delay)
        children = descendants(process.pid)
        os.kill(process.pid, signal.SIGINT)
        sent = time.monotonic()
        try:
            out, err = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            pytest.fail(f"still running 10 s after SIGINT at {delay} s\n{out}\n{err}")
        took = time.monotonic() - sent
        # Its stops are awaited before it exits; a moment for the kernel to reap them.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and any(alive(c) for c in children):
            time.sleep(0.05)
        leftovers = [f"{c.pid}" for c in children if alive(c)]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for child in children:
            if alive(child):
                child.kill()
    assert not leftovers, f"outlived the run: pids {leftovers}"
    if interrupted_in_interpreter_startup(process.returncode, err):
        return  # the interpreter's own exit, which no program can change
    assert process.returncode in (0, -signal.SIGINT), f"exit {process.returncode} after {took:.1f} s\n{out}\n{err}"
    assert "ImportError" not in err and "initialization failed" not in err, err
    if process.returncode == 0:
        assert "stopped by SIGINT" in out, out + err
        assert "Traceback" not in out + err


RUNPY = 'Could not import runpy module\nTraceback (most recent call last):\n  File "<frozen runpy>", line 15, in <module>\n'
KIT = '  File "/x/site-packages/nuvra_core/examples/local_run/__main__.py", line 3, in <module>\n'


@pytest.mark.parametrize("returncode, err, startup", [
    (1, RUNPY + '  File "<frozen importlib.util>", line 9, in <module>\nKeyboardInterrupt\n', True),
    (1, 'Traceback (most recent call last):\n  File "/usr/lib/python3.12/site.py", line 1, in <module>\n'
        "KeyboardInterrupt\n", True),
    (1, RUNPY + KIT + "KeyboardInterrupt\n", False),  # the kit had started: its own exit must be clean
    (1, RUNPY + '  File "/usr/lib/python3.12/asyncio/base_events.py", line 1\nKeyboardInterrupt\n', False),
    (1, RUNPY + "ImportError: cannot import name 'x'\n", False),
    (0, RUNPY + "KeyboardInterrupt\n", False),
    (1, "Could not import runpy module\nKeyboardInterrupt\n", True),
    (1, "KeyboardInterrupt\n", False),  # nothing shows where it came
], ids=["runpy", "site", "kit-frame", "other-frame", "not-an-interrupt", "exit-0", "runpy-no-frame", "bare"])
def test_only_cpythons_own_startup_exit_is_excused(returncode, err, startup):
    assert interrupted_in_interpreter_startup(returncode, err) is startup
