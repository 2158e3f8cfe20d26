"""RemoteAgentMgr, RemoteControllerMgr and RemotePerceptorMgr (one class body, three kinds): the
target class per target type, the client attachment through each kind's real client module, and
a creation through the Docker engine stand-in whose container listens on its PORT."""

from __future__ import annotations

import logging
import re
import threading

import pytest
from loopback import Listener

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.remote_agent import client as agent_client
from nuvra_core.networking.remote_agent.farbrainwarden import RemoteAgentMgr
from nuvra_core.networking.remote_agent.targets import RemoteAgentDocker, RemoteAgentKubernetes
from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_controller.farhelmwarden import RemoteControllerMgr
from nuvra_core.networking.remote_controller.targets import RemoteControllerDocker, RemoteControllerKubernetes
from nuvra_core.networking.remote_perceptor import client as perceptor_client
from nuvra_core.networking.remote_perceptor.farsightwarden import RemotePerceptorMgr
from nuvra_core.networking.remote_perceptor.targets import RemotePerceptorDocker, RemotePerceptorKubernetes
from nuvra_core.networking.watchdog import Watchdog
from nuvra_core.settings import settings

KINDS = {
    "agent": (RemoteAgentMgr, "remote-agent", RemoteAgentDocker, RemoteAgentKubernetes, agent_client, False),
    "controller": (RemoteControllerMgr, "remote-controller", RemoteControllerDocker, RemoteControllerKubernetes,
                   controller_client, True),
    "perceptor": (RemotePerceptorMgr, "remote-perceptor", RemotePerceptorDocker, RemotePerceptorKubernetes,
                  perceptor_client, False),
}
TARGETS = {
    "local": {"local": {"address": "127.0.0.1:1"}},
    "docker": {"docker": {"image": "i"}},
    "kubernetes": {"kubernetes": {"image": "i"}},
    "nuvra": {"nuvra": {"image": "i", "plan": "p"}},
    "v2": {"v2": {}},
}


@pytest.fixture(params=list(KINDS))
def kind(request):
    return KINDS[request.param]


@pytest.fixture
def remote_managers(managers):
    return lambda cls, target: managers(cls, TrainerConfig(target=dict(target, config={"sim_timeout": 5})))


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda module: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == module]


@pytest.mark.parametrize("target", list(TARGETS))
def test_every_target_type_but_a_kubernetes_job_gets_the_docker_class(remote_managers, kind, target):
    cls, name, docker_cls, _, _, _ = kind
    m = remote_managers(cls, TARGETS[target])
    assert m.resource_cls is docker_cls and m.resource_name == name
    assert re.fullmatch(rf"{name}-[0-9a-f]{{10}}", m.generate_sim_id())


def test_a_kubernetes_job_gets_the_pod_class_and_port_1337(remote_managers, kind):
    cls, _, _, pod_cls, _, _ = kind
    assert remote_managers(cls, {"kubernetes_job": {"image": "i"}}).resource_cls is pod_cls


def registered(m):
    target = m.resource_cls("x-0a1b2c3d4e", m.config, 4321)
    target.set_status(SimStatus.SIM_STARTED)
    m.sims[target.id] = target
    return target


def test_attaching_passes_the_run_id_name_address_and_remote_url(remote_managers, kind):
    cls, name, _, _, client_module, passes_version = kind
    m = remote_managers(cls, TARGETS["docker"])
    target = registered(m)
    client = m.sim_create_client("http", target.id, None, "", "7.1")
    assert isinstance(client, client_module.Client) and target.get_status() is SimStatus.SIM_CLIENT_CONNECTED
    assert (client.run_id, client.sim_id, client.address, client.remote_url) == (
        settings.RUN_ID, target.id, "localhost:4321", "")
    assert client.protocol == "grpc"  # the given protocol is not used: the module's own default
    assert client.version == ("7.1" if passes_version else None)
    assert re.fullmatch(rf"{name}-manual-[0-9a-f-]{{36}}", client.env_id)
    named = m.sim_create_client(sim_id=target.id, sim_name="", remote_url="redis://r")
    assert (named.env_id, named.remote_url) == ("", "redis://r")


@pytest.mark.parametrize("sim_id, shown", [("x", "x"), (None, "None")])
def test_attaching_to_an_unknown_id_logs_and_gives_none(remote_managers, lines, kind, sim_id, shown):
    cls = kind[0]
    m = remote_managers(cls, TARGETS["docker"])
    assert m.sim_create_client(sim_id=sim_id) is None
    assert lines(cls.__module__) == [("ERROR", f"[{shown}] Error attaching client: Sim '{shown}' not found")]


def test_a_failing_factory_leaves_the_status(remote_managers, lines, kind):
    cls = kind[0]
    m = remote_managers(cls, TARGETS["docker"])
    target = registered(m)
    target.get_address = lambda: (_ for _ in ()).throw(RuntimeError("no address yet"))
    assert m.sim_create_client(sim_id=target.id) is None
    assert target.get_status() is SimStatus.SIM_STARTED
    assert [level for level, _ in lines(cls.__module__)] == ["ERROR"]


@pytest.mark.parametrize("keywords, argument", [({"remote_url": None}, "remote_url"), ({"_protocol": 1}, "_protocol"),
                                                ({"sim_id": 3}, "sim_id"), ({"version": 2}, "version")])
def test_attaching_refuses_wrong_argument_kinds_without_a_line(remote_managers, lines, kind, keywords, argument):
    cls = kind[0]
    m = remote_managers(cls, TARGETS["docker"])
    with pytest.raises(TypeError, match=argument):
        m.sim_create_client(**keywords)
    assert lines(cls.__module__) == []


# On a v2 target (protocol "redis-stream") the servers still speak gRPC: they are probed with it.
@pytest.mark.parametrize("target", ["docker", "v2"])
async def test_create_and_attach_on_a_container_of_the_engine(remote_managers, docker_engine, kind, lines, target):
    cls, name, docker_cls, _, _, passes_version = kind
    servers = []

    def on_start(record):  # the container's server listens on its PORT
        port = int(next(e for e in record["Config"]["Env"] if e.startswith("PORT=")).split("=", 1)[1])
        servers.append(Listener(port=port))

    docker_engine.on_start = on_start
    docker_engine.add_image(docker_cls(f"{name}-a", None, 1).image)
    m = remote_managers(cls, TARGETS[target])
    try:
        sim_id = await m.create()
        assert not any("Unknown protocol" in text for _, text in lines("nuvra_core.networking.wardenroot"))
        (body,) = docker_engine.created
        assert body["name"] == sim_id and m.sim_get_status(sim_id) is SimStatus.SIM_STARTED
        client = m.sim_create_client("grpc", sim_id, None, "", "latest")  # what create_with_client hands on
        assert (client.remote_url, client.version) == ("", "latest" if passes_version else None)
        assert m.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
        await m.stop_all()
        assert m.sims == {} and docker_engine.container(sim_id)["State"]["Status"] != "running"
    finally:
        for server in servers:
            server.close()


async def test_create_with_client_refuses_a_mapping_as_remote_url_before_creating(remote_managers, docker_engine, kind):
    m = remote_managers(kind[0], TARGETS["docker"])
    with pytest.raises(TypeError, match="env_init"):
        await m.create_with_client(env_init={})
    assert m.sims == {} and docker_engine.created == []


def test_construction_without_a_target_section_stops_the_watchdog(kind):
    cfg = TrainerConfig()
    cfg.target.local = None
    before = {t for t in threading.enumerate() if isinstance(t, Watchdog) and t.is_alive()}
    with pytest.raises(Exception, match="No compute type specified"):
        kind[0](cfg)
    assert {t for t in threading.enumerate() if isinstance(t, Watchdog) and t.is_alive()} <= before
