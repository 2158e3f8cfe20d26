"""EventPerceptorProcessor: construction, sessions and their creation lock, dispatch, step
forwarding, the request handlers, the queries and stop."""

from __future__ import annotations

import asyncio
import logging
import re
import threading
import time

import pytest

from nuvra_core import spaces
from nuvra_core.networking.farcrate import RemoteContainer, broker_container_id
from nuvra_core.networking.remote_perceptor.v2.sightrelay import EventMessage, EventPerceptorProcessor
from nuvra_core.orchestration.perceptor import Perceptor

from .conftest import Counting, local

LOGGER = "nuvra_core.networking.remote_perceptor.v2.sightrelay"
FALLBACK = re.compile(r"^episode_\d+_[0-9a-f]{8}$")


def msg(data, unique_id=None, correlation_id=None, message_id="1-0"):
    return EventMessage(message_id=message_id, timestamp=0.0, data=data, correlation_id=correlation_id,
                        unique_id=unique_id)


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class Spy(EventPerceptorProcessor):
    """Keeps the perceive requests that dispatch builds for steps."""

    async def _handle_perceive_request(self, request_data, message, sightpart):
        self.requests = getattr(self, "requests", []) + [request_data]
        return await super()._handle_perceive_request(request_data, message, sightpart)


async def processor(*perceptors, cls=EventPerceptorProcessor, **kwargs):
    p = cls(sightbodys=list(perceptors), **kwargs)
    await p.init()
    return p


# --- construction ---------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, argument", [
    ({"sensors": "x"}, "sensors"), ({"sightbodys": ()}, "sightbodys"), ({"redis_url": None}, "redis_url"),
    ({"input_topic": 1}, "input_topic"), ({"output_topic": b"o"}, "output_topic"),
    ({"consumer_group": None}, "consumer_group"), ({"consumer_name": 3}, "consumer_name"),
    ({"processor_idle_timeout": 1.5}, "processor_idle_timeout"), ({"assigned_sim_id": 7}, "assigned_sim_id"),
    ({"connection_urls": []}, "connection_urls"), ({"max_in_flight_messages": "8"}, "max_in_flight_messages"),
])
def test_construction_refuses_wrong_kinds(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        EventPerceptorProcessor(**kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"max_in_flight_messages": -1}, "max_in_flight_messages must be at least 1, not -1"),
    ({"processor_idle_timeout": -1}, "processor_idle_timeout must be at least 0, not -1"),
])
def test_construction_refuses_negative_limits(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        EventPerceptorProcessor(**kwargs)


@pytest.mark.parametrize("assigned, group", [("S", "nuvra-perceptor-consumer-group-S"),
                                             ("", "nuvra-perceptor-consumer-group"),
                                             (None, "nuvra-perceptor-consumer-group")])
def test_assigned_sim_id_names_the_group(assigned, group):
    p = EventPerceptorProcessor(assigned_sim_id=assigned)
    assert (p.consumer_group, p.input_topic, p.output_topic) == (group, "nuvra.perceptor.input",
                                                                 "nuvra.perceptor.output")


async def test_fields_and_init(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    bodies, urls = [Counting()], {"a": 1}
    p = EventPerceptorProcessor(sensors=[{"name": "a"}], sightbodys=bodies, connection_urls=urls,
                                max_in_flight_messages=8)
    urls["b"] = 2
    assert p.sightbodys is bodies and p.connection_urls == {"a": 1} and p.max_in_flight_messages == 8
    assert [s.name for s in p.sensors] == ["a"]
    assert (p.get_name(), await p.is_compute_done(), p.is_initialized()) == ("EventPerceptorProcessor", False, False)
    await p.init()
    assert p.is_initialized() and p.sightparts == {}
    assert lines(caplog, logging.DEBUG)[-1] == "EventPerceptorProcessor initialized with 1 perceptors"


# --- dispatch ------------------------------------------------------------------------------


async def test_before_init_every_message_is_dropped(caplog):
    p = EventPerceptorProcessor(sightbodys=[Counting()])
    for data in ({"type": "step", "result": {"sim_sensors": {}}}, {"type": "reset"}, {},
                 {"type": "sensor_space_info_response", "result": {}}):
        assert await p.process_message(msg(data, "sim-1")) is None
    assert lines(caplog, logging.WARNING) == ["EventPerceptorProcessor not initialized, skipping message"] * 4
    assert p.sightparts == {}


@pytest.mark.parametrize("data, reply_type, error, sessions", [
    ({"obs": {"a": 1}}, "perceive_response", None, ["sim-1"]),
    ({"type": None, "obs": {}}, "error", "Unknown request type: None", []),
    ({"type": "bogus"}, "error", "Unknown request type: bogus", []),
    ({"type": "\ud800"}, "error", "Unknown request type: \ufffd", []),  # valid JSON, not valid UTF-8
    ({"type": "t" * 1_000_000}, "error", "Unknown request type: " + "t" * 200 + "…", []),
    ({"type": "action_space_info_response", "result": {}}, None, None, []),
])
async def test_dispatch_by_type(data, reply_type, error, sessions):
    p = await processor(Counting())
    reply = await p.process_message(msg(data, "sim-1"))
    assert (reply or {}).get("type") == reply_type and (reply or {}).get("error") == error
    # Unknown types are answered without creating a session's component.
    assert list(p.sightparts) == sessions


@pytest.mark.parametrize("unique_id, correlation_id, session", [
    ("A", "C", "A"), ("", "C", "C"), (None, "C", "C"), (None, None, "default"), ("", "", "default"),
])
async def test_session_keys(unique_id, correlation_id, session):
    p = await processor(Counting())
    await p.process_message(msg({"obs": {}}, unique_id, correlation_id))
    assert list(p.sightparts) == [session]


async def test_one_component_per_session():
    counting = Counting()
    p = await processor(counting)
    for uid in ("a", "b", "a"):
        await p.process_message(msg({"obs": {}}, uid))
    assert list(p.sightparts) == ["a", "b"] and counting.inits == 2
    assert p.sightparts["a"] is await p.get_or_create_sightpart("a")
    with pytest.raises(TypeError, match="'unique_id'"):
        await p.get_or_create_sightpart(1)


@pytest.mark.parametrize("episodes, resets, recorded", [
    (["E1", "E1"], 0, "E1"), (["E1", "E2"], 1, "E2"), (["E1", None], 0, "E1"), (["E1", 0, ""], 0, "E1"),
    (["E1", "E2", "E1"], 2, "E1"), ([None], 0, None),
])
async def test_new_episodes_reset_the_session(episodes, resets, recorded):
    counting = Counting()
    p = await processor(counting)
    for e in episodes:
        data = {"obs": {}} if e is None else {"obs": {}, "episode_id": e}
        assert (await p.process_message(msg(data, "s")))["type"] == "perceive_response"
    assert counting.resets == resets and p._current_episode_per_session.get("s") == recorded


async def test_a_failed_episode_reset_is_answered_and_tried_again():
    counting = Counting(fail_reset=True)
    p = await processor(counting)
    await p.process_message(msg({"obs": {}, "episode_id": "E1"}, "s"))
    # A perceptor's failed reset is only a warning of the component ...
    assert (await p.process_message(msg({"obs": {}, "episode_id": "E2"}, "s")))["type"] == "perceive_response"
    # ... the component's own failure is the request's.
    counting.name_error = RuntimeError("name lost")
    reply = await p.process_message(msg({"obs": {}, "episode_id": "E3"}, "s", message_id="2-0"))
    assert reply == {"type": "error", "error": "name lost", "message_id": "2-0"}
    assert p._current_episode_per_session["s"] == "E2"


async def test_a_component_that_fails_to_initialise_is_tried_again(caplog):
    p = await processor(local("vision", "https://p.example/v.tar.gz", "https://p.example/v.tar.gz"),
                        scale_via_cluster=True)
    for _ in range(2):
        reply = await p.process_message(msg({"obs": {}}, "s"))
        assert reply["error"] == "scale_via_cluster=True requires a remote perceptor endpoint for perceptor 'vision'"
    assert p.sightparts == {}
    assert lines(caplog, logging.ERROR)[-1] == (
        "Error processing message 1-0 (unique_id=s, correlation_id=None): "
        "scale_via_cluster=True requires a remote perceptor endpoint for perceptor 'vision'")


async def test_recursion_errors_carry_their_stack(caplog):
    class Looping(EventPerceptorProcessor):
        async def _get_or_create_sightpart(self, unique_id):
            def down(n):
                return down(n + 1)
            return down(0)

    q = Looping()
    await q.init()
    reply = await q.process_message(msg({"obs": {}}, "s"))
    assert reply["type"] == "error" and "recursion" in reply["error"]
    assert lines(caplog, logging.ERROR)[-1].startswith("RecursionError processing message 1-0: maximum recursion")


# --- step forwarding -----------------------------------------------------------------------


@pytest.mark.parametrize("result, expected", [
    ({"sim_sensors": {"a": 1}, "sim_reward": 1.5},
     {"sim_sensors": {"a": 1, "count": 1}, "sim_reward": 1.5, "sim_terminated": False, "truncated": False,
      "info": {}}),
    ({"sim_sensors": {}, "sim_reward": None, "extra": 1, "sim_terminated": True, "truncated": True, "info": {"i": 1}},
     {"sim_sensors": {"count": 1}, "sim_reward": None, "sim_terminated": True, "truncated": True, "info": {"i": 1}}),
])
async def test_steps_are_forwarded_with_the_perceptor_keys(result, expected):
    p = await processor(Counting())
    reply = await p.process_message(msg({"type": "step", "result": result, "sim_id": "sim-1", "episode_id": "e"},
                                        "sim-1", "c-1"))
    assert list(reply) == ["type", "result", "sim_id", "episode_id", "message_id", "correlation_id", "episode_step"]
    assert reply["result"] == expected
    assert (reply["sim_id"], reply["episode_id"], reply["message_id"], reply["correlation_id"]) == \
        ("sim-1", "e", "1-0", "c-1")


@pytest.mark.parametrize("steps, asked, answered", [
    ({"episode_step": 5, "step_number": 7}, 5, 5), ({"step_number": 7}, 7, 7), ({}, None, 0),
    ({"episode_step": None, "step_number": 7}, None, None),
])
async def test_step_numbers(steps, asked, answered):
    p = await processor(Counting(), cls=Spy)
    reply = await p.process_message(msg({"type": "step", "result": {"sim_sensors": {}}, **steps}))
    assert p.requests == [{"type": "perceive", "obs": {}, "episode_step": asked}]
    assert reply["episode_step"] == answered and reply["sim_id"] is None and reply["correlation_id"] is None


@pytest.mark.parametrize("data", [{"type": "step"}, {"type": "step", "result": {"sim_reward": 1}},
                                  {"type": "step", "result": {"sim_sensors": None}}])
async def test_steps_without_sensors_are_not_forwarded(data, caplog):
    p = await processor(Counting())
    assert await p.process_message(msg(data, "s")) is None
    assert lines(caplog, logging.WARNING) == ["Step message missing sim_sensors, skipping perceptor processing"]


async def test_a_step_whose_perceiving_fails_carries_the_error_record(capsys, caplog):
    # Sound behaviour: the step travels on as the failure it is, not as an empty success.
    p = await processor(Counting(name="a"))
    reply = await p.process_message(msg({"type": "step", "result": {"sim_sensors": {"a": 0}}, "sim_id": "s"}, "s"))
    assert reply["type"] == "step" and reply["sim_id"] == "s"
    assert reply["result"] == {"type": "error", "message_id": "1-0",
                               "error": "Perceptor a has a key a that already exists in the observation dictionary!"}
    # The trace goes with the error's record, to the log's handlers, never straight to the terminal.
    assert [r.exc_info is not None for r in caplog.records if r.levelno == logging.ERROR] == [True]
    assert capsys.readouterr() == ("", "")


async def test_a_step_whose_result_is_no_dict_is_an_error():
    p = await processor(Counting())
    reply = await p.process_message(msg({"type": "step", "result": None}, "s"))
    assert reply == {"type": "error", "error": "step result must be a dict, not NoneType", "message_id": "1-0"}


# --- the perceive and reset handlers -------------------------------------------------------


@pytest.mark.parametrize("data", [{"type": "perceive"}, {"type": "perceive", "obs": None}])
async def test_perceive_requires_obs(data, capsys, caplog):
    p = await processor(Counting())
    reply = await p.process_message(msg(data, "s", "c"))
    assert reply == {"type": "error", "error": "obs is required for perceive request", "message_id": "1-0"}
    assert capsys.readouterr() == ("", "")
    assert lines(caplog, logging.ERROR) == [
        "Error in perceive request message_id=1-0 correlation_id=c: obs is required for perceive request"]
    assert "ValueError: obs is required" in caplog.text  # the trace, attached to the record


@pytest.mark.parametrize("steps, echoed", [
    ({"episode_step": 3, "step_number": 9}, 3), ({"step_number": 9}, 9), ({}, None), ({"episode_step": None}, None),
])
async def test_perceive_replies(steps, echoed):
    p = await processor(Counting())
    reply = await p.process_message(msg({"type": "perceive", "obs": {}, **steps}, "s", "c"))
    assert reply == {"type": "perceive_response", "result": {"count": 1}, "message_id": "1-0", "correlation_id": "c",
                     "episode_step": echoed}


async def test_perceive_log_without_a_dict_result(caplog):
    class Listing:
        async def perceive(self, obs):
            return [1, 2]

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = await processor()
    reply = await p._handle_perceive_request({"obs": {"a": 1}}, msg({}), Listing())
    assert reply["result"] == [1, 2]
    assert "[PerceptorProcessor] perceive output keys: ['<list[2]>'] (perceptor-added: ?)" in \
        lines(caplog, logging.DEBUG)
    with pytest.raises(TypeError, match="'request_data'"):
        await p._handle_perceive_request([], msg({}), Listing())


@pytest.mark.parametrize("unique_id, correlation_id, key", [
    ("U", "C", "U"), ("U", None, "U"), (None, "C", "C"), (None, None, "default"),
])
async def test_resets_are_recorded_under_the_session_key(unique_id, correlation_id, key):
    counting = Counting()
    p = await processor(counting)
    reply = await p.process_message(msg({"type": "reset", "sim_id": "s", "episode_id": "E9"}, unique_id,
                                        correlation_id))
    assert reply == {"type": "reset", "sim_id": "s", "episode_id": "E9", "message_id": "1-0",
                     "correlation_id": correlation_id}
    assert p._current_episode_per_session == {key: "E9"} and counting.resets == 1


async def test_a_reset_for_a_new_episode_resets_twice_and_then_steps_stay():
    counting = Counting()
    p = await processor(counting)
    await p.process_message(msg({"obs": {}, "episode_id": "E1"}, "U", "C"))
    await p.process_message(msg({"type": "reset", "episode_id": "E2"}, "U", "C"))
    assert counting.resets == 2
    await p.process_message(msg({"obs": {}, "episode_id": "E2"}, "U", "C"))
    assert counting.resets == 2


@pytest.mark.parametrize("episode", [None, "", 0])
async def test_fallback_episode_ids_are_unique(episode):
    p = await processor(Counting())
    data = {"type": "reset"} if episode is None else {"type": "reset", "episode_id": episode}
    first = (await p.process_message(msg(data, "s")))["episode_id"]
    second = (await p.process_message(msg(data, "s")))["episode_id"]
    assert FALLBACK.match(first) and FALLBACK.match(second) and first != second


async def test_a_failed_reset_request_records_nothing(caplog):
    counting = Counting(fail_reset=True)
    p = await processor(counting)
    part = await p.get_or_create_sightpart("s")
    counting.name_error = RuntimeError("name lost")
    reply = await p._handle_reset_request({"type": "reset", "episode_id": "E"}, msg({}, "s", "c"), part)
    assert reply == {"type": "error", "error": "name lost", "message_id": "1-0"}
    assert p._current_episode_per_session == {}
    assert lines(caplog, logging.ERROR) == ["Error in reset request message_id=1-0 correlation_id=c: name lost"]


# --- sensor-space answers -------------------------------------------------------------------

SPACE = spaces.Dict({"a": spaces.Box(0.0, 1.0, (1,))}).to_json()


@pytest.mark.parametrize("unique_id, sim_id, correlation_id, session", [
    ("U", "S", "C", "U"), (None, "S", "C", "S"), (None, None, "C", "C"), (None, None, None, "default"),
])
async def test_sensor_space_answers_are_enriched(unique_id, sim_id, correlation_id, session):
    p = await processor(Counting(output={"p": 1.0}), sensors=[{"name": "a"}])
    data = {"type": "sensor_space_info_response", "result": SPACE, "sim_id": sim_id, "request_id": "r"}
    reply = await p.process_message(msg(data, unique_id, correlation_id))
    assert list(reply) == ["type", "result", "sim_id", "request_id", "message_id", "correlation_id"]
    assert reply["result"]["order"] == ["a", "p"] and reply["result"]["type"] == "Dict"
    assert (reply["sim_id"], reply["request_id"], reply["correlation_id"]) == (sim_id, "r", correlation_id)
    assert list(p.sightparts) == [session] and p._current_episode_per_session == {}


async def test_sensor_space_answers_create_one_component_and_fail_silently(caplog):
    counting = Counting(output={"p": 1.0})
    p = await processor(counting, sensors=[{"name": "a"}])
    for _ in range(2):
        await p.process_message(msg({"type": "sensor_space_info_response", "result": SPACE}, "s"))
    assert counting.inits == 1
    for result in ({}, None):
        data = {"type": "sensor_space_info_response"} if result == {} else \
            {"type": "sensor_space_info_response", "result": None}
        assert await p.process_message(msg(data, "t")) is None
    assert "t" not in p.sightparts
    broken = {"type": "sensor_space_info_response", "result": {"type": "NoSuchSpace"}}
    assert await p.process_message(msg(broken, "s")) is None
    assert len(lines(caplog, logging.ERROR)) == 1 and lines(caplog, logging.ERROR)[0].startswith(
        "[EventPerceptorProcessor] Failed to augment sensor_space_info_response with perceptor output space: ")


# --- queries and stop ----------------------------------------------------------------------


async def test_a_perceptor_count_past_64_bits_is_an_overflow_error():
    class Crowded:
        def get_perceptor_count(self):
            return 2**62

    p = await processor()
    p.sightparts = {"a": Crowded(), "b": Crowded()}
    with pytest.raises(OverflowError, match=r"perceptor count passes 2\*\*63 - 1"):
        p.get_perceptor_count()


async def test_queries_over_sessions():
    p = await processor(Counting("A"), Counting("B"))
    assert (p.get_perceptor_count(), p.get_perceptor_names(), p.get_perceptor_isolation_info()) == (0, [], {})
    await p.reset()
    await p.stop_processor()
    for uid in ("s1", "s2"):
        await p.process_message(msg({"obs": {}}, uid))
    assert p.get_perceptor_count() == 4 and p.get_perceptor_names() == ["A", "B", "A", "B"]
    assert sorted(p.get_unique_perceptor_names()) == ["A", "B"]
    assert p.get_perceptor_isolation_info() == {
        "s1": {"perceptor_count": 2, "perceptor_names": ["A", "B"]},
        "s2": {"perceptor_count": 2, "perceptor_names": ["A", "B"]}}
    copy = p.get_all_sightparts()
    copy["x"] = None
    assert list(p.sightparts) == ["s1", "s2"] and p.get_sightpart_for_unique_id("zz") is None
    with pytest.raises(TypeError, match="'unique_id'"):
        p.get_sightpart_for_unique_id(None)
    await p.reset()
    assert p.sightparts["s1"].perceptors[0].resets == 2  # both sessions share the ready objects


async def test_stop_releases_broker_containers_and_keeps_the_components(broker):
    url = "https://plugins.example/vision.tar.gz"
    p = await processor(Perceptor(perceptor_name="vision", impl_cls=url,
                                  config=local("x", url, url).config))
    await p.process_message(msg({"obs": {}}, "s"))
    cid = broker_container_id("p", "vision")
    assert cid in RemoteContainer._spawned
    await p.stop_processor()
    assert [m for m, *_ in broker.requests] == ["POST", "DELETE"] and RemoteContainer._spawned == {}
    assert list(p.sightparts) == ["s"]


# --- the creation lock ----------------------------------------------------------------------


def test_creation_from_two_threads_and_many_coroutines_makes_one_component_per_key():
    counting = Counting(init_delay=0.1)
    p = EventPerceptorProcessor(sightbodys=[counting])
    asyncio.run(p.init())
    ticks, parts = [], []

    def run():
        async def main():
            async def ticker():
                while True:
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.01)

            task = asyncio.create_task(ticker())
            got = await asyncio.gather(*[p.get_or_create_sightpart(k) for k in ("k", "k", "j", "k")])
            task.cancel()
            parts.extend(got)

        asyncio.run(main())

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert counting.inits == 2 and sorted(p.sightparts) == ["j", "k"]
    assert len({id(x) for x in parts}) == 2 and len(parts) == 8
    assert len(ticks) > 20, "the loops kept running while a creator awaited init"
    assert not p._sightpart_lock.locked()
