"""EventAgentProcessor: construction, the in-flight gate, lanes and the discovery rule, steps,
model updates, settings, reset and queries, and the dispatch table."""

from __future__ import annotations

import asyncio
import logging

import pytest

from nuvra_core import spaces
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor

from .conftest import SEVEN, SIM_SPACE, StandInAgent, StandInOrchestration, message, sensors, step

LOGGER = "nuvra_core.networking.remote_agent.v2.brainrelay"


# --- construction and the gate ---------------------------------------------------------------


def test_defaults_and_fresh_state(make_processor):
    p = make_processor(initialized=False)
    assert (p.input_topic, p.output_topic, p.consumer_group) == (
        "nuvra.agent.input", "nuvra.agent.output", "nuvra-agent-consumer-group")
    assert (p._is_initialized, p.agent_processors, p._active_processing_count, p._is_updating_model,
            p._schema_sync_attempts, p._last_model_update_uri) == (False, {}, 0, False, 0, None)


@pytest.mark.parametrize("sim_id, group, logged", [("sim-7", "nuvra-agent-consumer-group-sim-7", True),
                                                   ("", "nuvra-agent-consumer-group", False)])
def test_assigned_sim_id_shapes_the_group(make_processor, caplog, sim_id, group, logged):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert make_processor(assigned_sim_id=sim_id).consumer_group == group
    lines = [r.getMessage() for r in caplog.records if "Assigned to sim" in r.getMessage()]
    assert lines == ([f"[EventAgentProcessor] Assigned to sim 'sim-7', consumer group: {group}"] if logged else [])


@pytest.mark.parametrize(
    "kwargs, text",
    [({"context": object()}, "argument 'context' must be AgentProcessorContext"),
     ({"agent_processor_component_cls": 3}, "argument 'agent_processor_component_cls'"),
     ({"input_topic": 5}, "argument 'input_topic' must be str"),
     ({"assigned_sim_id": 7}, "argument 'assigned_sim_id' must be str or None"),
     ({"processor_idle_timeout": "x"}, "processor_idle_timeout")],
)
def test_construction_refuses_wrong_types(make_processor, component_cls, kwargs, text):
    from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext

    args = {"context": AgentProcessorContext(), "agent_processor_component_cls": component_cls, **kwargs}
    with pytest.raises(TypeError, match=text):
        EventAgentProcessor(**args)


class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda p: p._get_processing_lock(Text("a")),
    lambda p: p._should_defer_pending_discovery_step(1),
    lambda p: p.get_agent_processor_for_unique_id(None),
])
def test_lane_ids_must_be_exact_text(make_processor, call):
    with pytest.raises(TypeError, match="argument 'unique_id' must be str"):
        call(make_processor())


async def test_lane_ids_and_request_data_are_checked_in_coroutines(make_processor):
    p = make_processor()
    with pytest.raises(TypeError, match="argument 'unique_id' must be str"):
        await p._get_or_create_agent_processor(b"a")
    for handler in ("_handle_update_model_request", "_handle_set_sensors_request",
                    "_handle_sensor_space_info_response"):
        with pytest.raises(TypeError, match="argument 'request_data' must be dict"):
            await getattr(p, handler)([("type", "x")], message("x"))
    assert p.agent_processors == {}


def test_one_lock_per_lane(make_processor):
    p = make_processor()
    first = p._get_processing_lock("sim-1")
    assert p._get_processing_lock("sim-1") is first and p._get_processing_lock("sim-2") is not first
    assert list(p._processing_locks) == ["sim-1", "sim-2"]


@pytest.mark.parametrize("count, after, woken", [(2, 1, False), (1, 0, True), (0, 0, True)])
async def test_end_processing_counts_down_and_wakes_at_zero(make_processor, count, after, woken):
    p = make_processor()
    p._active_processing_count = count
    cond = p._active_processing_cond

    async def waiter():
        async with cond:
            await cond.wait()

    task = asyncio.create_task(waiter())
    await asyncio.sleep(0)
    await p._end_processing()
    await asyncio.sleep(0.01)
    assert (p._active_processing_count, task.done()) == (after, woken)
    task.cancel()


@pytest.mark.parametrize("updating, begun, count", [(False, True, 1), (True, False, 0)])
async def test_try_begin_processing(make_processor, updating, begun, count):
    p = make_processor()
    p._is_updating_model = updating
    assert await p._try_begin_processing() is begun and p._active_processing_count == count


async def test_init_logs_the_agent_name_and_fails_without_agent(make_processor, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    p = make_processor(initialized=False)
    await p.init()
    assert p._is_initialized and "EventAgentProcessor initialized for agent: pilot" in caplog.messages
    p.context.agent = None
    p._is_initialized = False
    with pytest.raises(AttributeError):
        await p.init()
    assert p._is_initialized


# --- lanes and the discovery rule ----------------------------------------------------------------


@pytest.mark.parametrize("lane, policy, seeded, deferred", [
    (False, None, False, False),  # first step of a lane not made yet
    (False, None, True, True),
    (True, None, False, False),  # lane made by a reset: its first step still passes
    (True, None, True, True),
    (True, "model", True, False),
    (True, "model", False, False),
])
async def test_discovery_rule(make_processor, lane, policy, seeded, deferred):
    p = make_processor()
    if lane:
        (await p._get_or_create_agent_processor("a")).policy = policy
    if seeded:
        p._discovery_seeded_unique_ids.add("a")
    assert p._should_defer_pending_discovery_step("a") is deferred
    assert ("a" in p._discovery_seeded_unique_ids) is (seeded or policy is None)


async def test_discovery_rule_lets_one_policy_less_step_through(make_processor):
    p = make_processor()
    assert p._should_defer_pending_discovery_step("a") is False  # no component yet
    assert "a" in p._discovery_seeded_unique_ids
    lane = await p._get_or_create_agent_processor("a")
    assert p._should_defer_pending_discovery_step("a") is True
    lane.policy = "model"
    assert p._should_defer_pending_discovery_step("a") is False
    assert await p._get_or_create_agent_processor("a") is lane


@pytest.mark.parametrize(
    "uri, loads, line",
    [(None, False, "No checkpoint URI available, component will wait for model"),
     ("", False, "No checkpoint URI available, component will wait for model"),
     ("s3://bucket/model", False, "Skipping auto-load; checkpoint not available yet: s3://bucket/model"),
     ("HTTP://host/model", False, "Skipping auto-load; checkpoint not available yet: HTTP://host/model"),
     ("https://host/model", True, "Auto-loading model from checkpoint: https://host/model"),
     ("DIR", True, "Auto-loading model from checkpoint: DIR")],
)
async def test_new_lanes_load_the_last_model(make_processor, component_cls, caplog, tmp_path, uri, loads, line):
    caplog.set_level(logging.DEBUG, LOGGER)
    uri = str(tmp_path) if uri == "DIR" else uri
    line = line.replace("DIR", str(tmp_path))
    p = make_processor()
    p._last_model_update_uri = uri
    lane = await p._get_or_create_agent_processor("a")
    assert ("update_model", uri) in component_cls.calls if loads else lane.policy is None
    assert "[EventAgentProcessor] " + line in caplog.messages


async def test_failed_auto_load_keeps_the_lane_without_policy(make_processor, component_cls, caplog, tmp_path):
    component_cls.fail_update = {str(tmp_path): "bad weights"}
    p = make_processor()
    p._last_model_update_uri = str(tmp_path)
    lane = await p._get_or_create_agent_processor("a")
    assert p.agent_processors == {"a": lane} and lane.policy is None
    assert "[EventAgentProcessor] Failed to auto-load model: bad weights" in caplog.messages


class NoBundle:
    made = 0

    def __init__(self, context):
        NoBundle.made += 1
        self.policy = None

    async def init(self):
        pass


class Broken:
    """Takes the keyword, but fails inside with a real TypeError."""

    made = 0

    def __init__(self, context, observation_schema_bundle=None):
        Broken.made += 1
        raise TypeError("bad context field")


async def test_bundle_keyword_follows_the_class_signature(make_processor):
    p = make_processor(cls=NoBundle)
    await p._get_or_create_agent_processor("a")
    assert NoBundle.made == 1  # built once, without a failing first try
    p = make_processor(cls=Broken)
    with pytest.raises(TypeError, match="bad context field"):
        await p._get_or_create_agent_processor("a")
    assert Broken.made == 1 and p.agent_processors == {}  # a real error is not masked by a retry


async def test_failing_init_leaves_no_lane(make_processor, component_cls):
    component_cls.fail_init = True
    p = make_processor()
    with pytest.raises(RuntimeError, match="init failed"):
        await p._get_or_create_agent_processor("a")
    assert p.agent_processors == {}


# --- the shared observation schema bundle ---------------------------------------------------------


def schema_processor(make_processor, **agent):
    agent.setdefault("sim_space", SIM_SPACE)
    return make_processor(agent=StandInAgent(**agent), orchestration=StandInOrchestration(sensors("x", "y")))


async def test_bundle_is_built_once_and_shared_by_reference(make_processor, component_cls, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    p = schema_processor(make_processor, action_space=spaces.Discrete(3), filter_keys=["x"])
    await p._sync_shared_observation_schema_bundle()
    bundle = p._shared_observation_schema_bundle
    assert list(bundle) == ["sim_sensor_space", "action_space", "filter_keys", "brevantic_sensor_space",
                            "filtered_brevantic_sensor_space", "action_mask_space", "no_action_mask",
                            "observation_space"]
    assert bundle["filter_keys"] == ["x"] and list(bundle["filtered_brevantic_sensor_space"].spaces) == ["x"]
    assert list(bundle["observation_space"].spaces) == ["observation", "action_mask"]
    assert "[EventAgentProcessor] Schema sync #1 applying bundle to 0 processor(s)." in caplog.messages
    lane = await p._get_or_create_agent_processor("a")
    assert lane.bundle is bundle


@pytest.mark.parametrize("agent", [dict(remote=True), dict(filter_keys=[]), dict(filter_keys=NotImplementedError("no"))])
async def test_filter_keys_fall_back_to_every_sensor(make_processor, agent):
    p = schema_processor(make_processor, **agent)
    await p._sync_shared_observation_schema_bundle()
    bundle = p._shared_observation_schema_bundle
    assert bundle["filter_keys"] == ["x", "y"] and bundle["action_mask_space"] is None
    assert list(bundle["observation_space"].spaces) == ["observation"]


async def test_sync_without_sensors_is_skipped_and_lanes_keep_their_bundle(make_processor, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    p = schema_processor(make_processor)
    lane = await p._get_or_create_agent_processor("a")
    await p._sync_shared_observation_schema_bundle()
    kept = lane.bundle
    p.context.orchestration.sensors = []
    await p._sync_shared_observation_schema_bundle()
    assert p._shared_observation_schema_bundle is None and lane.bundle is kept
    assert caplog.messages[-2:] == [
        "[EventAgentProcessor] Shared schema bundle unavailable: sim_sensor_space_present=True sensor_count=0",
        "[EventAgentProcessor] Schema sync #2 skipped because bundle is unavailable."]


async def test_discovered_sensor_space_replaces_the_local_computation(make_processor, caplog):
    p = schema_processor(make_processor)
    full = spaces.Dict({"x": spaces.Discrete(3), "y": spaces.Discrete(2), "extra": spaces.Discrete(5)})
    await p.process_message(message("sensor_space_info_response", result=full.to_json()))
    assert list(p._shared_observation_schema_bundle["brevantic_sensor_space"].spaces) == ["x", "y", "extra"]
    assert await p.process_message(message("sensor_space_info_response", result={"type": "nonsense"})) is None
    assert any(m.startswith("[EventAgentProcessor] Failed to parse discovered sensor space: ") for m in caplog.messages)
    await p.set_discovered_brevantic_sensor_space(None)
    assert list(p._shared_observation_schema_bundle["brevantic_sensor_space"].spaces) == ["x", "y"]


async def test_operations_but_process_message_refuse_before_init(make_processor):
    p = make_processor(initialized=False)
    with pytest.raises(RuntimeError, match="not initialized"):
        p.get_name()
    with pytest.raises(RuntimeError, match="not initialized"):
        await p.get_or_create_agent_processor("a")
    assert await p.process_message(step()) is None
