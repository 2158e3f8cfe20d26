"""Every server script and example command line as a user runs it: a --help that names the program and
gives each flag's default, and a port it cannot honour refused in one line with exit 2."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_help import option_help, program_name, run
from exec_step import started_as
from loopback import free_port, port_open

import nuvra_core

PACKAGE = Path(nuvra_core.__file__).parent
SERVER_FLAGS = {"--host", "--port", "--protocol"}
SIM_FLAGS = SERVER_FLAGS | {"--env_init"}

# (id, command, flags, the settings it serves with or None when it takes none)
SERVER_ROWS = [
    (name, [sys.executable, str(PACKAGE / "examples" / name / "sim" / "server.py")], SIM_FLAGS, settings)
    for name, settings in [("demo", "{'max_steps': 3}"), ("cstr", "{'target': 320.0}"),
                           ("demo_coordinated_set", "{'seed': 1}"), ("demo_coordinated_population", "{'members': 2}")]
] + [
    (name, [sys.executable, str(PACKAGE / "networking" / name / "isolation_server" / "server.py")], SERVER_FLAGS, None)
    for name in ("remote_agent", "remote_perceptor", "remote_controller")
]
SERVERS = [pytest.param(command, settings, id=name) for name, command, _, settings in SERVER_ROWS]
SIMS = [pytest.param(command, id=name) for name, command, _, settings in SERVER_ROWS if settings is not None]
PROGRAMS = [
    pytest.param(command, "python server.py", flags, id=name) for name, command, flags, _ in SERVER_ROWS
] + [
    pytest.param([sys.executable, "-m", "nuvra_core.examples.local_run"], "python -m nuvra_core.examples.local_run",
                 {"--episodes", "--max-steps", "--seed", "--redis-url", "--output-dir", "--outage-limit", "--dry-run",
                  "--verbose"}, id="local_run"),
    pytest.param([sys.executable, "-m", "nuvra_core.examples.local_run.build_orchestration"],
                 "python -m nuvra_core.examples.local_run.build_orchestration", {"--output-dir"},
                 id="build_orchestration"),
]


@pytest.mark.parametrize("command, program, flags", PROGRAMS)
def test_help_names_the_program_and_gives_every_default(command, program, flags, tmp_path):
    done = run(command, "--help", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert program_name(done.stdout) == program
    options = option_help(done.stdout)
    assert set(options) == flags
    assert [flag for flag, text in options.items() if "default" not in text] == []
    assert list(tmp_path.iterdir()) == []  # --help starts nothing and writes nothing


@pytest.mark.parametrize("port", ["70000", "0", "-1"])
@pytest.mark.parametrize("command, settings", SERVERS)
def test_a_port_out_of_range_is_refused_in_one_line(command, settings, port):
    done = run(command, f"--port={port}")
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"error: --port must be from 1 to 65535, not {port}\n"), \
        done.stderr


@pytest.mark.parametrize("settings", ["[1, 2]", "{'max_steps': ", "__import__('os')"])
@pytest.mark.parametrize("command", SIMS)
def test_settings_that_are_not_a_dict_literal_are_refused(command, settings):
    done = run(command, "--port=1", "--env_init", settings)
    assert done.returncode == 2 and "--env_init" in done.stderr.splitlines()[-1]


@pytest.mark.parametrize("command, settings", SERVERS)
def test_the_script_serves_what_it_parsed_and_ends_on_sigterm(command, settings):
    port = free_port()
    extra = [] if settings is None else ["--env_init", settings]
    child = subprocess.Popen([*command, "--host", "127.0.0.1", "--port", str(port), "--protocol", "http", *extra],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30  # a loaded machine starts an interpreter slowly
        while not port_open(port):
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "the server does not listen"
            time.sleep(0.002)
        # At once: a signal that comes as soon as the port opens is a stop like any other (it found
        # the default action, and the server died of it, while the handlers came after the bind).
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_build_orchestration_refuses_an_empty_output_folder(tmp_path):
    done = run([sys.executable, "-m", "nuvra_core.examples.local_run.build_orchestration"], "--output-dir", "",
               cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, "error: --output-dir must name a folder, not be empty\n")
    assert list(tmp_path.iterdir()) == []


LOCAL_RUN = [sys.executable, "-m", "nuvra_core.examples.local_run"]
BUILD = [sys.executable, "-m", "nuvra_core.examples.local_run.build_orchestration"]


@pytest.mark.parametrize("options, line", [
    (["--episodes", "0"], "error: --episodes must be at least 1, not 0"),
    (["--max-steps", "-3"], "error: --max-steps must be at least 1, not -3"),
    (["--outage-limit", "0"],
     "error: --outage-limit must be a positive number of seconds, at most 1e9 s, about 31 years, not 0"),
    (["--outage-limit", "2e9"],
     "error: --outage-limit must be a positive number of seconds, at most 1e9 s, about 31 years, not 2e9"),
    (["--outage-limit", "nan"],
     "error: --outage-limit must be a positive number of seconds, at most 1e9 s, about 31 years, not nan"),
    (["--episodes", "x"], "error: argument --episodes: invalid int value: 'x'"),
    (["--bogus"], "error: unrecognized arguments: --bogus (--help lists the options)"),
], ids=["episodes", "max-steps", "outage-zero", "outage-past-bound", "outage-nan", "not-a-number", "unknown"])
def test_a_main_job_option_mistake_is_one_line_naming_the_option(options, line, tmp_path):
    done = run(LOCAL_RUN, *options, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", line + "\n")
    assert list(tmp_path.iterdir()) == []


def test_the_outage_bound_is_shown_as_people_write_it(tmp_path):
    text = " ".join(run(LOCAL_RUN, "--help", cwd=tmp_path).stdout.split())
    assert "at most 1e9 s, about 31 years" in text and "1e+09" not in text


@pytest.mark.parametrize("folder, line", [
    ("a-file", "error: --output-dir a-file: it is a file, not a folder"),
    ("a-file/sub", "error: --output-dir a-file/sub: a part of it is a file, not a folder"),
    ("/proc/nuvra-none/out", "error: --output-dir /proc/nuvra-none/out: cannot make it: No such file or directory"),
    ("a-folder-named-like-the-file", None),
], ids=["a-file", "under-a-file", "cannot-be-made", "the-file-is-a-folder"])
def test_build_orchestration_refuses_a_place_it_cannot_write_in_one_line(tmp_path, folder, line):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "a-folder-named-like-the-file" / "orchestration.json").mkdir(parents=True)
    done = run(BUILD, "--output-dir", folder, cwd=tmp_path)
    line = line or f"error: --output-dir {folder}: {folder}/orchestration.json is a folder, not a file"
    assert (done.returncode, done.stdout, done.stderr) == (2, "", line + "\n")


UNWRITABLE = """
import os, sys
from nuvra_core.examples.local_run import run, stopping
from nuvra_core.examples.local_run.build_orchestration import build, main
build()  # everything it loads is loaded: as another user only the folder is not the same
os.setuid(65534)
sys.exit(main(["--output-dir", sys.argv[1]]))
"""


def test_build_orchestration_refuses_a_folder_it_may_not_write_in_one_line(tmp_path):
    import tempfile

    folder = Path(tempfile.mkdtemp(prefix="nuvra-not-yours-", dir="/tmp"))  # 0700, not another user's to write
    try:
        done = subprocess.run([sys.executable, "-c", UNWRITABLE, str(folder)], capture_output=True, text=True,
                              timeout=120, cwd="/")
    finally:
        folder.rmdir()
    assert (done.returncode, done.stderr) == (
        2, f"error: --output-dir {folder}: cannot write {folder}/orchestration.json: Permission denied\n"), done.stderr


@pytest.mark.parametrize("settings, line", [
    ("{'max_steps': 'x'}", "error: --env_init: max_steps must be a whole number of at least 1, not 'x'"),
    ("{'max_steps': 0}", "error: --env_init: max_steps must be a whole number of at least 1, not 0"),
    ("{'max_steps': True}", "error: --env_init: max_steps must be a whole number of at least 1, not True"),
    ("{'seed': 'one'}", "error: --env_init: seed must be a whole number of at least 0, not 'one'"),
])
def test_the_demo_simulator_refuses_a_bad_setting_before_it_serves(settings, line):
    server = PACKAGE / "examples" / "demo" / "sim" / "server.py"
    done = run([sys.executable, str(server)], "--port", str(free_port()), "--env_init", settings)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", line + "\n")


CHILD_OF_THE_KIT = """
import signal, sys
from nuvra_core.networking.childrunkit import run_command_in_subprocess
report = "import signal; print(signal.getsignal(signal.SIGHUP) == signal.SIG_IGN, signal.getsignal(signal.SIGINT) == signal.SIG_IGN)"
child = run_command_in_subprocess(f"{sys.executable} -c '{report}'")
sys.exit(child.wait(60))
"""


def test_a_child_the_kit_starts_keeps_the_signals_its_parent_was_started_with_ignored():
    nohup = started_as([sys.executable, "-c", CHILD_OF_THE_KIT], ignoring=[signal.SIGHUP, signal.SIGINT])
    done = subprocess.run(nohup, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "True True\n"), done.stderr
