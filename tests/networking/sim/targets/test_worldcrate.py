"""SimDocker: the configured simulator image as a container on the stand-in Docker engine
(tests/helpers/docker_engine.py), reached by the real docker SDK through DOCKER_HOST."""

from __future__ import annotations

import platform

import docker.errors
import pytest

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.sim.targets.worldcrate import SimDocker
from nuvra_core.networking.targets import BaseDockerTarget

LINUX = platform.system() == "Linux"


def docker_config(image):
    return TrainerConfig(target={"docker": {"image": image}})


def test_construction_keeps_the_docker_section_and_the_image():
    config = docker_config("my-org/my-sim:7")
    t = SimDocker("sim-a1b2c3d4e5", config, 1337.0)
    assert type(t).__bases__ == (BaseDockerTarget,)
    assert t.config is config.target.docker and t.image == "my-org/my-sim:7"
    assert (t.id, t.port, t.container_id, t.network) == ("sim-a1b2c3d4e5", 1337, None, None)
    assert type(t.port) is int and t.get_address() == "localhost:1337"


def test_an_image_is_required():
    with pytest.raises(Exception) as raised:
        SimDocker("sim-a", docker_config(""), 1337)
    assert type(raised.value) is Exception
    assert str(raised.value) == "Docker strategy requires an 'image' to be provided in the config."
    with pytest.raises(AttributeError):  # no Docker section at all
        SimDocker("sim-a", TrainerConfig(), 1337)


@pytest.mark.parametrize("image, version, reference", [
    ("my-org/my-sim", None, "my-org/my-sim:latest"),  # the empty default completes nothing
    ("my-org/my-sim", "2.1", "my-org/my-sim:2.1"),
    ("my-org/my-sim:7", None, "my-org/my-sim:7"),
    ("my-org/my-sim:7", "2.1", "my-org/my-sim:7"),  # a tagged image runs its own tag
])
def test_start_runs_the_simulator_container(docker_engine, image, version, reference):
    docker_engine.add_image(reference)
    t = SimDocker("sim-a1b2c3d4e5", docker_config(image), 1337)
    assert (t.start() if version is None else t.start(version=version)) is None
    (body,) = docker_engine.created
    assert body["name"] == "sim-a1b2c3d4e5" and body["Image"] == reference
    assert body["Env"] == ["NUVRA_ENV=prod", f"HOST={'127.0.0.1' if LINUX else '0.0.0.0'}", "PORT=1337"]
    if LINUX:
        assert body["HostConfig"]["NetworkMode"] == "host"
    assert t.container_id == docker_engine.container("sim-a1b2c3d4e5")["Id"]


def test_a_tagged_image_missing_locally_pulls_its_own_tag(docker_engine):
    docker_engine.publish("my-org/my-sim:7")
    SimDocker("sim-a", docker_config("my-org/my-sim:7"), 1337).start(version="2.1")
    pulls = [q for m, p, q in docker_engine.requests if p == "/images/create"]
    assert [(q["fromImage"], q["tag"]) for q in pulls] == [("my-org/my-sim", "7")]
    assert docker_engine.created[-1]["Image"] == "my-org/my-sim:7"


@pytest.mark.parametrize("setting, passed", [("dev", "dev"), ("lab-7", "lab-7")])
def test_the_run_environment_reaches_the_container(docker_engine, monkeypatch, setting, passed):
    monkeypatch.setenv("NUVRA_ENV", setting)  # "dev" is a mode member, "lab-7" plain text
    docker_engine.add_image("my-sim:latest")
    SimDocker("sim-a", docker_config("my-sim"), 1337).start()
    assert docker_engine.created[-1]["Env"][0] == f"NUVRA_ENV={passed}"


def test_start_failures_reach_the_caller_and_keep_no_id(docker_engine):
    t = SimDocker("sim-a", docker_config("nowhere/sim:1"), 1337)
    with pytest.raises(docker.errors.ImageNotFound):
        t.start()
    assert t.container_id is None and not docker_engine.created
    with pytest.raises(TypeError, match="argument 'version' must be str, not NoneType"):
        t.start(version=None)
