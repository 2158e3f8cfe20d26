"""The main job as people start it: under nohup or as a shell's background job, on terminals of
any encoding and width, with output to a file, in odd folders, and beside other local users."""

from __future__ import annotations

import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil
import pytest
from eventually import wait_until
from exec_step import started_as
from local_runs import Lines, Stepping, cell, gone, listening, run_redis, shown_steps

RUN = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run"]
BUILD = [sys.executable, "-P", "-m", "nuvra_core.examples.local_run.build_orchestration"]
NOBODY = 65534


@pytest.mark.parametrize("ignored", [(signal.SIGHUP,), (signal.SIGINT,), (signal.SIGHUP, signal.SIGINT)],
                         ids=["nohup", "background-job", "both"])
def test_a_signal_ignored_at_start_stays_ignored(tmp_path, ignored):
    # As nohup or a non-interactive shell's background job starts it.
    with Stepping("--output-dir", "out", cwd=tmp_path, step={"ignoring": ignored}) as run:
        for sig in ignored:
            os.kill(run.process.pid, sig)
        before = shown_steps(run.lines)
        # Still stepping well after the ignored signals.
        assert wait_until(lambda: run.process.poll() is not None or shown_steps(run.lines) > before + 10, timeout=30)
        assert run.process.poll() is None, run.lines.text()
        code, out = run.end(signal.SIGTERM)
    assert code == 0 and "stopped by SIGTERM" in out, out
    assert "Traceback" not in out
    assert all(gone(pid) for pid in run.children)


DRILLCORE_IGNORES = """
import signal
signal.signal(signal.SIGTERM, signal.SIG_IGN)
from nuvra_core.examples.local_run.trainer import DryRunTrainer, dry_run_config
DryRunTrainer(dry_run_config(".", "dry-run.json"))
print(signal.getsignal(signal.SIGINT) == signal.SIG_IGN, signal.getsignal(signal.SIGTERM) == signal.SIG_IGN)
"""


def test_the_trainer_start_up_keeps_the_signals_it_was_started_with_ignored(tmp_path):
    done = subprocess.run(started_as([sys.executable, "-c", DRILLCORE_IGNORES], ignoring=[signal.SIGINT]),
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == ["True", "True"], done.stdout


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_a_terminal_that_cannot_show_a_path_shows_it_escaped_and_the_run_succeeds(tmp_path, encoding):
    folder = "runs/ünïcödé-🚀"
    done = subprocess.run(RUN + ["--episodes", "1", "--max-steps", "3", "--output-dir", folder], capture_output=True,
                          cwd=tmp_path, env={**os.environ, "PYTHONIOENCODING": encoding, "COLUMNS": "200"}, timeout=120)
    out = done.stdout.decode(encoding)
    assert done.returncode == 0, out + done.stderr.decode(encoding)
    shown = str(tmp_path / folder).encode(encoding, "backslashreplace").decode(encoding)
    assert f"Historian file: {shown}/v2_event_historian_" in out, out
    assert f"Reward plot: {shown}/" in out
    assert len(list((tmp_path / folder).glob("*.parquet"))) == 1 and len(list((tmp_path / folder).glob("*.png"))) == 1


@pytest.mark.parametrize("dry_run", [False, True], ids=["run", "dry-run"])
def test_a_folder_name_that_is_not_utf8_is_refused_before_anything_starts(tmp_path, dry_run):
    name = os.fsdecode(b"runs/bad\xffname")
    done = subprocess.run(RUN + ["--output-dir", name] + (["--dry-run"] if dry_run else []), capture_output=True,
                          cwd=tmp_path, timeout=120)
    err = done.stderr.decode()
    assert (done.returncode, done.stdout) == (2, b""), err
    assert err == (f"error: --output-dir runs/bad\\xffname: the path {tmp_path}/runs/bad\\xffname is not valid "
                   "UTF-8, which the run's files cannot be named in: choose a folder whose name is\n")
    assert list(tmp_path.iterdir()) == []  # nothing made, nothing started


def in_a_deleted_folder(tmp_path, command):
    gone_folder = tmp_path / "gone"
    gone_folder.mkdir()

    return subprocess.run(started_as(command, leave=gone_folder), capture_output=True, text=True,
                          timeout=120), gone_folder


@pytest.mark.parametrize("command", [
    RUN + ["--output-dir", "runs/here"],
    RUN + ["--output-dir", "/tmp/nuvra-never-made"],
    RUN + ["--dry-run"],
    BUILD,
    BUILD + ["--output-dir", "sub"],
], ids=["relative", "absolute", "dry-run", "build", "build-relative"])
def test_a_deleted_current_folder_is_one_line(tmp_path, command):
    done, folder = in_a_deleted_folder(tmp_path, command)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == f"error: the current folder {folder} was deleted: run from a folder that exists\n"
    assert not os.path.exists("/tmp/nuvra-never-made")


EVERY_MODULE = """
import importlib, pkgutil, nuvra_core
failed = []
for module in pkgutil.walk_packages(nuvra_core.__path__, "nuvra_core.", onerror=failed.append):
    if not module.name.endswith("__main__"):  # a command line, which runs when imported
        try:
            importlib.import_module(module.name)
        except Exception as e:
            failed.append(f"{module.name}: {type(e).__name__}: {e}")
print(failed)
"""


def test_every_module_imports_in_a_deleted_current_folder(tmp_path):
    done, _ = in_a_deleted_folder(tmp_path, [sys.executable, "-P", "-c", EVERY_MODULE])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_output_that_is_no_terminal_gets_a_plain_progress_line_every_few_seconds(tmp_path):
    process = subprocess.Popen(RUN + ["--episodes", "100000", "--max-steps", "8", "--output-dir", str(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                               env={**os.environ, "PYTHONUNBUFFERED": "1"})
    lines = Lines(process)
    try:
        assert wait_until(lambda: process.poll() is not None or len(progress(lines)) >= 3, timeout=90), lines.text()
        os.kill(process.pid, signal.SIGTERM)
        code = process.wait(60)
    finally:
        if process.poll() is None:
            process.kill()
    shown = progress(lines)
    assert code == 0, lines.text()
    counts = [int(re.search(r" (\d+) steps ", line).group(1)) for _, line in shown]
    assert counts == sorted(counts) and counts[-1] > counts[0]
    gaps = [b - a for (a, _), (b, _) in zip(shown, shown[1:-1])]  # the last one comes with the end
    assert gaps and all(1.0 < gap < 6.0 for gap in gaps), gaps
    text = lines.text()
    assert "\x1b" not in text and "\r" not in text, repr(text[max(0, text.find("\x1b") - 200):][:400])


def progress(lines):
    return [(at, line) for at, line in lines.lines if re.fullmatch(r"episodes \d+/100000 \d+ steps \d+:\d\d:\d\d", line)]


def in_a_terminal(command, cwd, columns, env=None, timeout=120):
    """Runs `command` on a pseudo-terminal of `columns` columns; returns its exit code and output."""
    import fcntl
    import struct
    import termios

    main_fd, child_fd = pty.openpty()
    fcntl.ioctl(child_fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    process = subprocess.Popen(command, stdin=child_fd, stdout=child_fd, stderr=child_fd, cwd=cwd, start_new_session=True,
                               env={**os.environ, "COLUMNS": str(columns), "LINES": "40", "TERM": "xterm", **(env or {})})
    os.close(child_fd)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([main_fd], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(main_fd, 65536)
                except OSError:  # the child side closed: the run ended
                    break
                if not chunk:
                    break
                output += chunk
    finally:
        if process.poll() is None and time.monotonic() >= deadline:
            process.kill()
        code = process.wait(30)
        os.close(main_fd)
    return code, output.decode("utf-8", "replace")


LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR) ")


def test_verbose_log_lines_never_share_a_line_with_the_bar(tmp_path):
    code, out = in_a_terminal(RUN + ["--episodes", "6", "--max-steps", "6", "--verbose", "--output-dir", "out"],
                              tmp_path, 120, env={"NUVRA_LOG_LEVEL": "DEBUG"})
    assert code == 0, out
    # The terminal's moves (erase the line, go up) start a line afresh, as a new line does; colours do not.
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-ln-z]", "\r", re.sub(r"\x1b\[[0-9;]*m", "", out))
    starts = [m.start() for m in LOG_LINE.finditer(plain)]
    assert len(starts) > 3, out  # the run does log under DEBUG
    glued = [plain[max(0, at - 40):at + 30] for at in starts if at > 0 and plain[at - 1] not in "\r\n"]
    assert glued == [], glued


@pytest.mark.parametrize("columns", [40, 30])
def test_the_bar_keeps_its_counts_on_a_narrow_terminal(tmp_path, columns):
    code, out = in_a_terminal(RUN + ["--episodes", "3", "--max-steps", "5", "--output-dir", "out"], tmp_path, columns)
    assert code == 0, out
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-ln-z]", "\n", re.sub(r"\x1b\[[0-9;]*m", "", out)).replace("\r", "\n")
    bars = [line for line in plain.splitlines() if line.startswith("episodes")]
    assert bars and re.search(r" 3/3 15 steps 0:00:\d\d\s*$", bars[-1]), bars
    assert all(len(line) <= columns for line in bars)


def test_tables_keep_their_numbers_whole_on_a_40_column_terminal(tmp_path):
    code, out = in_a_terminal(RUN + ["--episodes", "2", "--max-steps", "5", "--output-dir", "out"], tmp_path, 40)
    assert code == 0, out
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", out)
    assert cell(plain, "Steps") == "10"
    rows = [line for line in plain.splitlines() if re.match(r"│(advance|hold|adv…|hol…)", line)]
    assert rows and all(re.fullmatch(r"│\S+\s*│\s*\d+ │\s*\d+% │-?\d+\.\d{3} │\s*-?\d+\.\d{3}│", r.strip()) for r in rows), rows


def test_an_unwritable_home_keeps_matplotlib_off_the_terminal(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".config").write_text("not a folder")  # as a read-only HOME, for root too: nothing can be made in it
    (home / ".cache").write_text("not a folder")
    before = set(Path(tempfile.gettempdir()).glob("nuvra-matplotlib-*"))
    done = subprocess.run(RUN + ["--episodes", "1", "--max-steps", "3", "--output-dir", "out"], capture_output=True,
                          text=True, cwd=tmp_path, env={**os.environ, "HOME": str(home), "COLUMNS": "200"},
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == "" and "atplotlib" not in done.stdout, done.stdout + done.stderr
    assert "Reward plot: " in done.stdout
    left = set(Path(tempfile.gettempdir()).glob("nuvra-matplotlib-*")) - before
    assert left == set()  # its private folder goes with it


def command_lines(pid):
    """The command lines of a process and all it started."""
    process = psutil.Process(pid)
    return [" ".join(p.cmdline()) for p in [process, *process.children(recursive=True)]]


def test_the_runs_own_redis_wants_a_password_no_other_user_has(tmp_path):
    with Stepping("--output-dir", "out", cwd=tmp_path) as run:
        server = run_redis(run.process)
        port = next(c.laddr.port for c in listening(server) if c.status == "LISTEN")
        asked = {}
        for what, words in [("list", ["KEYS", "*"]), ("read", ["SCAN", "0"]),
                            ("write", ["XADD", "nuvra.episodes.x", "*", "k", "v"])]:
            asked[what] = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *words], user=NOBODY,
                                         capture_output=True, text=True, timeout=30).stdout.strip()
        # No command line of the run names it, redis-server's own included.
        lines_now = command_lines(run.process.pid)
        assert any("redis-server" in text for text in lines_now)
        code, out = run.end(signal.SIGTERM)
    assert code == 0, out
    assert asked == {what: "NOAUTH Authentication required." for what in asked}, asked
    assert not [text for text in lines_now if "requirepass" in text or re.search(r"redis://:[^*@]+@", text)]
    assert not re.search(r"redis://:[^*@]+@", out) and "requirepass" not in out


@pytest.mark.parametrize("after", [0.0, 0.5, 1.5])
def test_ctrl_c_to_the_whole_group_shows_no_traceback(tmp_path, after):
    # A terminal's Ctrl-C reaches every process of the foreground group: the demo simulator may end
    # under a step the simulator node is waiting on. That node's error goes to the run's log file.
    with Stepping("--output-dir", "out", cwd=tmp_path, start_new_session=True,
                  step={"default": [signal.SIGINT]}) as run:
        time.sleep(after)
        code, out = run.end(signal.SIGINT, group=True)
    assert code == 0 and "stopped by SIGINT" in out, out
    assert "Traceback" not in out and "AioRpcError" not in out, out


def test_a_dumb_terminal_gets_the_plain_progress_lines(tmp_path):
    code, out = in_a_terminal(RUN + ["--episodes", "100", "--max-steps", "8", "--output-dir", "out"], tmp_path, 80,
                              env={"TERM": "dumb"})
    assert code == 0, out
    shown = re.findall(r"^episodes \d+/100 \d+ steps \d+:\d\d:\d\d\r?$", out, re.MULTILINE)
    assert len(shown) >= 2 and shown[-1].startswith("episodes 100/100 "), out
    assert "\x1b" not in out
