"""The remote component Docker targets against the stand-in Docker engine
(tests/helpers/docker_engine.py), reached by the real docker SDK through DOCKER_HOST."""

from __future__ import annotations

import logging
import platform

import pytest
from assertions_off import refused_with_assertions_off

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.remote_agent.targets import RemoteAgentDocker
from nuvra_core.networking.remote_controller.targets import RemoteControllerDocker
from nuvra_core.networking.remote_perceptor.targets import RemotePerceptorDocker
from nuvra_core.networking.strategy import SimStrategy

LINUX = platform.system() == "Linux"
CONFIG = TrainerConfig()
KINDS = [
    (RemoteAgentDocker, "remote-agent"),
    (RemotePerceptorDocker, "remote-perceptor"),
    (RemoteControllerDocker, "remote-controller"),
]
kinds = pytest.mark.parametrize("cls, kind", KINDS)


@kinds
def test_construction_and_address(cls, kind):
    t = cls(f"{kind}-a1b2c3d4e5", CONFIG, 1337.0)
    assert cls.__bases__ == (SimStrategy,) and cls.__module__.endswith("crate")
    assert vars(t).keys() >= {"id", "port", "image", "container_id"} and not hasattr(t, "config")
    assert (t.id, t.port, t.image, t.container_id) == (f"{kind}-a1b2c3d4e5", 1337, f"nuvrainc/{kind}:latest", None)
    assert t.get_id() == t.id and t.get_address() == "localhost:1337"


@kinds
@pytest.mark.parametrize("version", [None, "1.4.0"])
def test_start_runs_the_fixed_image_whatever_the_version(docker_engine, cls, kind, version):
    docker_engine.add_image(f"nuvrainc/{kind}:latest")
    t = cls(f"{kind}-a1b2c3d4e5", CONFIG, 1337)
    assert (t.start() if version is None else t.start(version=version)) is None
    (body,) = docker_engine.created
    assert body["name"] == f"{kind}-a1b2c3d4e5" and body["Image"] == f"nuvrainc/{kind}:latest"
    assert body["Env"] == ["NUVRA_ENV=prod", f"HOST={'127.0.0.1' if LINUX else '0.0.0.0'}", "PORT=1337"]
    if LINUX:  # try_host: the host network, no port mapping
        assert body["HostConfig"]["NetworkMode"] == "host" and not body["HostConfig"].get("PortBindings")
    assert t.container_id == docker_engine.container(f"{kind}-a1b2c3d4e5")["Id"]


def test_a_missing_image_pulls_its_own_tag_not_the_version(docker_engine):
    docker_engine.publish("nuvrainc/remote-agent:latest")
    t = RemoteAgentDocker("remote-agent-1", CONFIG, 1337)
    t.start(version="1.4.0")
    pulls = [(q["fromImage"], q["tag"]) for _, p, q in docker_engine.requests if p == "/images/create"]
    assert pulls == [("nuvrainc/remote-agent", "latest")]
    assert docker_engine.created[-1]["Image"] == "nuvrainc/remote-agent:latest"


@pytest.mark.parametrize("setting", ["dev", "lab-7"])  # a mode member, then plain text
def test_the_run_environment_reaches_the_container(docker_engine, monkeypatch, setting):
    monkeypatch.setenv("NUVRA_ENV", setting)
    docker_engine.add_image("nuvrainc/remote-controller:latest")
    RemoteControllerDocker("remote-controller-1", CONFIG, 1337).start()
    assert docker_engine.created[-1]["Env"][0] == f"NUVRA_ENV={setting}"


def test_stop_stops_and_forgets_the_container_and_needs_one(docker_engine):
    docker_engine.add_image("nuvrainc/remote-perceptor:latest")
    t = RemotePerceptorDocker("remote-perceptor-1", CONFIG, 1337)
    with pytest.raises(TypeError, match="container_id"):
        t.stop()  # before any start
    assert t.container_id is None
    with pytest.raises(TypeError, match="argument 'version' must be str, not NoneType"):
        t.start(version=None)
    assert not docker_engine.created
    t.start()
    started = t.container_id
    assert t.stop() is None and t.container_id is None
    assert docker_engine.container(started)["State"]["Status"] == "exited"  # stopped, not removed
    with pytest.raises(TypeError, match="container_id"):
        t.stop()


def test_start_failures_reach_the_caller_and_keep_the_id(docker_engine):
    t = RemoteAgentDocker("remote-agent-1", CONFIG, 1337)
    with pytest.raises(Exception, match="remote-agent"):
        t.start()  # neither local nor in the registry
    assert t.container_id is None and not docker_engine.created


@pytest.mark.parametrize("pieces, lines", [
    ([b"o", b"k", b"\n"], ["ok"]),
    ([b" ", b"a", b" ", b"\n"], ["a"]),
    ([b"\n"], [""]),
    ([b"a", b"b"], ["ab"]),  # the tail is kept
    ([b"ab\n", b"c", b"\n"], ["ab", "c"]),  # every newline ends a line
    ([b"caf\xc3", b"\xa9\n", b"\xff!\n"], ["caf\u00e9", "\ufffd!"]),  # split and bad bytes survive
])
def test_log_relay(docker_engine, caplog, pieces, lines):
    caplog.set_level(logging.INFO)
    record = docker_engine.add_container("remote-agent-1", "nuvrainc/remote-agent:latest")
    docker_engine.set_logs("remote-agent-1", pieces)
    t = RemoteAgentDocker("remote-agent-1", CONFIG, 1337)
    t.container_id = record["Id"]
    assert t.print_logs() is None
    thread = t.container_logs_thread
    assert thread.daemon  # a relay never holds the interpreter open
    thread.join(10)
    logged = [r.getMessage() for r in caplog.records if r.name == RemoteAgentDocker.__module__]
    assert logged == [f"[remote-agent-1]{line}" for line in lines]


@kinds
def test_ensure_is_available_asks_the_engine(docker_engine, cls, kind):
    assert cls.ensure_is_available() is None
    docker_engine.ping_status = 500
    with pytest.raises(AssertionError) as raised:
        cls.ensure_is_available()
    assert str(raised.value) == ""


def test_ensure_is_available_checks_with_assertions_disabled_too(docker_engine):
    assert refused_with_assertions_off(docker_engine, "nuvra_core.networking.remote_agent.targets", "RemoteAgentDocker")
