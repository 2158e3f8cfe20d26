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
    frames = re.findall(r'^\s*File "([^"]+)", line \d+(?:, in (\S+))?', err, re.MULTILINE)
    # An output with neither a frame nor a start-up line shows nothing of where the interrupt came.
    shown = bool(frames) or STARTUP_LINE.search(err) is not None
    return shown and "nuvra_core" not in err and all(startup_frames(frames))


def startup_frames(frames):
    """For each frame, whether it is CPython's start-up: its own files, the line of a .pth file
    that site runs (shown as "<string>") from its addpackage, and whatever that line runs (site
    imports it before any module of the kit)."""
    in_pth = False
    for k, (path, _) in enumerate(frames):
        if not in_pth and path == "<string>" and k > 0 and frames[k - 1][1] == "addpackage" \
                and re.search(r"[/\\]site\.py$", frames[k - 1][0]):
            in_pth = True
        yield in_pth or STARTUP_FRAMES.search(path) is not None


RUNPY = 'Could not import runpy module\nTraceback (most recent call last):\n  File "<frozen runpy>", line 15, in <module>\n'
KIT = '  File "/x/site-packages/nuvra_core/examples/local_run/__main__.py", line 3, in <module>\n'
# A .pth file's import line, which site runs while it starts: what the trace shows of it.
PTH = ('Traceback (most recent call last):\n  File "/usr/lib/python3.12/site.py", line 637, in main\n'
       '  File "/usr/lib/python3.12/site.py", line 426, in addsitepackages\n'
       '  File "/usr/lib/python3.12/site.py", line 239, in addpackage\n  File "<string>", line 1, in <module>\n')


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
    (1, PTH + "KeyboardInterrupt\n", True),
    (1, PTH + '  File "<frozen importlib._bootstrap>", line 1360, in _find_and_load\n'
        '  File "/x/site-packages/_distutils_hack/__init__.py", line 5, in <module>\nKeyboardInterrupt\n', True),
    # Code run as "<string>" anywhere else is not start-up's, nor is the kit's code that a .pth line imports.
    (1, 'Traceback (most recent call last):\n  File "<string>", line 1, in <module>\nKeyboardInterrupt\n', False),
    (1, PTH + '  File "/x/site-packages/nuvra_core/__init__.py", line 3, in <module>\nKeyboardInterrupt\n', False),
    (1, RUNPY + '  File "/x/lib/python3.12/asyncio/runners.py", line 9, in run\n'
        '  File "<string>", line 1, in <module>\nKeyboardInterrupt\n', False),
], ids=["runpy", "site", "kit-frame", "other-frame", "not-an-interrupt", "exit-0", "runpy-no-frame", "bare",
        "pth-line", "pth-line-importing", "string-alone", "pth-importing-the-kit", "string-after-other"])
def test_only_cpythons_own_startup_exit_is_excused(returncode, err, startup):
    assert interrupted_in_interpreter_startup(returncode, err) is startup
