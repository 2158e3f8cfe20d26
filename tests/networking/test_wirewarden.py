"""NetworkMgr: the four managers by name, driven from plain code and from inside a running event
loop, the bulk operations in their order, and a failed construction leaving no watchdog behind."""

from __future__ import annotations

import asyncio
import threading

import pytest
from loopback import Listener

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.remote_agent.farbrainwarden import RemoteAgentMgr
from nuvra_core.networking.remote_controller.farhelmwarden import RemoteControllerMgr
from nuvra_core.networking.remote_perceptor.farsightwarden import RemotePerceptorMgr
from nuvra_core.networking.sim.worldwarden import SimMgr
from nuvra_core.networking.watchdog import Watchdog
from nuvra_core.networking.wirewarden import NetworkMgr

FIELDS = ["worldwarden", "farbrainwarden", "farsightwarden", "farhelmwarden"]


@pytest.fixture
def server():
    listener = Listener()
    yield listener
    listener.close()


@pytest.fixture
def network(server):
    n = NetworkMgr(TrainerConfig(target={"local": {"address": server.address}, "config": {"sim_timeout": 3}}))
    yield n
    n.stop_watchdogs()


def live_watchdogs():
    return {t for t in threading.enumerate() if isinstance(t, Watchdog) and t.is_alive()}


def test_the_four_managers_share_the_configuration(network):
    assert [type(getattr(network, f)) for f in FIELDS] == [SimMgr, RemoteAgentMgr, RemotePerceptorMgr,
                                                         RemoteControllerMgr]
    assert all(getattr(network, f).config is network.config for f in FIELDS)


@pytest.mark.parametrize("operation, cls", [("call_worldwarden", "SimMgr"), ("call_farbrainwarden", "RemoteAgentMgr"),
                                            ("call_farsightwarden", "RemotePerceptorMgr"),
                                            ("call_farhelmwarden", "RemoteControllerMgr")])
def test_a_missing_operation_names_the_manager_class(network, operation, cls):
    with pytest.raises(ValueError, match=f"^Method no_such_op does not exist on {cls}$"):
        getattr(network, operation)("no_such_op")


@pytest.mark.parametrize("name", ["__init__", "__setattr__", "__class__", "_registry", "_"])
def test_private_names_are_not_dispatched(network, name):
    before = {f: getattr(network, f) for f in FIELDS}
    watchdogs = live_watchdogs()
    for field, cls in zip(FIELDS, ["SimMgr", "RemoteAgentMgr", "RemotePerceptorMgr", "RemoteControllerMgr"]):
        with pytest.raises(ValueError, match=f"^Method {name} does not exist on {cls}$"):
            getattr(network, f"call_{field}")(name, network.config)
    # Nothing was rebuilt or rewired, and no second watchdog runs.
    assert {f: getattr(network, f) for f in FIELDS} == before
    assert live_watchdogs() == watchdogs


def test_forwarding_from_plain_code(network):
    assert network.call_farbrainwarden("get_sims_ids") == []
    sim_id = network.call_worldwarden("create", version="v1")  # a coroutine run to completion
    assert network.call_worldwarden("sim_get_status", sim_id) is SimStatus.SIM_STARTED
    assert network.call_worldwarden("stop_all") is None and network.worldwarden.sims == {}
    with pytest.raises(TypeError, match="method_name"):
        network.call_farhelmwarden(42)
    with pytest.raises(TypeError, match="not callable"):
        network.call_worldwarden("sims")


async def test_forwarding_from_inside_a_running_event_loop(network):
    # The caller's loop is running: the coroutine runs on a fresh loop in a helper thread.
    sim_id = network.call_worldwarden("create")
    assert network.worldwarden.sim_get_status(sim_id) is SimStatus.SIM_STARTED
    assert network.call_worldwarden("stop_all") is None and network.worldwarden.sims == {}


def test_bulk_operations_visit_every_manager(network):
    sim_id = network.call_worldwarden("create")
    network.set_status_all(SimStatus.SIM_CLIENT_DISCONNECTED)
    assert network.worldwarden.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_DISCONNECTED
    assert network.call_worldwarden("create") == sim_id  # reusable now
    network.stop_all()
    assert all(getattr(network, f).sims == {} for f in FIELDS)
    network.stop_watchdogs()
    assert not any(getattr(network, f).watchdog_thread.is_alive() for f in FIELDS)


@pytest.mark.parametrize("failing", ["first", "third"])
def test_a_failing_manager_constructor_stops_the_watchdogs_already_started(monkeypatch, failing):
    import nuvra_core.networking.remote_perceptor.farsightwarden as farsightwarden

    class Refusing(RemotePerceptorMgr):
        def __init__(self, config):
            raise RuntimeError("no perceptors today")

    monkeypatch.setattr(farsightwarden, "RemotePerceptorMgr", Refusing)
    target, message = ({"v2": {}}, "Unknown compute: TrainerTargetEnum.V2") if failing == "first" else (
        {"local": {"address": "127.0.0.1:1"}}, "no perceptors today")
    before = live_watchdogs()
    with pytest.raises(Exception, match=message):
        NetworkMgr(TrainerConfig(target=target))
    assert live_watchdogs() <= before
