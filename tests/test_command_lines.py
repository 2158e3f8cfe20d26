"""Every server script and example command line as a user runs it: a --help that names the program and
gives each flag's default, and a port it cannot honour refused in one line with exit 2."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_help import option_help, program_name, run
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
            time.sleep(0.05)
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
