"""EventAgentProcessor's messages: steps, model updates, settings, resets, the dispatch table,
and the gate and barrier under concurrent dispatch."""

from __future__ import annotations

import asyncio
import collections
import logging
import types

from eventually import eventually
import pytest

from nuvra_core import spaces
from nuvra_core.orchestration.sensors.sensor import Sensor

from .conftest import SEVEN, SIM_SPACE, StandInAgent, StandInOrchestration, message, sensors, step

LOGGER = "nuvra_core.networking.remote_agent.v2.brainrelay"
TWELVE = {"action": 1, "top_orchestrator_action": 2, "policy_action": 3, "sensors_filtered": 4, "nuvra_obs": 5,
          "teacher_reward": 6, "teacher_success": 7, "teacher_terminated": 8, "truncated": 9,
          "policy_observation": 10, "_agent_action_space_json": 11, "_agent_action_space_resolved": 12}


async def seeded_lane(p, lane="sim-1", policy="model"):
    component = await p._get_or_create_agent_processor(lane)
    component.policy = policy
    return component


# --- steps -----------------------------------------------------------------------------------------


async def test_step_reply_and_defaults_passed_to_the_component(make_processor, component_cls):
    p = make_processor()
    reply = await p.process_message(step(sim_id=None))
    assert list(reply) == ["type", "result", "sim_id", "episode_id", "connection_urls", "message_id",
                           "correlation_id", "episode_step", "done"]
    assert reply["result"] == dict(zip(TWELVE, [*SEVEN[:1], None, None, *SEVEN[1:], None, None, None]))
    assert (reply["sim_id"], reply["episode_id"], reply["connection_urls"], reply["episode_step"],
            reply["done"], reply["correlation_id"]) == (None, None, None, 1, False, "c-1")
    kw = [c[1] for c in component_cls.calls if c[0] == "compute_step"][0]
    assert kw == {"sim_sensors": {"x": 1}, "sim_reward": 0.0, "sim_terminated": False, "truncated": False,
                  "info": {}, "previous_action": None, "episode_step": None}


@pytest.mark.parametrize("data, passed, echoed", [
    ({"episode_step": 4, "step_number": 9}, 4, 4),
    ({"step_number": 9}, 9, 1),
    ({"episode_step": None, "step_number": 9}, None, None),
])
async def test_step_numbers(make_processor, component_cls, data, passed, echoed):
    p = make_processor()
    m = step()
    m.data.update(data)
    reply = await p.process_message(m)
    assert component_cls.calls[-2][1]["episode_step"] == passed and reply["episode_step"] == echoed


@pytest.mark.parametrize("computed, error, counted", [
    (TWELVE | {"extra": 0}, None, 1),
    (SEVEN[:6], "expected 7", 0),
    (SEVEN + (1,), "expected 7", 0),
    ({k: v for k, v in TWELVE.items() if k != "nuvra_obs"}, "nuvra_obs", 0),  # checked before counting
    (list(SEVEN), "", 0),
])
async def test_component_results(make_processor, component_cls, computed, error, counted):
    component_cls.result = computed
    p = make_processor()
    reply = await p.process_message(step())
    if error is None:
        assert reply["result"] == TWELVE
    else:
        assert reply["result"]["type"] == "error" and error in reply["result"]["error"]
        assert list(reply["result"]) == ["type", "error", "message_id"]
    assert p._episode_step_by_unique.get("sim-1", 0) == counted


@pytest.mark.parametrize("computed, result", [
    (types.MappingProxyType(TWELVE), TWELVE),
    # Read through its own item and get: __missing__ gives a required key, get leaves the others.
    (collections.defaultdict(lambda: "made", {k: v for k, v in TWELVE.items()
                                              if k not in ("nuvra_obs", "policy_action")}),
     TWELVE | {"nuvra_obs": "made", "policy_action": None}),
], ids=["read-only mapping", "dict subclass"])
async def test_component_results_of_other_mappings(make_processor, component_cls, computed, result):
    component_cls.result = computed
    reply = await make_processor().process_message(step())
    assert list(reply["result"]) == list(TWELVE) and reply["result"] == result


@pytest.mark.parametrize("result, text, level", [
    ({"result": None}, "must be a mapping", logging.DEBUG),  # the simulator's answer after "done"
    ({"result": {"sim_sensors": None}}, "sim_sensors is required for step request", logging.ERROR),
    ({}, "result", logging.ERROR),
])
async def test_step_failures_become_error_records(make_processor, caplog, capsys, result, text, level):
    caplog.set_level(logging.DEBUG, LOGGER)
    p = make_processor()
    reply = await p.process_message(message("step", **result))
    assert reply["type"] == "step" and text in reply["result"]["error"]
    line = [r for r in caplog.records if r.getMessage().startswith("Error in step request: ")][0]
    assert line.levelno == level
    # The trace goes with the error's record, to the log's handlers, never straight to the terminal.
    assert (line.exc_info is not None and text in caplog.text) is (level == logging.ERROR)
    assert capsys.readouterr().err == ""


async def test_lanes_count_their_own_steps(make_processor):
    p = make_processor()
    for lane in ("a", "a", "b"):
        await seeded_lane(p, lane)
        await p.process_message(step(lane))
    assert p._episode_step_by_unique == {"a": 2, "b": 1}


async def test_second_policy_less_step_is_dropped_without_merging_urls(make_processor):
    p = make_processor()
    assert (await p.process_message(step()))["type"] == "step"
    m = step()
    m.data["connection_urls"] = {"sim": "x"}
    assert await p.process_message(m) is None
    assert p.context.connection_urls == {}
    assert await p.process_message(message("reset")) is None and p._episode_step_by_unique == {"sim-1": 0}


# --- model updates ----------------------------------------------------------------------------------


async def test_update_reaches_every_lane_and_new_lanes_load_it(make_processor, component_cls, caplog, tmp_path):
    caplog.set_level(logging.INFO, LOGGER)
    p = make_processor()
    lane = await p._get_or_create_agent_processor("a")
    reply = await p.process_message(message("update_model", model_uri=str(tmp_path), correlation_id=None))
    assert reply == {"type": "update_model_response", "status": "success", "model_uri": str(tmp_path),
                     "message_id": reply["message_id"], "correlation_id": None}
    assert lane.policy == str(tmp_path) and (await p._get_or_create_agent_processor("b")).policy == str(tmp_path)
    await p.process_message(step("a"))
    await p.process_message(step("a"))
    first = [m for m in caplog.messages if "First step request received after model update" in m]
    assert first == [f"[EventAgentProcessor] First step request received after model update (unique_id=a, "
                     f"episode_id=None, model_uri={tmp_path})."]


async def broken_update(uri):
    raise RuntimeError("broken")


class NoUpdate:
    def __init__(self, context, observation_schema_bundle=None):
        self.policy = None

    async def init(self):
        pass


@pytest.mark.parametrize("data, error", [
    ({}, "model_uri is required for update_model request"),
    ({"model_uri": None}, "model_uri is required for update_model request"),
    ({"model_uri": 5}, "argument 'model_uri' must be str"),
    ({"model_uri": "new"}, "Failed to update 2 component(s): b: broken; c: No update_model method"),
])
async def test_update_failures(make_processor, component_cls, data, error):
    p = make_processor()
    await p._get_or_create_agent_processor("a")
    b = await p._get_or_create_agent_processor("b")
    b.update_model = broken_update
    p.agent_processors["c"] = NoUpdate(None)
    p.agent_processors["b"] = b
    p.agent_processors["a"] = p.agent_processors.pop("a")  # lane order: b, c, a
    reply = await p.process_message(message("update_model", **data))
    assert list(reply) == ["type", "error", "message_id"] and error in reply["error"]
    assert p._last_model_update_uri is None and not p._is_updating_model and not p._awaiting_first_step_after_model_update
    routed = [c for c in component_cls.calls if c[0] == "update_model"]
    assert routed == ([("update_model", "new")] if data.get("model_uri") == "new" else [])


async def test_update_waits_for_steps_in_flight_and_serves_new_work_once_it_ended(make_processor, component_cls,
                                                                                    caplog):
    component_cls.gate = asyncio.Event()
    p = make_processor()
    await seeded_lane(p, "a")
    await seeded_lane(p, "b")
    steps = [asyncio.create_task(p.process_message(step(lane))) for lane in ("a", "b")]
    await asyncio.sleep(0.01)
    # Behind the step in flight on its lane: it meets the barrier once that step ends.
    queued = asyncio.create_task(p.process_message(step("a")))
    await asyncio.sleep(0.01)
    update = asyncio.create_task(p.process_message(message("update_model", model_uri="m")))
    await asyncio.sleep(0.01)
    assert p._is_updating_model and not update.done()
    with caplog.at_level(logging.WARNING, LOGGER):
        arrived = asyncio.create_task(p.process_message(step("b")))  # meets the update itself
        await asyncio.sleep(0.05)
        assert not arrived.done() and not any(c[0] == "update_model" for c in component_cls.calls)
        component_cls.gate.set()
        replies = await asyncio.wait_for(asyncio.gather(*steps, update, queued, arrived), 10)
    assert [r["type"] for r in replies] == ["step", "step", "update_model_response", "step", "step"]
    # Both requests that met the update were served after it, with the model it brought.
    order = [c[0] for c in component_cls.calls if c[0] in ("compute_step", "update_model")]
    assert order == ["compute_step", "compute_step", "update_model", "update_model", "compute_step", "compute_step"]
    deferred = [m for m in caplog.messages if "deferring message" in m]
    assert deferred and all(m.endswith(": it is served once the update has ended") for m in deferred)
    assert any(m.startswith("[EventAgentProcessor] Model update in progress, deferring message id=") for m in deferred)
    assert (p._is_updating_model, p._active_processing_count) == (False, 0)


async def test_a_request_waits_for_an_update_only_so_long(make_processor, component_cls):
    component_cls.gate = asyncio.Event()
    p = make_processor()
    await seeded_lane(p, "a")
    hung = asyncio.create_task(p.process_message(step("a")))
    await eventually(lambda: p._active_processing_count == 1)
    update = asyncio.create_task(p.process_message(message("update_model", model_uri="m")))
    await eventually(lambda: p._is_updating_model)
    p._update_defer_timeout = 0.2  # 300 s in service
    m = step("b")
    reply = await asyncio.wait_for(p.process_message(m), 10)
    assert reply == {"type": "error", "error": "a model update was still in progress after 0.2 s",
                     "message_id": m.message_id}
    component_cls.gate.set()
    assert [r["type"] for r in await asyncio.gather(hung, update)] == ["step", "update_model_response"]


async def test_an_update_waits_for_a_hung_step_only_so_long_then_fails_and_work_goes_on(make_processor, component_cls):
    component_cls.gate = asyncio.Event()  # never set while the update waits: lane "a" hangs
    p = make_processor()
    await seeded_lane(p, "a")
    await seeded_lane(p, "b")
    hung = asyncio.create_task(p.process_message(step("a")))
    await eventually(lambda: p._active_processing_count == 1)
    p._update_drain_timeout = 0.2  # 30 s in service
    update = p.process_message(message("update_model", model_uri="m"))
    reply = await asyncio.wait_for(update, 10)
    assert reply["type"] == "error"
    assert reply["error"] == "Model update not applied: 1 step(s) still in flight after 0.2 s"
    assert not any(c[0] == "update_model" for c in component_cls.calls)
    assert not p._is_updating_model and not p._model_update_lock.locked()
    component_cls.gate.set()  # the other lane, and the hung step once it ends, are served
    assert (await p.process_message(step("b")))["type"] == "step"
    assert (await hung)["type"] == "step"
    assert (await p.process_message(message("update_model", model_uri="m")))["type"] == "update_model_response"


async def test_cancelled_update_lowers_the_barrier(make_processor, component_cls):
    p = make_processor()
    lane = await seeded_lane(p, "a")
    hold = asyncio.Event()

    async def slow_update(uri):
        await hold.wait()

    lane.update_model = slow_update
    update = asyncio.create_task(p.process_message(message("update_model", model_uri="m")))
    await asyncio.sleep(0.01)
    assert p._is_updating_model
    update.cancel()
    with pytest.raises(asyncio.CancelledError):
        await update
    assert not p._is_updating_model and not p._model_update_lock.locked()
    assert (await p.process_message(step("a")))["type"] == "step"


async def test_overlapping_updates_keep_the_barrier_up_until_both_end(make_processor):
    p = make_processor()
    lane = await seeded_lane(p, "a")
    releases = {"one": asyncio.Event(), "two": asyncio.Event()}

    async def update_model(uri):
        await releases[uri].wait()

    lane.update_model = update_model
    one = asyncio.create_task(p.process_message(message("update_model", model_uri="one")))
    two = asyncio.create_task(p.process_message(message("update_model", model_uri="two")))
    await asyncio.sleep(0.01)
    releases["one"].set()
    await one
    assert p._is_updating_model  # the second still routes
    deferred = asyncio.create_task(p.process_message(step("a")))
    await asyncio.sleep(0.1)
    assert not deferred.done()  # waits for the second update too
    releases["two"].set()
    await two
    assert not p._is_updating_model and p._last_model_update_uri == "two"
    assert (await asyncio.wait_for(deferred, 10))["type"] == "step"


# --- settings, reset and queries --------------------------------------------------------------------


async def test_settings_change_the_context_and_resync(make_processor, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    p = make_processor(agent=StandInAgent(sim_space=SIM_SPACE), orchestration=StandInOrchestration())
    built = Sensor(sensor_name="y")
    reply = await p.process_message(message("set_sensors", sensors=[{"name": "x"}, built]))
    assert reply == {"type": "set_sensors_response", "status": "success", "message_id": reply["message_id"],
                     "correlation_id": "c-1"}
    assert [s.name for s in p.context.orchestration.sensors] == ["x", "y"] and p.context.orchestration.sensors[1] is built
    reply = await p.process_message(message("set_action_space", action_space=spaces.Discrete(4).to_json()))
    assert reply["type"] == "set_action_space_response" and p.context.agent.action_space == spaces.Discrete(4)
    assert "action_mask" in p._shared_observation_schema_bundle["observation_space"].spaces
    lane = await p._get_or_create_agent_processor("a")
    assert lane.bundle is p._shared_observation_schema_bundle


@pytest.mark.parametrize("type_, data, error", [
    ("set_sensor_space", {}, "sensor_space is required for set_sensor_space request"),
    ("set_sensor_space", {"sensor_space": None}, "sensor_space is required for set_sensor_space request"),
    ("set_action_space", {}, "action_space is required for set_action_space request"),
    ("set_sensors", {}, "sensors is required for set_sensors request"),
])
async def test_settings_without_their_value(make_processor, type_, data, error):
    p = make_processor()
    before = p.context.agent.sim_space
    reply = await p.process_message(message(type_, **data))
    assert reply == {"type": "error", "error": error, "message_id": reply["message_id"]}
    assert p.context.agent.sim_space is before


async def test_set_sensors_with_a_bad_element_changes_nothing(make_processor):
    p = make_processor(orchestration=StandInOrchestration(sensors("old")))
    old = p.context.orchestration.sensors
    reply = await p.process_message(message("set_sensors", sensors=[{"name": "x"}, {"nope": 1}]))
    assert reply["type"] == "error" and p.context.orchestration.sensors is old


async def test_reset_and_done_queries_walk_lanes_in_order(make_processor, component_cls):
    p = make_processor()
    assert (await p.is_compute_done(), p.is_done()) == (False, False)
    lanes = [await p._get_or_create_agent_processor(lane) for lane in ("a", "b", "c")]
    lanes[1].done = True
    component_cls.calls.clear()
    assert await p.is_compute_done() is True and p.is_done() is True
    assert [c[1] for c in component_cls.calls] == [lanes[0], lanes[1]] * 2
    p._episode_step_by_unique.update(a=3)
    p._current_episode_by_unique.update(a="e")
    component_cls.calls.clear()
    await p.reset()
    assert [c[1] for c in component_cls.calls] == lanes
    assert (p._episode_step_by_unique, p._current_episode_by_unique, list(p._processing_locks)) == ({}, {}, [])


def test_queries_fall_back_to_the_context_agent(make_processor):
    p = make_processor()
    assert (p.get_name(), p.get_agent_name(), p.get_action_space(), p.get_agent_sensor_space(),
            p.get_brevantic_sensor_space(), p.get_teacher(), p.get_agent_processor_for_unique_id("x")) == (
        "pilot", "pilot", None, None, None, None, None)
    assert p.get_agent() is p.context.agent


async def test_queries_ask_the_first_lane(make_processor):
    p = make_processor()
    first = await p._get_or_create_agent_processor("a")
    await p._get_or_create_agent_processor("b")
    assert (p.get_name(), p.get_agent_name(), p.get_action_space(), p.get_teacher(), p.get_agent()) == (
        "lane-name", "lane-agent", "lane-action-space", "lane-teacher", "lane-agent-object")
    snapshot = p.get_all_agent_processors()
    snapshot.clear()
    assert list(p.agent_processors) == ["a", "b"] and p.get_agent_processor_for_unique_id("a") is first


# --- dispatch ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("data, unique_id, reply, lane", [
    ({}, "sim-1", None, None),
    ({"type": None}, "sim-1", None, None),
    ({"type": ""}, "sim-1", {"type": "error", "error": "Unknown request type: "}, "sim-1"),
    ({"type": 5}, "sim-1", {"type": "error", "error": "Unknown request type: 5"}, "sim-1"),
    # Valid JSON that UTF-8 cannot hold, in the type and in the lane id: the node's own answer.
    ({"type": "\ud800"}, "\udfff", {"type": "error", "error": "Unknown request type: \ufffd"}, "\udfff"),
    ({"type": "t" * 1_000_000}, "sim-1", {"type": "error", "error": "Unknown request type: " + "t" * 200 + "…"},
     "sim-1"),
    ({"type": "error", "error": "sim broke"}, None, None, "default"),
    ({"type": "set_scenario_response"}, "", None, "default"),
    ({"type": "sensor_space_info_response"}, "sim-1", None, None),
])
async def test_dispatch_table(make_processor, data, unique_id, reply, lane):
    p = make_processor()
    m = message(unique_id=unique_id, **data)
    got = await p.process_message(m)
    assert got == (None if reply is None else {**reply, "message_id": m.message_id})
    assert list(p.agent_processors) == ([] if lane is None else [lane])


async def test_nothing_is_dispatched_before_init(make_processor, component_cls):
    p = make_processor(initialized=False)
    for m in (step(), message("update_model", model_uri="m"), message("reset")):
        assert await p.process_message(m) is None
    assert component_cls.calls == [] and p._last_model_update_uri is None


async def test_resets_store_episode_ids(make_processor):
    p = make_processor()
    await p.process_message(message("reset", correlation_id="ep-9"))
    assert p._current_episode_by_unique["sim-1"] == "ep-9"
    ids = set()
    for _ in range(2):
        await p.process_message(message("reset", correlation_id=None))
        ids.add(p._current_episode_by_unique["sim-1"])
    assert len(ids) == 2 and all(i.startswith("episode_") for i in ids)  # unique also within one second


async def test_failing_reset_and_failing_creation_release_lock_and_gate(make_processor, component_cls):
    p = make_processor()
    lane = await p._get_or_create_agent_processor("sim-1")
    p._episode_step_by_unique["sim-1"] = 5

    async def broken():
        raise RuntimeError("reset broke")

    lane.reset = broken
    reply = await p.process_message(message("reset"))
    assert reply["error"] == "reset broke" and p._episode_step_by_unique["sim-1"] == 5
    component_cls.fail_init = True
    reply = await p.process_message(message("reset", unique_id="sim-2"))
    assert reply["type"] == "error" and "init failed" in reply["error"]
    assert (p._active_processing_count, p._get_processing_lock("sim-2").locked()) == (0, False)
    component_cls.fail_init = False
    assert await p.process_message(message("reset", unique_id="sim-2")) is None


async def test_connection_urls_merge_into_the_shared_context(make_processor):
    p = make_processor()
    p.context.connection_urls.update(keep=1, sim="old")
    early = await p._get_or_create_agent_processor("a")
    m = message("reset", unique_id="b", connection_urls={"sim": "new"})
    await p.process_message(m)
    late = p.agent_processors["b"]
    assert early.context.connection_urls == late.context.connection_urls == {"keep": 1, "sim": "new"}


async def test_set_sensors_replaces_the_list_of_a_real_orchestration(make_processor):
    from nuvra_core.orchestration.orchestration import Orchestration

    orchestration = Orchestration()
    old = orchestration.sensors
    p = make_processor(orchestration=orchestration)
    reply = await p.process_message(message("set_sensors", sensors=[]))
    assert reply["type"] == "set_sensors_response" and orchestration.sensors == [] and orchestration.sensors is not old
