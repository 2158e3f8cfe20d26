"""nuvra_core.utils.crateledger against the stand-in engine (tests/helpers/docker_engine.py) and the real SDK."""

import logging
import os
import re
import subprocess
import sys

import pytest

from nuvra_core.utils import crateledger

LOGGER = "nuvra_core.utils.crateledger"
EMQX, HISTORIAN = crateledger.CONTAINER_EMQX_NAME, crateledger.CONTAINER_HISTORIAN_NAME


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def engine(docker_engine, monkeypatch, caplog):
    monkeypatch.setattr(crateledger, "_STARTUP_PAUSE", 0)
    docker_engine.publish("emqx/emqx")
    docker_engine.publish("brevantic/historian")
    caplog.set_level(logging.INFO, LOGGER)
    return docker_engine


def test_names():
    assert (EMQX, HISTORIAN) == ("brevantic-emqx", "brevantic-historian")


def test_start_emqx_runs_the_broker_on_loopback_with_a_fresh_password(engine, caplog):
    moniker = crateledger.start_emqx()
    (created,) = engine.created
    env = dict(e.split("=", 1) for e in created["Env"])
    password = env["NUVRA_PASS"]
    assert re.fullmatch(r"[A-Za-z0-9]{10}!", password)
    assert moniker == f"tcp://admin:{password}@{EMQX}:1883"
    assert list(env) == ["NUVRA_USER", "NUVRA_PASS", "NUVRA_HOST", "NUVRA_PORT", "NUVRA_MONIKER_TYPE"]
    assert (env["NUVRA_USER"], env["NUVRA_HOST"], env["NUVRA_PORT"], env["NUVRA_MONIKER_TYPE"]) == (
        "admin", EMQX, "1883", "emqx")
    assert created["Image"] == "emqx/emqx" and created["name"] == EMQX
    assert created["HostConfig"]["AutoRemove"] is True
    assert created["HostConfig"]["PortBindings"] == {
        f"{p}/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(p)}] for p in (1883, 8083, 8080, 18083)}
    assert engine.execs == [{"container": EMQX, "Cmd": ["emqx_ctl", "admins", "passwd", "admin", password],
                             "ExitCode": 0}]
    # Neither the password nor the moniker reaches a log line.
    assert all(password not in line for line in lines(caplog))
    # A new start makes a new password.
    crateledger.clean()
    assert crateledger.start_emqx() != moniker


def test_start_emqx_skips_a_running_broker(engine, capsys):
    engine.add_container(EMQX, "emqx/emqx")
    assert crateledger.start_emqx() is None
    assert f"A container with the name '{EMQX}' already exists, skipping creation" in capsys.readouterr().out
    assert engine.created == []


def test_a_failed_password_command_raises_and_stops_the_broker(engine, caplog):
    engine.exec_exit_code = 1
    with pytest.raises(RuntimeError, match="admin password failed with exit code 1"):
        crateledger.start_emqx()
    assert engine.container(EMQX) is None  # stopped, then removed by the engine
    assert lines(caplog) == ["[red]Error (<class 'RuntimeError'>): Setting the broker's admin password failed with "
                             "exit code 1[/red]"]


def test_a_start_that_never_runs_stops_its_container(engine, caplog, monkeypatch):
    engine.status_after_start = "created"
    wait = crateledger.docker_util.await_container_started
    monkeypatch.setattr(crateledger.docker_util, "await_container_started", lambda name: wait(name, timeout=1))
    with pytest.raises(Exception, match=f"Container '{HISTORIAN}' did not start within timeout period"):
        crateledger.start_historian("out", "tcp://b:1883")
    assert engine.container(HISTORIAN) is None  # stopped, then removed by the engine
    assert len([line for line in lines(caplog) if line.startswith("[red]Error (")]) == 1


def test_start_historian_links_the_broker_and_binds_an_absolute_path(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    crateledger.start_historian("data", "tcp://admin:pw@brevantic-emqx:1883")
    (created,) = engine.created
    assert created["Image"] == "brevantic/historian" and created["name"] == HISTORIAN
    assert created["Env"][:2] == ["MQTT_URL=tcp://admin:pw@brevantic-emqx:1883", "STORAGE_PATH=/data"]
    assert created["Env"][2].endswith("=debug")
    assert created["HostConfig"]["Binds"] == [f"{tmp_path / 'data'}:/data:rw"]
    assert created["HostConfig"]["Links"] == [f"{EMQX}:{EMQX}"]
    assert created["HostConfig"]["AutoRemove"] is True and not created["HostConfig"].get("PortBindings")


def test_a_refused_run_is_logged_once_and_raised(engine, caplog):
    engine.add_container(HISTORIAN, "brevantic/historian", status="exited")
    with pytest.raises(Exception, match="Conflict"):
        crateledger.start_historian("/out", "tcp://b")
    (line,) = lines(caplog)
    assert line.startswith("[red]Error (<class 'docker.errors.APIError'>): ") and line.endswith("[/red]")


@pytest.mark.parametrize("present, expected", [((), False), ((EMQX,), False), ((EMQX, HISTORIAN), True)])
def test_is_running(engine, present, expected):
    for name in present:
        engine.add_container(name, "x", status="exited")
    assert crateledger.is_running() is expected


def test_is_running_is_false_when_the_engine_is_gone(monkeypatch, tmp_path):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{tmp_path}/none.sock")
    assert crateledger.is_running() is False


def test_clean_and_stop(engine, caplog, capsys):
    crateledger.clean()
    assert lines(caplog) == ["Cleaning up the containers:", f"- '{EMQX}': [yellow]Not Found[/yellow]",
                             f"- '{HISTORIAN}': [yellow]Not Found[/yellow]"]
    caplog.clear()
    crateledger.start_emqx()
    crateledger.start_historian("/out", "tcp://b")
    crateledger.stop()
    out = capsys.readouterr().out
    assert out.index(f"'{EMQX}': Success") < out.index(f"'{HISTORIAN}': Success")
    assert engine.containers == {}  # both removed by the engine once stopped
    engine.add_container(EMQX, "x", status="running")
    crateledger.clean()
    assert engine.containers == {}  # removed by force while running


def test_clean_and_stop_report_other_errors_with_the_red_line(engine, caplog, capsys):
    cid = engine.add_container(EMQX, "x")["Id"]  # the SDK names a container by its id once found
    engine.failures[("DELETE", f"/containers/{cid}")] = (500, "engine trouble")
    engine.failures[("POST", f"/containers/{cid}/stop")] = (500, "engine trouble")
    crateledger.clean()
    crateledger.stop()
    red = [line for line in lines(caplog) if line.startswith("[red]Error (<class 'docker.errors.APIError'>)")]
    assert len(red) == 2 and all("engine trouble" in line for line in red)
    assert f"- '{EMQX}': [yellow]Not Found[/yellow]" not in lines(caplog)


CHECK = "from nuvra_core.utils import crateledger; crateledger.{}(); print('returned')"


def run_check(engine, name):
    env = {**os.environ, "DOCKER_HOST": engine.url, "COLUMNS": "300"}
    return subprocess.run([sys.executable, "-c", CHECK.format(name)], env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("name, present, status, out", [
    ("ensure_containers_exist", (), 1,
     f"The containers {EMQX}, {HISTORIAN} are not running. Please start them before continuing."),
    ("ensure_containers_exist", (EMQX,), 1, f"The containers {HISTORIAN} are not running."),
    ("ensure_containers_exist", (EMQX, HISTORIAN), 0, "returned"),
    ("ensure_containers_do_not_exist", (HISTORIAN,), 1,
     "There are containers with the same name as the ones that will be created."),
    ("ensure_containers_do_not_exist", (), 0, "returned"),
])
def test_checks_end_the_process_with_status_1(engine, name, present, status, out):
    for container in present:
        engine.add_container(container, "x", status="exited")
    result = run_check(engine, name)
    assert result.returncode == status, result.stderr
    assert out in " ".join(result.stdout.split())
    if status:
        assert "returned" not in result.stdout


@pytest.mark.parametrize("name", ["ensure_containers_exist", "ensure_containers_do_not_exist"])
def test_a_check_that_cannot_be_made_ends_with_status_1(engine, name):
    engine.failures[("GET", f"/containers/{EMQX}/json")] = (500, "engine trouble")
    result = run_check(engine, name)
    assert result.returncode == 1 and "returned" not in result.stdout


def test_the_do_not_exist_check_logs_each_container(engine, caplog, monkeypatch):
    engine.add_container(HISTORIAN, "x")
    exits = []
    monkeypatch.setattr(sys, "exit", lambda code: exits.append(code) or (_ for _ in ()).throw(SystemExit(code)))
    with pytest.raises(SystemExit):
        crateledger.ensure_containers_do_not_exist()
    assert lines(caplog) == ["Checking if the containers already exist:", f"- '{EMQX}': [yellow]Not Found[/yellow]",
                             f"- '{HISTORIAN}': [red]Yes[/red]",
                             f"[red]- docker stop {HISTORIAN}; docker rm {HISTORIAN}[/red]"]
    assert exits == [1]
