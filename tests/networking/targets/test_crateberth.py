"""The Docker container target base against the stand-in Docker engine (tests/helpers/docker_engine.py),
reached by the real docker SDK through DOCKER_HOST."""

from __future__ import annotations

import logging
import platform

import docker.errors
import pytest
from assertions_off import refused_with_assertions_off

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.targets.crateberth import BaseDockerTarget

LOGGER = "nuvra_core.networking.targets.crateberth"
CONFIG = TrainerConfig()


class Sim(BaseDockerTarget):
    def __init__(self, id, config, port):
        super().__init__(id, config, port)
        self.image = "nuvrainc/sim"


def test_construction_and_address():
    t = Sim("w1", CONFIG, 1337.0)
    assert (t.id, t.port, t.image, t.container_id, t.network) == ("w1", 1337, "nuvrainc/sim", None, None)
    assert t.get_id() == "w1" and t.get_address() == "localhost:1337" and isinstance(t, SimStrategy)
    for args, name in ((("w", CONFIG, "1"), "port"), ((1, CONFIG, 1), "id")):
        with pytest.raises(TypeError, match=name):
            BaseDockerTarget(*args)


@pytest.mark.parametrize("version, image, reference", [
    (None, "nuvrainc/sim", "nuvrainc/sim:latest"),
    ("v2", "nuvrainc/sim", "nuvrainc/sim:v2"),
    ("v2", "nuvrainc/sim:pinned", "nuvrainc/sim:pinned"),
])
def test_start_runs_the_container_named_after_the_id_and_stop_keeps_it(docker_engine, version, image, reference):
    docker_engine.add_image(reference)
    t = Sim("sim-7", CONFIG, 4100)
    t.image = image
    t.start() if version is None else t.start(version=version)
    body = docker_engine.created[-1]
    assert body["name"] == "sim-7" and body["Image"] == reference
    host = "127.0.0.1" if platform.system() == "Linux" else "0.0.0.0"
    assert sorted(body["Env"]) == sorted(["NUVRA_ENV=prod", f"HOST={host}", "PORT=4100"])
    if platform.system() == "Linux":
        assert body["HostConfig"]["NetworkMode"] == "host"
    assert docker_engine.container(t.container_id)["State"]["Status"] == "running"
    started = t.container_id
    t.stop()
    assert t.container_id is None
    assert docker_engine.container(started)["State"]["Status"] == "exited"  # stopped, not removed
    with pytest.raises(TypeError, match="container_id"):
        t.stop()


def test_start_errors_reach_the_caller_and_keep_the_id(docker_engine):
    t = Sim("s", CONFIG, 1)
    with pytest.raises(docker.errors.ImageNotFound):
        t.start("nowhere")
    assert t.container_id is None
    with pytest.raises(TypeError, match="version"):
        t.start(2)


def test_ensure_is_available_asks_the_engine(docker_engine):
    assert BaseDockerTarget.ensure_is_available() is None
    docker_engine.ping_status = 500
    with pytest.raises(AssertionError):
        BaseDockerTarget.ensure_is_available()


def test_ensure_is_available_checks_with_assertions_disabled_too(docker_engine):
    assert refused_with_assertions_off(docker_engine, "nuvra_core.networking.targets.crateberth", "BaseDockerTarget")


def test_log_relay_splits_lines_across_chunks_and_keeps_the_tail(docker_engine, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    docker_engine.add_container("relay", "nuvrainc/sim:latest")
    docker_engine.set_logs("relay", [b"o", b"k\nsec", b"ond \xc3", b"\xa9\n", b"\n", b"\xff bad\n", b"tail"])
    t = Sim("relay", CONFIG, 1)
    t.container_id = docker_engine.container("relay")["Id"]
    t.print_logs()
    thread = t.container_logs_thread
    assert thread.daemon
    thread.join(10)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["[relay]ok", "[relay]second \u00e9", "[relay]", "[relay]\ufffd bad", "[relay]tail"]
