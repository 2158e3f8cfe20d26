"""BaseMgr: the registry and its accessors, the readiness wait against real listeners on loopback,
creation, reuse and stopping, and the saved state."""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import re
import threading
import time

from loop_ticks import LoopTicks
import pytest
from loopback import Listener
from telemetry_scenarios import scenario, subscriber  # noqa: F401  (fixtures)

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.wardenroot import BaseMgr
from nuvra_core.networking.watchdog import Watchdog

LOGGER = "nuvra_core.networking.wardenroot"


def config(sim_timeout: int = 3, **target) -> TrainerConfig:
    target = target or {"local": {"address": "127.0.0.1:1"}}
    return TrainerConfig(target=dict(target, config={"sim_timeout": sim_timeout}))


class Target(SimStrategy):
    """A target whose server is whatever `address` points at; counts its calls."""

    address: str | None = None
    fail_start = False
    fail_stop = False

    def __init__(self, id, config, port):
        super().__init__()
        self.id, self.config, self.port = id, config, port
        self.started: list[str] = []
        self.stopped = 0
        self.address_reads = 0

    def get_id(self):
        return self.id

    def get_address(self):
        self.address_reads += 1
        return self.address

    def start(self, version="latest"):
        if self.fail_start:
            raise RuntimeError("engine refused")
        self.started.append(version)

    def stop(self):
        self.stopped += 1
        if self.fail_stop:
            raise RuntimeError("already gone")


@pytest.fixture
def mgr(managers):
    def make(cfg=None, target_cls=Target, resource_name="sim"):
        m = managers(BaseMgr, cfg or config())
        m.resource_cls, m.resource_name = target_cls, resource_name
        return m

    return make


@pytest.fixture
def lines(caplog):
    """The manager module's lines, without the one every construction logs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records
                    if r.name == LOGGER and r.getMessage() != "SimMgr is ready"]


@pytest.fixture
def listener():
    made = []

    def make(stall=False):
        made.append(Listener(stall=stall))
        return made[-1]

    yield make
    for listener_ in made:
        listener_.close()


def register(m, *states):
    ids = []
    for state in states:
        target = Target(m.generate_sim_id(), m.config, 0)
        target.set_status(state)
        m.sims[target.id] = target
        ids.append(target.id)
    return ids


# --- construction, registry, accessors ---------------------------------------------------------


def test_construction_starts_the_watchdog_and_leaves_a_ready_empty_manager(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    m = BaseMgr(config())
    try:
        assert m.is_ready() is True and m.sims == {} and m.resource_name == "sim" and m.resource_cls is None
        w = m.watchdog_thread
        assert isinstance(w, Watchdog) and w.mgr is m and w.timeout == 600 and w.is_alive() and w.daemon
        assert m.event_loop is not None
        assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
            ("DEBUG", "SimMgr is ready")]
    finally:
        m.watchdog_thread.stop()
    assert not m.watchdog_thread.is_alive()


def test_a_constructor_failing_after_the_watchdog_started_stops_it():
    class Broken(BaseMgr):
        resource_name = property(lambda self: "fixed")  # assigning it fails in the constructor

    before = {t for t in threading.enumerate() if isinstance(t, Watchdog)}
    with pytest.raises(AttributeError):
        Broken(config())
    assert {t for t in threading.enumerate() if isinstance(t, Watchdog) and t.is_alive()} <= before


def test_ids_carry_the_resource_name_and_do_not_touch_the_registry(mgr):
    m = mgr(resource_name="remote-agent")
    first, second = m.generate_sim_id(), m.generate_sim_id()
    assert re.fullmatch(r"remote-agent-[0-9a-f]{10}", first) and len(first) == 23 and first != second
    assert m.sims == {}


def test_listing_filters_by_status_in_registry_order(mgr):
    m = mgr()
    started, stopping, stopped = register(m, SimStatus.SIM_STARTED, SimStatus.SIM_STOPPING, SimStatus.SIM_STOPPED)
    assert m.get_sims_ids() == [started, stopped]
    assert m.get_sims_ids(status_exclude=True) == [started, stopped]
    assert m.get_sims_ids(SimStatus.SIM_STOPPING) == [stopping]
    assert m.get_sims_ids(SimStatus.SIM_STARTED, status_exclude=True) == [stopping, stopped]
    everything = m.get_sims()
    assert everything is m.sims and list(everything) == [started, stopping, stopped]
    only = m.get_sims(SimStatus.SIM_STARTED)
    assert only is not m.sims and only == {started: m.sims[started]}
    everything["sim-added"] = Target("sim-added", m.config, 0)
    assert "sim-added" in m.get_sims_ids()


async def test_ports_are_1337_in_a_kubernetes_job_and_free_local_ports_elsewhere(mgr):
    job = mgr(config(kubernetes_job={"image": "i"}))
    assert [await job.get_free_port(), await job.get_free_port()] == [1337, 1337]
    port = await mgr().get_free_port()
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # it was free


@pytest.mark.parametrize("resource_name, call, line", [
    ("sim", lambda m: m.sim_get_status("sim-0a1b2c3d4e"),
     "[sim-0a1b2c3d4e] Error getting sim status: Sim 'sim-0a1b2c3d4e' not found"),
    ("sim", lambda m: m.sim_set_status("sim-0a1b2c3d4e", SimStatus.SIM_STARTED),
     "[sim-0a1b2c3d4e] Error setting sim status: Sim 'sim-0a1b2c3d4e' not found"),
    ("sim", lambda m: m.sim_get_status_ts("sim-0a1b2c3d4e"),
     "[sim-0a1b2c3d4e] Error getting sim status ts: Sim 'sim-0a1b2c3d4e' not found"),
    ("remote-agent", lambda m: m.sim_get_address("x"), "[x] Error getting sim address: Sim 'x' not found"),
    ("remote-agent", lambda m: m.sim_get_status("x"), "[x] Error getting remote-agent status: Sim 'x' not found"),
    ("sim", lambda m: m.sim_get_status(None), "[None] Error getting sim status: Sim 'None' not found"),
])
def test_accessors_log_lookup_errors_and_return_none(mgr, lines, resource_name, call, line):
    m = mgr(resource_name=resource_name)
    assert call(m) is None
    assert lines() == [("ERROR", line)]


def test_accessors_answer_from_the_target(mgr):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_STARTED)
    m.sims[sim_id].address = "127.0.0.1:9"
    m.sim_set_status(sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    assert m.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
    assert m.sim_get_status_ts(sim_id) == m.sims[sim_id].get_status_ts()
    assert m.sim_get_address(sim_id) == "127.0.0.1:9" and m.get_sim(sim_id) is m._get_sim(sim_id) is m.sims[sim_id]


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.sim_get_address(None), TypeError, "sim_id"),
    (lambda m: m.sim_set_status(1, SimStatus.SIM_STARTED), TypeError, "sim_id"),
    (lambda m: m.get_sim("sim-missing"), KeyError, "sim-missing"),
    (lambda m: m._get_sim("sim-missing"), Exception, "^Sim 'sim-missing' not found$"),
    (lambda m: m.handle_exception(ValueError("went wrong")), Exception, r"^\[unknown\] went wrong$"),
    (lambda m: m.sim_create_client(), NotImplementedError,
     "^SimMgr is an abstract class, please implement the sim_create_client method in the derived class$"),
    (lambda m: m.sim_create_client(protocol=None), TypeError, "protocol"),
])
def test_errors_that_reach_the_caller(mgr, lines, call, error, message):
    m = mgr()
    with pytest.raises(error, match=message):
        call(m)
    assert lines() == []


def test_a_subclass_without_its_own_client_step_can_be_built():
    class Plain(BaseMgr):
        pass

    m = Plain(config())
    m.watchdog_thread.stop()
    assert BaseMgr.sim_create_client.__isabstractmethod__
    assert all(inspect.iscoroutinefunction(getattr(BaseMgr, name)) for name in (
        "get_free_port", "sim_is_port_opened", "sim_is_connection_available", "wait_sim_ready", "create",
        "create_with_client", "sim_stop", "stop_all", "sim_set_status_all"))


# --- readiness probes and wait -----------------------------------------------------------------


def progress(lines):
    return [text for level, text in lines() if level == "INFO" and "Awaiting sim (" in text]


async def test_a_server_answering_at_once_is_started_after_one_attempt(mgr, lines, listener):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    server = listener()
    m.sims[sim_id].address = server.address
    began = time.monotonic()
    await m.wait_sim_ready(sim_id, 5)
    assert time.monotonic() - began < 0.9  # no pause after success
    assert m.sim_get_status(sim_id) is SimStatus.SIM_STARTED
    assert progress(lines) == [f"[{sim_id}] Awaiting sim (1/5) - (status: SimStatus.SIM_INITIALIZING, "
                               f"address: {server.address}, port: True, is grpc open: True)"]
    assert server.connections() == 2
    # Both marks are kept: with the server gone, probes still answer true without connecting.
    server.close()
    assert await m.sim_is_port_opened(sim_id) and await m.sim_is_connection_available("grpc", sim_id)


async def test_a_server_answering_at_the_last_attempt_is_still_started(mgr):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    import socket

    late = socket.socket()
    late.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    late.bind(("127.0.0.1", 0))  # the port is taken but not listening: connects are refused
    m.sims[sim_id].address = "127.0.0.1:%d" % late.getsockname()[1]
    threading.Timer(1.3, late.listen).start()
    try:
        await m.wait_sim_ready(sim_id, 3)
        assert m.sim_get_status(sim_id) is SimStatus.SIM_STARTED
    finally:
        late.close()


async def test_a_target_without_an_address_is_never_probed_and_times_out(mgr, lines):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    with pytest.raises(Exception, match=rf"^\[{sim_id}\] Timeout waiting for sim to be ready$"):
        await m.wait_sim_ready(sim_id, 2)
    shown = [f"[{sim_id}] Awaiting sim ({n}/2) - (status: SimStatus.SIM_INITIALIZING, address: None, port: False, "
             "is grpc open: False)" for n in (1, 2)]
    assert lines() == [("INFO", shown[0]), ("INFO", shown[1]),
                       ("ERROR", f"[{sim_id}] Timeout waiting for sim to be ready")]
    assert m.sim_get_status(sim_id) is SimStatus.SIM_INITIALIZING


@pytest.mark.parametrize("timeout", [0, -3])
async def test_no_attempts_means_an_immediate_time_out(mgr, lines, timeout):
    m = mgr()
    with pytest.raises(Exception, match=r"^\[sim-x\] Timeout waiting for sim to be ready$"):
        await m.wait_sim_ready("sim-x", timeout)
    assert lines() == [("ERROR", "[sim-x] Timeout waiting for sim to be ready")]


@pytest.mark.parametrize("state", [SimStatus.SIM_STOPPING, SimStatus.SIM_STOPPED])
async def test_a_stopping_resource_ends_the_wait_without_probing(mgr, lines, state):
    m = mgr()
    (sim_id,) = register(m, state)
    await m.wait_sim_ready(sim_id, 5)
    assert lines() == [("DEBUG", f"[{sim_id}] sim stopped, stopping to wait for sim to be ready")]
    assert m.sims[sim_id].address_reads == 0 and m.sim_get_status(sim_id) is state


async def test_an_unknown_protocol_fails_every_attempt_while_the_port_mark_saves_reconnects(mgr, lines, listener):
    m = mgr(config(sim_timeout=2, v2={}))  # the event-stream target: protocol "redis-stream"
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    server = listener()
    m.sims[sim_id].address = server.address
    with pytest.raises(Exception, match="Timeout"):
        await m.wait_sim_ready(sim_id, 2)
    errors = [text for level, text in lines() if level == "ERROR"]
    assert errors == [f"[{sim_id}] Error checking if protocol is available: Unknown protocol: redis-stream"] * 2 + [
        f"[{sim_id}] Timeout waiting for sim to be ready"]
    assert "port: True, is redis-stream open: False" in progress(lines)[1]
    assert server.connections() == 1  # the second port answer came from the mark


async def test_probes_of_an_unregistered_id_answer_false_with_a_line(mgr, lines):
    m = mgr()
    assert await m.sim_is_port_opened("x") is False
    assert await m.sim_is_connection_available("http", "x") is False
    assert lines() == [("ERROR", "[x] Error checking if port is opened: Sim 'x' not found"),
                       ("ERROR", "[x] Error checking if protocol is available: Sim 'x' not found")]


async def test_the_http_probe_connects_to_the_target(mgr, listener):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    server = listener()
    m.sims[sim_id].address = server.address
    assert await m.sim_is_connection_available("http", sim_id) is True and server.connections() == 1
    assert m.sims[sim_id].is_connection_available is True


async def test_a_probe_that_gets_no_answer_leaves_the_event_loop_free(mgr, listener):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    m.sims[sim_id].address = listener(stall=True).address
    began = time.monotonic()
    async with LoopTicks(0.05) as ticks:
        assert await m.sim_is_port_opened(sim_id) is False
    assert time.monotonic() - began >= 0.9 and ticks.count >= 10
    assert m.sims[sim_id].is_port_opened is False


async def test_a_resource_removed_while_awaited_ends_the_wait_at_the_next_attempt(mgr, lines):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_INITIALIZING)
    waiting = asyncio.create_task(m.wait_sim_ready(sim_id, 300))
    await asyncio.sleep(0.2)
    await m.sim_stop(sim_id)
    began = time.monotonic()
    await asyncio.wait_for(waiting, 3)
    assert time.monotonic() - began < 1.5
    assert ("DEBUG", f"[{sim_id}] sim stopped, stopping to wait for sim to be ready") in lines()


# --- creation, reuse, stop ---------------------------------------------------------------------


async def test_create_builds_starts_and_awaits_a_new_resource(mgr, lines, listener):
    server = listener()
    Ready = type("Ready", (Target,), {"address": server.address})
    m = mgr(config(docker={"image": "i"}), target_cls=Ready)
    sim_id = await m.create()
    target = m.sims[sim_id]
    assert list(m.sims) == [sim_id] and isinstance(target, Ready) and target.id == sim_id
    assert target.config is m.config and isinstance(target.port, int) and target.started == ["latest"]
    assert m.sim_get_status(sim_id) is SimStatus.SIM_STARTED
    assert [line for line in lines() if "Awaiting sim (" not in line[1]] == [
        ("INFO", "Creating sim"),
        ("INFO", f"[{sim_id}] Starting sim (strategy: TrainerTargetEnum.DOCKER)"),
        ("INFO", f"[{sim_id}] Awaiting sim to be ready"),
        ("DEBUG", f"[{sim_id}] sim Ready"),
    ]


@pytest.mark.parametrize("concurrent", [False, True], ids=["serial", "concurrent"])
async def test_create_claims_each_disconnected_resource_it_reuses(mgr, lines, concurrent):
    m = mgr()
    ids = register(m, SimStatus.SIM_STARTED, SimStatus.SIM_CLIENT_CONNECTED, SimStatus.SIM_STOPPING,
                   SimStatus.SIM_CLIENT_DISCONNECTED, SimStatus.SIM_CLIENT_DISCONNECTED)
    if concurrent:
        got = await asyncio.gather(m.create(), m.create())
    else:
        got = [await m.create(), await m.create()]
    # One caller per resource: each reused one is claimed (started) when it is picked.
    assert sorted(got) == sorted(ids[3:]) and got[0] != got[1]
    assert all(m.sim_get_status(i) is SimStatus.SIM_STARTED for i in ids[3:])
    assert len(m.sims) == 5 and all(not t.started for t in m.sims.values())
    assert ("DEBUG", f"[{ids[3]}] Reusing sim") in lines()


@pytest.mark.parametrize("failure", ["start", "timeout"])
async def test_a_creation_failing_after_registration_stops_and_removes_its_target(mgr, failure):
    made = []

    class Failing(Target):
        fail_start = failure == "start"

        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)

    m = mgr(config(sim_timeout=1), target_cls=Failing)
    with pytest.raises(Exception, match="engine refused" if failure == "start" else "Timeout waiting for sim"):
        await m.create()
    assert m.sims == {} and made[0].stopped == 1


async def test_a_resource_stopped_while_created_is_not_handed_out(mgr, lines):
    m = mgr(config(sim_timeout=300))
    creating = asyncio.create_task(m.create())
    await asyncio.sleep(0.3)
    (sim_id,) = m.sims
    target = m.sims[sim_id]
    await m.sim_stop(sim_id)
    with pytest.raises(Exception, match=rf"^\[{sim_id}\] sim was stopped before it was ready$"):
        await asyncio.wait_for(creating, 3)
    assert target.get_status() is SimStatus.SIM_STOPPING and target.stopped == 1 and m.sims == {}


async def test_a_resource_marked_stopping_while_created_is_stopped_and_its_status_left(mgr):
    m = mgr(config(sim_timeout=300))
    creating = asyncio.create_task(m.create())
    await asyncio.sleep(0.3)
    (target,) = m.sims.values()
    target.set_status(SimStatus.SIM_STOPPED)  # the target or a caller says so; nobody removes it
    with pytest.raises(Exception, match="was stopped before it was ready"):
        await asyncio.wait_for(creating, 3)
    assert m.sims == {} and target.stopped == 1 and target.get_status() is SimStatus.SIM_STOPPED


@pytest.mark.parametrize("call, argument", [
    (lambda m: m.create(5), "version"),
    (lambda m: m.create(None), "version"),
    (lambda m: m.create_with_client(protocol=1), "protocol"),
    (lambda m: m.create_with_client(sim_name=3), "sim_name"),
    (lambda m: m.create_with_client(version=None), "version"),
    (lambda m: m.sim_stop(None), "sim_id"),
])
async def test_argument_kinds_are_refused_before_anything_happens(mgr, lines, call, argument):
    m = mgr()
    with pytest.raises(TypeError, match=argument):
        await call(m)
    assert lines() == [] and m.sims == {}


class Attaching(BaseMgr):
    """A manager of a kind whose clients take a remote URL (text) as env_init."""

    _env_init_type = str

    def __init__(self, cfg, client=True):
        super().__init__(cfg)
        self.resource_cls, self.resource_name = Target, "remote-agent"
        self.calls, self.client = [], client

    def sim_create_client(self, protocol="grpc", sim_id=None, sim_name=None, remote_url="", version=None):
        self.calls.append((protocol, sim_id, sim_name, remote_url, version))
        if not self.client:
            return None

        class Client:
            inits = 0

            async def init(self):
                Client.inits += 1

        return Client()


async def test_create_with_client_hands_the_text_default_to_a_remote_kind_and_inits_the_client(managers):
    m = managers(Attaching, config())
    (reused,) = register(m, SimStatus.SIM_CLIENT_DISCONNECTED)
    sim_id, client = await m.create_with_client()
    assert sim_id == reused and m.calls == [("grpc", reused, None, "", "latest")] and client.inits == 1
    m.calls.clear()
    m.sim_set_status(reused, SimStatus.SIM_CLIENT_DISCONNECTED)  # handed out again only once let go
    await m.create_with_client("http", "name", "redis://u", "v2")
    assert m.calls == [("http", reused, "name", "redis://u", "v2")]


async def test_create_with_client_refuses_a_wrong_env_init_kind_before_creating(managers):
    m = managers(Attaching, config())
    with pytest.raises(TypeError, match="env_init"):
        await m.create_with_client(env_init={"a": 1})
    assert m.sims == {} and m.calls == []


async def test_create_with_client_fails_when_no_client_was_attached(managers):
    m = managers(lambda cfg: Attaching(cfg, client=False), config())
    (reused,) = register(m, SimStatus.SIM_CLIENT_DISCONNECTED)
    with pytest.raises(Exception, match=rf"^\[{reused}\] No client could be attached"):
        await m.create_with_client()
    assert list(m.sims) == [reused]  # the caller or stop_all stops it


async def test_sim_stop_unregisters_before_stopping_and_absorbs_errors(mgr, lines):
    m = mgr()
    (sim_id,) = register(m, SimStatus.SIM_STARTED)
    target = m.sims[sim_id]
    target.fail_stop = True
    await m.sim_stop(sim_id)
    assert m.sims == {} and target.stopped == 1 and target.get_status() is SimStatus.SIM_STOPPING
    assert lines() == [("INFO", f"[{sim_id}] Stopping sim"), ("ERROR", f"[{sim_id}] Error stopping sim: already gone")]
    await m.sim_stop("x")
    assert lines()[-3:] == [("INFO", "[x] Stopping sim"), ("ERROR", "[x] Error setting sim status: Sim 'x' not found"),
                            ("ERROR", "[x] Error stopping sim: Sim 'x' not found")]


async def test_stop_all_stops_everything_not_already_stopping(mgr, lines):
    m = mgr()
    assert await m.stop_all() is None
    assert lines() == [("DEBUG", "Stopping all sim"),
                       ("DEBUG", "- Note: do not interrupt this, or you will have to clean the sim manually")]
    started, stopping, disconnected = register(m, SimStatus.SIM_STARTED, SimStatus.SIM_STOPPING,
                                               SimStatus.SIM_CLIENT_DISCONNECTED)
    targets = dict(m.sims)
    await m.stop_all()
    assert list(m.sims) == [stopping] and targets[stopping].stopped == 0
    assert targets[started].stopped == targets[disconnected].stopped == 1


async def test_set_status_all_skips_stopping_resources_and_makes_the_rest_reusable(mgr, lines):
    m = mgr()
    started, stopping = register(m, SimStatus.SIM_STARTED, SimStatus.SIM_STOPPING)
    await m.sim_set_status_all(SimStatus.SIM_CLIENT_DISCONNECTED)
    assert ("DEBUG", "Setting status of all sim to SimStatus.SIM_CLIENT_DISCONNECTED") in lines()
    assert m.sim_get_status(stopping) is SimStatus.SIM_STOPPING
    assert await m.create() == started


def test_state_round_trip_and_a_bad_state_changes_nothing(mgr):
    m = mgr()
    state = m.get_state()
    assert list(state) == ["sims", "watchdog", "config", "_is_ready"] and state["sims"] is m.sims
    register(m, SimStatus.SIM_STARTED)
    assert len(state["sims"]) == 1  # the registry itself, not a copy
    state["watchdog"] = {"timeout": 30}
    state["config"]["target"]["config"]["sim_timeout"] = 7
    state["_is_ready"] = False
    m.set_state(state)
    assert m.watchdog_thread.timeout == 30 and m.config.target.config.sim_timeout == 7 and m.is_ready() is False
    registry, cfg = m.sims, m.config
    for bad in ({"sims": {}, "watchdog": {"timeout": 1}, "config": {"target": "nonsense"}, "_is_ready": True},
                {"sims": {}, "watchdog": {}, "config": m.config.model_dump(), "_is_ready": True},
                {"sims": {}}):
        with pytest.raises(Exception):
            m.set_state(bad)
        assert m.sims is registry and m.config is cfg and m.watchdog_thread.timeout == 30 and not m.is_ready()


# --- telemetry on a real broker ----------------------------------------------------------------


def manager_events(subscriber, count: int, timeout: float = 10.0) -> list[tuple[str, dict]]:
    deadline = time.monotonic() + timeout
    while True:
        events = [e for payload in subscriber.on("/job/run-m", 1, timeout=0.2)
                  for e in json.loads(json.loads(payload)["data"])]
        found = [(e["category_sub"], e["data"]) for e in events if e["category"] == "resource-mgr"]
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def test_every_step_reaches_the_resource_mgr_telemetry(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        import asyncio, socket
        from nuvra_core.config.drillsetup import TrainerConfig
        from nuvra_core.networking.phaselist import SimStatus
        from nuvra_core.networking.strategy import SimStrategy
        from nuvra_core.networking.wardenroot import BaseMgr

        server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(8)

        class Target(SimStrategy):
            def __init__(self, id, config, port):
                super().__init__(); self.id, self.port = id, port
            def get_id(self): return self.id
            def get_address(self): return "127.0.0.1:%d" % server.getsockname()[1]
            def start(self, version="latest"): pass
            def stop(self): pass

        pulseledger.enable("run-m", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", source="mgr")
        connected()
        m = BaseMgr(TrainerConfig(target={{"local": {{"address": "127.0.0.1:1"}}}}))
        m.resource_cls = Target

        async def main():
            first = await m.create()
            m.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
            again = await m.create()
            await m.sim_stop("sim-missing")
            await m.stop_all()
            return first, again

        first, again = asyncio.run(main())
        m.watchdog_thread.stop()
        time.sleep(1.5)
        report(first=first, again=again, address=Target(first, None, 0).get_address())
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    first, address = out["first"], out["address"]
    assert out["again"] == first
    mgr_events = manager_events(subscriber, 7)
    assert [sub for sub, _ in mgr_events] == ["create-request", "create-new", "create-request", "create-reuse",
                                              "sim-stop", "stop-all", "sim-stop"]
    data = [d for _, d in mgr_events]
    assert list(data[0].items()) == [("resource_name", "sim"), ("existing_sims_count", 0), ("existing_sims_states", {})]
    assert list(data[1]) == ["sim_id", "port", "address", "total_sims"]
    assert (data[1]["sim_id"], data[1]["address"], data[1]["total_sims"]) == (first, address, 1)
    assert isinstance(data[1]["port"], int)
    assert data[2]["existing_sims_states"] == {first: "sim-client-disconnected"}
    assert list(data[3].items()) == [("sim_id", first), ("reused_from_status", "sim-client-disconnected"),
                                     ("sim_address", address), ("all_sims_states", {first: "sim-client-disconnected"})]
    assert list(data[4].items()) == [("sim_id", "sim-missing"), ("resource_name", "sim"), ("remaining_sims", 0)]
    # The reuse claimed it: started again by the time everything stops.
    assert list(data[5].items()) == [("resource_name", "sim"), ("sim_ids_to_stop", [first]),
                                     ("sim_states", {first: "sim-started"})]
    assert list(data[6].items()) == [("sim_id", first), ("resource_name", "sim"), ("remaining_sims", 0)]
