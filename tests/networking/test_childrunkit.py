"""childrunkit with real child processes (the test interpreter itself runs the children)."""

import asyncio
import logging
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from eventually import eventually

import nuvra_core.networking.childrunkit as childrunkit
from nuvra_core import NuvraTimeoutError
from nuvra_core.networking.childrunkit import (
    SubprocessRunner,
    print_live_output,
    run_command_in_subprocess,
    run_command_with_live_output,
    stop_process,
)

LOGGER = "nuvra_core.networking.childrunkit"
PY = sys.executable


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and level in (None, r.levelno)]


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO, LOGGER)


@pytest.mark.parametrize("first, expected_start", [("", None), ("/opt/app", "/opt/app:")])
def test_a_command_line_runs_in_its_own_session_with_the_search_path(tmp_path, monkeypatch, first, expected_start):
    monkeypatch.setattr(sys, "path", [first, "/lib/one", "/lib/two"])
    monkeypatch.setenv("PYTHONPATH", "/callers/own")
    out = tmp_path / "out.txt"
    script = ("import os, sys; open(sys.argv[2], 'w').write(repr((sys.argv[1], os.environ['PYTHONPATH'], "
              "os.getsid(0) == os.getpid() == os.getpgid(0))))")
    child = run_command_in_subprocess(f"{PY} -c \"{script}\" 'two words' {out}")
    assert child.wait(30) == 0
    argument, python_path, leader = eval(out.read_text())
    assert argument == "two words" and leader
    assert python_path == (expected_start or "") + "/lib/one:/lib/two"
    assert sys.path == [first, "/lib/one", "/lib/two"]  # the host's own search path is left whole


def test_an_unbalanced_quote_starts_nothing():
    with pytest.raises(ValueError):
        run_command_in_subprocess("echo 'open")


@pytest.mark.parametrize("command", ["\ud800", "echo a\udcffb"])
def test_a_command_utf8_cannot_hold_is_refused_naming_it(command):
    with pytest.raises(UnicodeEncodeError, match="run_command_in_subprocess\\(\\) argument 'command'"):
        run_command_in_subprocess(command)


def test_relay_strips_lines_and_keeps_empty_ones(caplog):
    import io

    print_live_output(io.StringIO("  word  \n\nlast"), "STDOUT")
    assert messages(caplog) == ["STDOUT: word", "STDOUT: ", "STDOUT: last"]


def test_live_output_relays_both_streams_and_returns_the_code(caplog):
    code = ("import sys\nfor i in range(3):\n    print('out', i, flush=True)\n    print('err', i, file=sys.stderr, flush=True)\n"
            "sys.stdout.buffer.write(b'caf\\xe9\\n'); sys.exit(3)")
    assert run_command_with_live_output([PY, "-c", code]) == 3
    logged = messages(caplog)
    assert sorted(m for m in logged if m.startswith("STD")) == sorted(
        [f"STDOUT: out {i}" for i in range(3)] + [f"STDERR: err {i}" for i in range(3)] + ["STDOUT: caf\ufffd"])
    assert logged[-1] == "Process finished with return code: 3"


def test_a_large_output_on_both_streams_does_not_block():
    code = "import sys\nsys.stdout.write('x' * 300000 + '\\n'); sys.stderr.write('y' * 300000 + '\\n')"
    assert run_command_with_live_output([PY, "-c", code]) == 0


def test_runner_raises_on_failure_with_empty_output(caplog):
    runner = SubprocessRunner([PY, "-c", "import sys; sys.exit(1)"])
    with pytest.raises(subprocess.CalledProcessError) as raised:
        runner.run()
    assert (raised.value.returncode, raised.value.cmd, raised.value.output, raised.value.stderr) == \
        (1, runner.command, "", "")
    assert messages(caplog)[:4] == ["=" * 29 + " CMD RUN START: " + "=" * 30, str(runner.command), "=" * 75,
                                    "=" * 30 + " CMD RUN END " + "=" * 32]
    assert runner.get_return_code() == 1
    SubprocessRunner(["true"]).run()


def test_runner_time_out_kills_the_child(caplog):
    runner = SubprocessRunner([PY, "-c", "import time; time.sleep(10)"], timeout=1)
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as raised:
        runner.run()
    assert time.monotonic() - started < 8
    assert (raised.value.cmd, raised.value.timeout) == (runner.command, 1)
    assert "Process timed out after 1 seconds. Terminating..." in messages(caplog, logging.ERROR)
    assert runner.get_return_code() is None
    runner.process.wait(10)
    assert runner.process.returncode == -signal.SIGKILL


# The failure of the interrupted run stays on its thread, as run_as_thread promises.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_signals_reach_a_running_child_only(caplog):
    idle = SubprocessRunner(["true"])
    idle.terminate()
    idle.interrupt()
    with pytest.raises(AttributeError):
        idle.get_return_code()
    # The child takes SIGINT as Python does by default even where its parent was started with
    # SIGINT ignored (a background job of a non-interactive shell), which it would inherit.
    runner = SubprocessRunner([PY, "-c", "import signal, time; signal.signal(signal.SIGINT, signal.default_int_handler); "
                                         "print('up', flush=True); time.sleep(30)"])
    runner.run_as_thread()
    deadline = time.monotonic() + 20
    while "STDOUT: up" not in messages(caplog) and time.monotonic() < deadline:
        time.sleep(0.02)
    runner.interrupt()
    runner.process.wait(10)
    for thread in [t for t in threading.enumerate() if t.name.endswith("(run)")]:
        thread.join(10)  # its error is reported while this test runs
    assert runner.get_return_code() != 0
    assert "Subprocess interrupted." in messages(caplog)
    caplog.clear()
    runner.terminate()
    assert messages(caplog) == []


async def server(code):
    return await asyncio.create_subprocess_exec(PY, "-c", code, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)


async def test_stop_process_logs_what_the_server_wrote(caplog, tmp_path):
    written = tmp_path / "written"
    proc = await server("import sys, time\nprint('hello', flush=True)\nprint('bad\\xff'.encode('latin-1').decode('latin-1'), "
                        f"file=sys.stderr, flush=True)\nopen({str(written)!r}, 'w').close()\ntime.sleep(30)")
    await eventually(written.exists)  # both lines are in the pipes before the stop
    await stop_process(proc)
    logged = messages(caplog)
    assert logged[0] == "Server stopped. Stdout: hello\n"
    assert logged[1].startswith("Server stopped with errors: Stderr: bad")


async def test_stop_process_kills_a_server_that_ignores_sigterm(caplog):
    proc = await server("import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\n"
                        "time.sleep(60)")
    await proc.stdout.readline()
    await stop_process(proc)
    assert proc.returncode == -signal.SIGKILL
    assert messages(caplog)[0] == "Server did not terminate gracefully; killing it."


async def test_stop_process_waits_for_the_port(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = await server("import time; time.sleep(30)")
    await stop_process(proc, check_port=float(port))  # nothing listens: returns at once

    holder = socket.create_server(("127.0.0.1", 0))
    monkeypatch.setattr(childrunkit, "_PORT_WAIT_BUDGET", 0.3)
    proc = await server("import time; time.sleep(30)")
    with pytest.raises(NuvraTimeoutError, match="^Process did not stop within the given timeout$"):
        await stop_process(proc, check_port=holder.getsockname()[1])
    holder.close()


def test_stop_process_refuses_a_text_port():
    with pytest.raises(TypeError, match="argument 'check_port' must be a number, not str"):
        stop_process(None, "8080")
