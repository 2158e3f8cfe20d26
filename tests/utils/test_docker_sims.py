"""The simulator-container helpers of nuvra_core.utils.docker: a loopback registry listing, the
stand-in engine, and the real historian container module."""

import logging
import re

import pytest

import nuvra_core.utils.docker as docker_util
from nuvra_core.utils.docker import sim_list_images, sim_list_running, sim_logs, sim_start

LOGGER = "nuvra_core.utils.docker"
LISTING = "/v2/repositories/brevantic"
REPOSITORIES = [{"name": "sim-a", "star_count": 1}, {"name": "tool-b"}, {"name": "Sim-x"}, {"name": "sim-c"}]


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and level in (None, r.levelno)]


@pytest.fixture
def registry(route_server, monkeypatch):
    monkeypatch.setenv("NUVRA_DOCKER_HUB_URL", route_server.base)
    route_server.add("GET", LISTING, 200, {"count": 4, "next": "http://elsewhere", "results": REPOSITORIES})
    return route_server


def test_listing_keeps_the_sim_repositories_whole(docker_engine, registry):
    assert sim_list_images() == [REPOSITORIES[0], REPOSITORIES[3]]
    assert registry.requests[0][1] == LISTING + "?page_size=100&ordering=last_updated"


@pytest.mark.parametrize("status, body, stall", [(404, {"detail": "x"}, 0), (200, b"not json", 0),
                                                 (200, {"no": "results"}, 0), (200, {"results": []}, 2)])
def test_a_failed_listing_logs_and_answers_none(docker_engine, registry, caplog, monkeypatch, status, body, stall):
    monkeypatch.setattr(docker_util, "_REGISTRY_TIMEOUT", 0.5)
    registry.add("GET", LISTING, status, body, stall=stall)
    caplog.set_level(logging.INFO, LOGGER)
    assert sim_list_images() is None
    error = lines(caplog)[-1]
    assert error.startswith("[red]Error (<class ") and error.endswith("[/red]")
    if status == 404:
        assert error == "[red]Error (<class 'Exception'>): Error getting the images from the Docker Hub[/red]"


def test_listing_needs_an_engine_even_when_the_registry_answers(registry, monkeypatch):
    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock")
    monkeypatch.setattr(docker_util, "_docker_client", None)
    with pytest.raises(Exception):
        sim_list_images()
    assert registry.requests == []


def started(engine):
    body = engine.created[-1]
    return body, sorted(body["Env"]), body["HostConfig"].get("Links") or []


def add_historian(engine):
    """The two containers of nuvra_core.utils.crateledger, as its start operations leave them."""
    engine.add_container("brevantic-emqx", "emqx", env=["NUVRA_USER=u", "NUVRA_PASS=p", "NUVRA_HOST=brevantic-emqx",
                                                        "NUVRA_PORT=1883", "NUVRA_MONIKER_TYPE=emqx"],
                         ports={"1883/tcp": [{"HostPort": "1883"}]})
    engine.add_container("brevantic-historian", "brevantic/historian")


def test_start_without_the_historian(docker_engine, registry, capsys):
    docker_engine.publish("brevantic/sim-a")
    name = sim_start("sim-a", port=4000, show_output=False)
    assert re.fullmatch(r"sim-a-[0-9a-f]{8}", name)
    body, env, links = started(docker_engine)
    assert body["name"] == name and body["Image"] == "brevantic/sim-a:latest"
    assert env == ["IS_HISTORIAN_ENABLED=1", f"SIM_ID={name}"] and links == []
    assert body["HostConfig"]["AutoRemove"] is True
    assert body["HostConfig"]["PortBindings"] == {"1337/tcp": [{"HostIp": "127.0.0.1", "HostPort": "4000"}]}
    assert capsys.readouterr().out == ""


def test_start_wired_to_a_running_historian(docker_engine, registry, capsys):
    add_historian(docker_engine)
    docker_engine.publish("brevantic/sim-c")
    name = sim_start("sim-c", port=0)
    body, env, links = started(docker_engine)
    assert env == ["HISTORIAN_MONIKER_MQTT=tcp://u:p@brevantic-emqx:1883", "IS_HISTORIAN_ENABLED=1", f"SIM_ID={name}"]
    assert links == ["brevantic-emqx:brevantic-emqx"]
    assert body["HostConfig"]["PortBindings"]["1337/tcp"][0]["HostPort"] not in ("", "0")  # a free port
    assert "Starting Container (historian enabled? True)" in capsys.readouterr().out


def test_historian_disabled_leaves_the_container_unwired(docker_engine, registry):
    add_historian(docker_engine)
    docker_engine.publish("brevantic/sim-a")
    assert sim_start("sim-a", enable_historian=False, show_output=False)
    _, env, links = started(docker_engine)
    assert len(env) == 2 and links == []
    assert not any("brevantic-historian" in path for path in docker_engine.paths())  # not even asked


@pytest.mark.parametrize("sim, published, message", [
    ("sim-zzz", False, "[red]Error (<class 'Exception'>): Sim 'sim-zzz' not found[/red]"),
    ("sim-a", False, None),  # listed, but the registry has no image for it
    ("sim-[/bold]", False, None),  # a listed name is shown as it stands on the terminal
])
def test_start_failures_answer_none(docker_engine, registry, caplog, capsys, sim, published, message):
    caplog.set_level(logging.INFO, LOGGER)
    registry.add("GET", LISTING, 200, {"results": REPOSITORIES + [{"name": "sim-[/bold]"}]})
    assert sim_start(sim, show_output=False) is None
    assert docker_engine.created == []
    if message:
        assert message in lines(caplog)
        assert "/images/create" not in docker_engine.paths()
    else:
        assert f"Error: sim {sim} not found. It might not exist" in capsys.readouterr().out


def test_start_after_a_failed_listing_answers_none(docker_engine, registry):
    registry.add("GET", LISTING, 500, {})
    assert sim_start("sim-a", show_output=False) is None


@pytest.mark.parametrize("stream, logged", [(False, ["one\ntwo"]), (True, ["one", "two", "caf\ufffd"])])
def test_logs(docker_engine, caplog, stream, logged):
    caplog.set_level(logging.INFO, LOGGER)
    docker_engine.add_container("sim-a-1", "brevantic/sim-a")
    docker_engine.set_logs("sim-a-1", [b"  one\n", b"two\n"] + ([b"caf\xe9\n"] if stream else []))
    sim_logs("sim-a-1", stream=stream)
    assert lines(caplog) == logged


def test_logs_of_a_missing_container(docker_engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    sim_logs("nope")
    assert lines(caplog) == ["[red]Error: sim nope not found, is it running?[/red]"]


def test_list_running_takes_simulator_images_only(docker_engine):
    for reference in ("brevantic/sim-a:1", "my.registry:5000/brevantic/sim-b:latest", "other/tool:1"):
        docker_engine.add_image(reference)
    docker_engine.add_container("s1", "brevantic/sim-a:1", ports={"1337/tcp": [{"HostPort": "5001"}]})
    docker_engine.add_container("s2", "my.registry:5000/brevantic/sim-b:latest")
    docker_engine.add_container("t1", "other/tool:1")
    docker_engine.add_container("untagged", "dangling")
    docker_engine.add_container("stopped", "brevantic/sim-a:1", status="exited")
    records = sim_list_running()
    assert [r["name"] for r in records] == ["s1", "s2"]
    assert records[0]["moniker"] == "localhost:5001" and records[0]["ports"] == "1337/tcp"
