"""Every component target through the strategy interface the managers drive, and the argument
checks all their constructors share."""

from __future__ import annotations

import time

import pytest

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.remote_agent.targets import RemoteAgentDocker, RemoteAgentKubernetes
from nuvra_core.networking.remote_agent.targets.farbraintide import RemoteAgentEventBase
from nuvra_core.networking.remote_controller.targets import RemoteControllerDocker, RemoteControllerKubernetes
from nuvra_core.networking.remote_perceptor.targets import RemotePerceptorDocker, RemotePerceptorKubernetes
from nuvra_core.networking.sim.targets.worldcrate import SimDocker
from nuvra_core.networking.sim.targets.worldhere import SimLocal
from nuvra_core.networking.sim.targets.worldpod import SimKubernetes
from nuvra_core.networking.strategy import SimStrategy


class StreamAgent(RemoteAgentEventBase):
    async def process_message(self, message):
        return None


CONFIG = TrainerConfig(target={"local": {"address": "localhost:1337"}, "docker": {"image": "my-sim:1"},
                               "kubernetes_job": {"image": "my-sim:1", "job_id": "j", "k8s_id": "k"}})
PODS = {SimKubernetes, RemoteAgentKubernetes, RemotePerceptorKubernetes, RemoteControllerKubernetes}
TARGETS = [SimLocal, SimDocker, SimKubernetes, RemoteAgentDocker, RemotePerceptorDocker, RemoteControllerDocker,
           RemoteAgentKubernetes, RemotePerceptorKubernetes, RemoteControllerKubernetes, StreamAgent]
targets = pytest.mark.parametrize("cls", TARGETS, ids=lambda c: c.__name__)


@pytest.fixture
def build(request):
    def make(cls, *args):
        if cls in PODS:
            request.getfixturevalue("kube_in_cluster")
        return cls(*args)
    return make


@targets
def test_status_operations_time_and_readiness_marks(build, cls):
    t = build(cls, "res-1", CONFIG, 1337)
    assert isinstance(t, SimStrategy)
    assert t.get_status() is (SimStatus.SIM_STARTED if cls is SimLocal else SimStatus.SIM_REQUESTED)
    first = t.get_status_ts()
    time.sleep(0.01)
    assert t.get_status_ts() == first
    t.set_status(SimStatus.SIM_INITIALIZING)
    second = t.get_status_ts()
    assert t.get_status() is SimStatus.SIM_INITIALIZING and second > first
    time.sleep(0.01)
    t._status = SimStatus.SIM_CLIENT_CONNECTED  # a direct assignment is a change too
    assert t.get_status() is SimStatus.SIM_CLIENT_CONNECTED and t.get_status_ts() > second
    assert not hasattr(t, "is_port_opened")
    t.is_port_opened, t.is_connection_available = True, False  # the managers' readiness marks
    assert (t.is_port_opened, t.is_connection_available) == (True, False)
    assert t.get_id() == "res-1"


class Text(str):
    pass


@targets
@pytest.mark.parametrize("id, port, stored", [("res-1", 8080.0, 8080), ("res-1", True, 1), ("res-1", 7, 7)])
def test_a_number_converts_to_an_integer_port(build, cls, id, port, stored):
    t = build(cls, id, CONFIG, port)
    assert t.port == stored and type(t.port) is int


@targets
@pytest.mark.parametrize("id, port, message", [
    ("res-1", "1337", "argument 'port' must be int, not str"),
    ("res-1", None, "argument 'port' must be int, not NoneType"),
    (None, "1337", "argument 'port' must be int, not str"),  # the port is checked before the id
    (None, 1337, "argument 'id' must be str, not NoneType"),
    (Text("res-1"), 1337, "argument 'id' must be str, not Text"),
])
def test_bad_arguments_are_refused_before_any_work(build, cls, id, port, message, caplog):
    with pytest.raises(TypeError) as raised:
        build(cls, id, CONFIG, port)
    assert str(raised.value) == message and not caplog.records
