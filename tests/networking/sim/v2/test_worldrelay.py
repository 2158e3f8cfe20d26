"""EventSimProcessor: one episode on real Redis against the real example simulator, the dispatch,
the done lock and the per-simulator episode state, and the seven query requests."""

import asyncio
import json
import logging
import time
import uuid

import gymnasium as gym
import pytest
import redis.asyncio as aioredis
from eventually import eventually
from loopback import free_port
from sim_process import Answers, SimProcess

from nuvra_core.networking.sim.v2.worldpart import SimComponent
from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor
from nuvra_core.networking.tidecore import EventMessage

LOGGER = "nuvra_core.networking.sim.v2.worldrelay"


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def msg(data, correlation_id=None, unique_id=None, message_id="1-0"):
    return EventMessage(message_id=message_id, timestamp=0.0, data=data, correlation_id=correlation_id,
                        unique_id=unique_id)


@pytest.fixture(scope="module")
def sim():
    process = SimProcess(free_port())
    yield process
    process.stop()


@pytest.fixture
async def proc(sim):
    processor = EventSimProcessor(env_init={"sim_address": sim.address})
    await processor.init()
    return processor




def part_answering(sim_id="fx", **answers):
    part = SimComponent(sim_id)
    part.sim_client = Answers(**answers)
    return part


# --- construction ----------------------------------------------------------------------------

def test_defaults():
    p = EventSimProcessor()
    assert (p.input_topic, p.output_topic, p.consumer_group) == ("nuvra.sim.input", "nuvra.sim.output",
                                                                  "nuvra-sim-consumer-group")
    assert p.env_init == {} and p.is_initialized() is False and p.get_sim_count() == 0 and p.get_sim_ids() == []
    assert p.get_name() == "EventSimProcessor" and p.scale_via_cluster is False and p.sim_done_state == {}
    assert (p._current_episode_id, p._episode_step) == (None, 0)


@pytest.mark.parametrize("assigned, group", [("S", "G-S"), ("", "G"), (None, "G")])
def test_an_assigned_simulator_has_a_group_of_its_own(assigned, group):
    assert EventSimProcessor(consumer_group="G", assigned_sim_id=assigned).consumer_group == group


def test_env_init_is_shared_by_reference_unless_empty():
    given = {"sim_address": "x:1"}
    assert EventSimProcessor(given).env_init is given
    empty = {}
    assert EventSimProcessor(empty).env_init is not empty


@pytest.mark.parametrize("kwargs, name", [
    ({"env_init": []}, "env_init"), ({"redis_url": 1}, "redis_url"), ({"input_topic": None}, "input_topic"),
    ({"output_topic": b"x"}, "output_topic"), ({"consumer_group": 2}, "consumer_group"),
    ({"consumer_name": 3}, "consumer_name"), ({"processor_idle_timeout": "9"}, "processor_idle_timeout"),
    ({"assigned_sim_id": 4}, "assigned_sim_id"), ({"max_in_flight_messages": "x"}, "max_in_flight_messages"),
])
def test_wrong_argument_types_are_refused_naming_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=name):
        EventSimProcessor(**kwargs)


# --- one episode through the streams -----------------------------------------------------------

async def wait_for_length(client, stream, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while await client.xlen(stream) < count:
        assert time.monotonic() < deadline, f"{stream} holds {await client.xlen(stream)} of {count} replies"
        await asyncio.sleep(0.05)


async def settled(client, stream, group):
    return (await client.xpending(stream, group))["pending"] == 0


async def test_one_episode_from_reset_to_done_on_redis_against_the_simulator(redis_server, sim):
    tag = uuid.uuid4().hex[:8]
    inbox, outbox = f"sim-in-{tag}", f"sim-out-{tag}"
    processor = EventSimProcessor(env_init={"sim_address": sim.address}, redis_url=redis_server.url,
                                  input_topic=inbox, output_topic=outbox, assigned_sim_id="ep1")
    await processor.init()
    assert processor.get_sim_ids() == ["ep1"]
    loop_task = asyncio.ensure_future(processor.start())
    client = aioredis.from_url(redis_server.url, decode_responses=True)
    requests = [
        {"type": "make", "sim_id": "ep1", "env_id": "demo", "env_init": {"max_steps": 5}},
        {"type": "sensor_space_info", "sim_id": "ep1", "request_id": 7},
        {"type": "reset", "sim_id": "ep1", "episode_id": "E1", "request_id": "r0"},
        {"type": "step", "sim_id": "ep1", "action": 2, "request_id": "r1"},
        {"type": "step", "sim_id": "ep1", "action": 2},
        {"type": "step", "sim_id": "ep1", "action": 2, "done": True},
        {"type": "step", "sim_id": "ep1", "action": 2},
        {"type": "step", "sim_id": "other", "action": 2},  # another simulator's: no reply
        {"type": "close", "sim_id": "ep1"},
    ]
    try:
        for i, data in enumerate(requests):
            await client.xadd(inbox, {"data": json.dumps(data), "timestamp": str(time.time()),
                                      "correlation_id": f"c{i}", "unique_id": data["sim_id"]})
        await wait_for_length(client, outbox, 8)
        # The batch is acknowledged after its last reply is published.
        await eventually(lambda: settled(client, inbox, "nuvra-sim-consumer-group-ep1"))
        entries = await client.xrange(outbox)
        groups = await client.xinfo_groups(inbox)
        pending = await client.xpending(inbox, "nuvra-sim-consumer-group-ep1")
    finally:
        await processor.stop()
        await asyncio.wait_for(loop_task, 10)
        await client.aclose()
    replies = [json.loads(fields["data"]) for _, fields in entries]
    assert [r["type"] for r in replies] == ["make_response", "sensor_space_info_response"] + ["step"] * 5 + [
        "close_response"]
    assert [f["unique_id"] for _, f in entries] == ["ep1"] * 8
    assert [f["correlation_id"] for _, f in entries] == ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c8"]
    make, space, reset, step1, step2, done, locked, close = replies
    assert make["result"] == {"id": "demo", "max_episode_steps": 5} and make["episode_step"] == 0
    assert space["result"]["type"] == "Dict" and space["request_id"] == 7
    assert (reset["episode_id"], reset["episode_step"], reset["request_id"]) == ("E1", 0, "r0")
    assert reset["result"]["sim_reward"] == 0.0 and len(reset["result"]["sim_sensors"]["frame"]) == 64
    assert (step1["episode_step"], step1["request_id"], step1["episode_id"]) == (1, "r1", "E1")
    assert step1["result"]["sim_sensors"]["readings"][0] == 1.0 and step1["result"]["sim_reward"] == -9.0
    assert step2["episode_step"] == 2 and step2["result"]["info"] == {"steps": 2}
    assert (done["result"], done["episode_step"]) == (None, 2) and (locked["result"], locked["episode_step"]) == (None, 2)
    assert close["correlation_id"] == "c8"
    assert [(g["name"], g["pending"]) for g in groups] == [("nuvra-sim-consumer-group-ep1", 0)]
    assert pending["pending"] == 0


# --- dispatch ------------------------------------------------------------------------------------

async def test_before_init_nothing_is_answered_or_created(sim, caplog):
    processor = EventSimProcessor(env_init={"sim_address": sim.address})
    assert await processor.process_message(msg({"type": "reset"})) is None
    assert processor.get_sim_count() == 0
    assert lines(caplog, logging.WARNING) == ["EventSimProcessor not initialized, skipping message"]
    # The accessors describe the empty processor; the processor-wide reset waits for init.
    assert (processor.get_sim_ids(), processor.get_all_worldparts(), processor.is_compute_done()) == ([], {}, False)
    assert processor.get_worldpart_for_sim_id("x") is None and processor.get_name() == "EventSimProcessor"
    with pytest.raises(RuntimeError, match=r"EventSimProcessor is not initialized: await init\(\) before reset\(\)"):
        await processor.reset()


@pytest.mark.parametrize("data, unique_id, reply, created", [
    ({}, None, None, []),
    ({"type": None}, None, None, []),
    ({"type": "error"}, None, None, []),
    ({"type": ""}, None, {"type": "error", "error": "Unknown request type: ", "message_id": "1-0"}, []),
    ({"type": "bogus", "sim_id": "x"}, None, {"type": "error", "error": "Unknown request type: bogus",
                                             "message_id": "1-0"}, []),
    # Valid JSON that UTF-8 cannot hold: the node's own answer, not a cast failure.
    ({"type": "\ud800", "sim_id": "\udfff"}, None, {"type": "error", "error": "Unknown request type: \ufffd",
                                                  "message_id": "1-0"}, []),
    ({"type": "t" * 1_000_000}, None, {"type": "error", "error": "Unknown request type: " + "t" * 200 + "…",
                                       "message_id": "1-0"}, []),
    ({"type": "get_scenario", "sim_id": "\udfff"}, None, {"type": "get_scenario_response", "result": None,
                                                         "message_id": "1-0", "correlation_id": None}, ["\udfff"]),
    ({"type": "get_scenario", "sim_id": ""}, "U", {"type": "get_scenario_response", "result": None,
                                                  "message_id": "1-0", "correlation_id": None}, ["U"]),
    ({"type": "get_scenario"}, None, {"type": "get_scenario_response", "result": None, "message_id": "1-0",
                                      "correlation_id": None}, ["default"]),
], ids=["no-type", "null-type", "error", "empty-type", "unknown", "surrogate-type", "huge-type",
        "surrogate-sim-id", "unique-id", "default"])
async def test_dispatch(proc, data, unique_id, reply, created):
    assert await proc.process_message(msg(data, unique_id=unique_id)) == reply
    assert proc.get_sim_ids() == created


async def test_an_error_request_without_text_is_logged_as_unknown(proc, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert await proc.process_message(msg({"type": "error", "sim_id": "e"})) is None
    assert "[EventSimProcessor] Received error message: Unknown error" in lines(caplog, logging.DEBUG)


async def test_a_number_as_sim_id_gets_the_failure_reply(proc):
    reply = await proc.process_message(msg({"type": "reset", "sim_id": 5}))
    assert reply["type"] == "error" and "sim_id" in reply["error"] and list(reply) == ["type", "error", "message_id"]
    assert proc.get_sim_count() == 0


@pytest.mark.parametrize("data", [{"type": "reset", "sim_id": "B"}, {"type": "reset"}])
async def test_an_assigned_processor_ignores_other_simulators(sim, data):
    processor = EventSimProcessor(env_init={"sim_address": sim.address}, assigned_sim_id="A")
    await processor.init()
    assert await processor.process_message(msg(data)) is None
    assert processor.get_sim_ids() == ["A"]


async def test_a_component_that_cannot_start_is_a_failure_reply_and_is_tried_again(caplog):
    processor = EventSimProcessor()
    await processor.init()
    for _ in range(2):
        reply = await processor.process_message(msg({"type": "make", "sim_id": "s"}, message_id="5-1"))
        assert reply == {"type": "error", "error": "env_init must include 'sim_address' or 'sim_image'",
                         "message_id": "5-1"}
    assert processor.get_sim_count() == 0
    assert len(lines(caplog, logging.ERROR)) == 2


async def test_init_failure_of_the_assigned_simulator_propagates_and_releases_its_allocation(
        container_broker, monkeypatch):
    monkeypatch.setenv("NUVRA_COMPUTE_URL", container_broker.url)
    monkeypatch.setenv("NUVRA_JOB_ID", "j1")
    container_broker.spawn_reply = (201, {"container_id": "c9"})  # an answer without an address
    processor = EventSimProcessor(env_init={"sim_image": "sim:1"}, assigned_sim_id="c9")
    with pytest.raises(KeyError, match="address"):
        await processor.init()
    assert processor.is_initialized() and processor.get_sim_count() == 0
    assert [r[:2] for r in container_broker.requests] == [("POST", "/containers"), ("DELETE", "/containers/j1/c9")]


# --- episodes, per simulator ---------------------------------------------------------------------

async def test_episode_ids_and_step_counters_are_kept_per_simulator(proc):
    reset_1 = await proc.process_message(msg({"type": "reset", "sim_id": "s1", "episode_id": "E1"}))
    reset_2 = await proc.process_message(msg({"type": "reset", "sim_id": "s2"}, correlation_id="C2"))
    assert (reset_1["episode_id"], reset_2["episode_id"]) == ("E1", "C2")
    replies = [await proc.process_message(msg({"type": "step", "sim_id": s, "action": 1})) for s in
               ("s1", "s1", "s2", "s1")]
    assert [(r["episode_id"], r["episode_step"]) for r in replies] == [("E1", 1), ("E1", 2), ("C2", 1), ("E1", 3)]
    make = await proc.process_message(msg({"type": "make", "sim_id": "s2"}))
    assert make["episode_step"] == 1
    given = await proc.process_message(msg({"type": "step", "sim_id": "s2", "action": 1, "episode_id": "X"}))
    assert (given["episode_id"], given["episode_step"]) == ("X", 2)
    await proc.reset()
    assert proc._episode_step == 0
    after = await proc.process_message(msg({"type": "step", "sim_id": "s1", "action": 1}))
    assert (after["episode_id"], after["episode_step"]) == ("E1", 1)


async def test_closing_a_simulator_forgets_its_episodes_and_keeps_its_component(proc):
    ids = [f"gone-{k}" for k in range(12)]
    for sim_id in ids:
        await proc.process_message(msg({"type": "reset", "sim_id": sim_id}))
        await proc.process_message(msg({"type": "step", "sim_id": sim_id, "action": 1}))
        await proc.process_message(msg({"type": "step", "sim_id": sim_id, "action": 1, "done": True}))
    assert len(proc._episode_ids) == len(proc._episode_steps) == len(proc.sim_done_state) == len(ids)
    for sim_id in ids:
        assert (await proc.process_message(msg({"type": "close", "sim_id": sim_id})))["type"] == "close_response"
    assert (proc._episode_ids, proc._episode_steps, proc.sim_done_state) == ({}, {}, {})
    assert sorted(proc.get_sim_ids()) == sorted(ids)


@pytest.mark.parametrize("episode_id", [None, ""])
async def test_fallback_episode_ids_are_unique_within_a_second(proc, episode_id):
    data = {"type": "reset", "sim_id": "f", "episode_id": episode_id}
    first = (await proc.process_message(msg(data)))["episode_id"]
    second = (await proc.process_message(msg(data)))["episode_id"]
    assert first.startswith("episode_") and second.startswith("episode_") and first != second


async def test_the_done_lock(proc):
    step = {"type": "step", "sim_id": "d", "action": 1}
    async def result(data):
        return (await proc.process_message(msg(data)))["result"]

    await proc.process_message(msg({"type": "reset", "sim_id": "d"}))
    no_action = await result({"type": "step", "sim_id": "d", "done": True})
    assert no_action == {"type": "error", "error": "action is required for step request", "message_id": "1-0"}
    assert proc.sim_done_state == {}
    assert (await result(step))["sim_reward"] == -10.0
    assert await result({**step, "done": True}) is None and proc.sim_done_state == {"d": True}
    assert await result(step) is None and await result({"type": "step", "sim_id": "d"}) is None
    assert proc._episode_step == 1
    await proc.reset()
    assert proc.sim_done_state == {"d": True} and proc.is_compute_done() is False
    await proc.process_message(msg({"type": "reset", "sim_id": "d"}))
    assert proc.sim_done_state == {} and (await result(step)) is not None


# --- handlers ----------------------------------------------------------------------------------

async def test_make_passes_defaults_and_a_null_env_init_as_given(proc):
    part = part_answering(make={"spec": 1})
    reply = await proc._handle_make_request({}, msg({}, correlation_id="c"), part)
    assert reply == {"type": "make_response", "result": {"spec": 1}, "message_id": "1-0", "correlation_id": "c",
                     "episode_step": 0}
    assert part.sim_client.calls == [("make", ("default", "default", {}))]
    refused = await proc._handle_make_request({"env_init": None}, msg({}), part)
    assert refused["type"] == "error" and "env_init" in refused["error"]


async def test_reset_sets_a_scenario_and_goes_on_when_it_is_refused(proc, caplog):
    part = part_answering(reset=({"o": 1}, {}), set_scenario=ValueError("bad scenario"))
    result = await proc._handle_reset_request({"scenario": {}}, msg({}), part)
    assert result == {"sim_sensors": {"o": 1}, "sim_reward": 0.0, "sim_terminated": False, "truncated": False,
                      "info": {}}
    assert part.sim_client.calls[0] == ("set_scenario", ({},))
    assert lines(caplog, logging.WARNING) == ["[EventSimProcessor] Failed to set scenario for sim_id=fx: bad scenario"]
    await proc._handle_reset_request({"scenario": None}, msg({}), part)
    assert [c[0] for c in part.sim_client.calls] == ["set_scenario", "reset", "reset"]


async def test_a_failed_reset_keeps_the_episode_and_clears_the_lock(proc, caplog, capfd):
    part = part_answering(reset=({"o": 1}, {}))
    await proc._handle_reset_request({"episode_id": "E"}, msg({}), part)
    part.sim_client.answers["reset"] = RuntimeError("boom")
    proc.sim_done_state["fx"] = True
    reply = await proc._handle_reset_request({}, msg({}), part)
    assert reply == {"type": "error", "error": "Error in reset request: boom", "message_id": "1-0"}
    assert proc.sim_done_state == {} and (proc._current_episode_id, proc._episode_step) == ("E", 0)
    # The trace goes with the error's record (to a run's log file), never straight to the terminal.
    failed = [r for r in caplog.records if r.name.endswith(".worldrelay") and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in failed] == ["Error in reset request: boom"] and failed[0].exc_info is not None
    assert "RuntimeError: boom" in caplog.text and capfd.readouterr().err == ""


async def test_a_handler_refuses_request_data_that_is_not_a_dict(proc):
    with pytest.raises(TypeError, match="request_data"):
        await proc._handle_get_render_request([], msg({}), part_answering())


class Listed:
    def to_json(self):
        return [1]


class NoJson:
    def to_json(self):
        return None


@pytest.mark.parametrize("handler, request_data, answers, reply", [
    ("_handle_sensor_space_info_request", {}, {"sensor_space_info": gym.spaces.Discrete(3)},
     {"type": "sensor_space_info_response", "result": {"type": "Discrete", "n": 3}, "request_id": None}),
    ("_handle_action_space_info_request", {"request_id": 7}, {"action_space_info": NoJson()},
     {"type": "action_space_info_response", "result": None, "request_id": 7}),
    ("_handle_action_space_sample_request", {"request_id": 7}, {"action_space_sample": [2]},
     {"type": "action_space_sample_response", "result": [2]}),
    ("_handle_set_scenario_request", {"scenario": {}}, {}, {"type": "set_scenario_response"}),
    ("_handle_get_scenario_request", {}, {"get_scenario": {"g": 1}}, {"type": "get_scenario_response", "result": {"g": 1}}),
    ("_handle_get_render_request", {"render_mode": "x"}, {"get_render": [0]}, {"type": "get_render_response", "result": [0]}),
    ("_handle_close_request", {}, {}, {"type": "close_response"}),
], ids=lambda v: v if isinstance(v, str) else None)
async def test_query_replies(proc, handler, request_data, answers, reply):
    part = part_answering(**answers)
    got = await getattr(proc, handler)(request_data, msg({}), part)
    assert got == {**reply, "message_id": "1-0", "correlation_id": None} and list(got)[0] == "type"
    assert list(got)[-2:] == ["message_id", "correlation_id"]


@pytest.mark.parametrize("handler, request_data, answers, error, prefix", [
    ("_handle_sensor_space_info_request", {}, {"sensor_space_info": Listed()}, "Expected dict, got list",
     "Error in sensor_space_info request: "),
    ("_handle_set_scenario_request", {"scenario": None}, {}, "scenario is required for set_scenario request",
     "Error in set_scenario request: "),
    ("_handle_set_scenario_request", {}, {}, "scenario is required for set_scenario request",
     "Error in set_scenario request: "),
    ("_handle_get_render_request", {}, {"get_render": RuntimeError("no frame")}, "no frame",
     "Error in get_render request: "),
])
async def test_query_errors(proc, handler, request_data, answers, error, prefix, caplog):
    part = part_answering(**answers)
    got = await getattr(proc, handler)(request_data, msg({}, correlation_id="c"), part)
    assert got == {"type": "error", "error": error, "message_id": "1-0"}
    assert lines(caplog, logging.ERROR) == [prefix + error]
    if handler == "_handle_set_scenario_request":
        assert part.sim_client.calls == []


async def test_a_component_without_a_client_answers_the_guard_error(proc):
    got = await proc._handle_close_request({}, msg({}), SimComponent("bare"))
    assert got == {"type": "close_response", "message_id": "1-0", "correlation_id": None}
    got = await proc._handle_get_scenario_request({}, msg({}), SimComponent("bare"))
    assert got == {"type": "error", "error": "Sim client not initialized", "message_id": "1-0"}


async def test_a_closed_component_stays_cached_and_answers_close_again(proc):
    for _ in range(2):
        reply = await proc.process_message(msg({"type": "close", "sim_id": "c"}))
        assert reply["type"] == "close_response"
    assert proc.get_sim_ids() == ["c"]
    copy = proc.get_all_worldparts()
    copy.clear()
    assert proc.get_sim_count() == 1 and proc.get_worldpart_for_sim_id("c") is not None
    assert proc.get_worldpart_for_sim_id("never") is None and proc.get_sim_count() == 1
