"""PerceptorComponent: construction, the three roads of a remote perceptor, perceive and its merge,
reset, the queries and the container clean-up."""

from __future__ import annotations

import asyncio
import gc
import logging
import time

from loop_ticks import LoopTicks
import pytest

from nuvra_core.networking.farcrate import RemoteContainer, broker_container_id
from nuvra_core.networking.remote_perceptor.v2 import sightpart
from nuvra_core.networking.remote_perceptor.v2.sightpart import PerceptorComponent, RemotePerceptorWrapper
from nuvra_core.orchestration.perceptor import Perceptor, PerceptorSchema
from nuvra_core.orchestration.sensors.sensor import SensorSchema

from .conftest import Fails, Records, adding, local, ready, returning

LOGGER = "nuvra_core.networking.remote_perceptor.v2.sightpart"
URL = "https://plugins.example/vision.tar.gz"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


async def initialised(*perceptors, **kwargs) -> PerceptorComponent:
    c = PerceptorComponent(perceptors=list(perceptors), **kwargs)
    await c.init()
    return c


# --- construction ---------------------------------------------------------------------------


def test_definitions_come_first_and_ready_perceptors_stay_the_same_object():
    ready_one = local("ready", adding({"r": 1}))
    schema = PerceptorSchema.from_perceptor(local("schema", adding({"s": 1})))
    c = PerceptorComponent(perceptors=[ready_one], sightbodys=[schema])
    assert [p.get_name() for p in c.perceptors] == ["schema", "ready"]
    assert c.perceptors[1] is ready_one and isinstance(c.perceptors[0], Perceptor)
    assert (c.sensors, c.unique_id, c.scale_via_cluster, c.is_initialized()) == ([], "default", False, False)


def test_connection_urls_are_copied():
    urls = {"remote_perceptor_by_name": {"a": "h:1"}}
    c = PerceptorComponent(connection_urls=urls, scale_via_cluster=1)
    urls["other"] = 1
    assert c.connection_urls == {"remote_perceptor_by_name": {"a": "h:1"}} and c.scale_via_cluster is True


@pytest.mark.parametrize("kwargs, argument", [
    ({"perceptors": ()}, "perceptors"),
    ({"sightbodys": "p"}, "sightbodys"),
    ({"sensors": {}}, "sensors"),
    ({"unique_id": None}, "unique_id"),
    ({"connection_urls": []}, "connection_urls"),
])
def test_construction_refuses_wrong_types(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        PerceptorComponent(**kwargs)


def test_operations_wait_for_init_but_the_clean_up_does_not():
    c = PerceptorComponent()
    with pytest.raises(RuntimeError, match="not initialized"):
        c.get_perceptor_count()
    asyncio.run(c.cleanup_farcrates())


# --- helpers -------------------------------------------------------------------------------


class Keyed:
    def keys(self):
        return iter(["k"])


@pytest.mark.parametrize("value, keys", [
    (None, []), ({"a": 1, "b": 2}, ["a", "b"]), ([1, 2, 3], ["<list[3]>"]), (7, ["<int>"]), (Keyed(), ["k"]),
])
def test_safe_keys(value, keys):
    assert sightpart._safe_keys(value) == keys


@pytest.mark.parametrize("compute, job, available", [
    ("http://b", "j", True), ("http://b", "", False), ("", "j", False), (None, "j", False), ("http://b", None, False),
])
def test_broker_available(monkeypatch, compute, job, available):
    for name, value in (("NUVRA_COMPUTE_URL", compute), ("NUVRA_JOB_ID", job)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert sightpart._broker_available() is available


@pytest.mark.parametrize("sim_id, salted", [(None, "vision"), ("", "vision"), ("sim-7", "sim-7:vision")])
def test_salted_component_name(monkeypatch, sim_id, salted):
    monkeypatch.delenv("NUVRA_SIM_ID", raising=False)
    if sim_id is not None:
        monkeypatch.setenv("NUVRA_SIM_ID", sim_id)
    assert sightpart._salted_component_name("vision") == salted


# --- the roads -----------------------------------------------------------------------------


async def test_local_perceptor_from_a_plugin_folder(plugin_folder, no_broker):
    c = await initialised(local("dbl", str(plugin_folder)))
    assert c.is_initialized() and c.perceptors[0].get_impl_cls().__name__ == "Doubler"
    assert await c.perceive({"a": [1, 2]}) == {"a": [1, 2], "doubled": [2, 4]}


async def test_in_process_road_downloads_the_archive(plugin_url, no_broker):
    url, requests = plugin_url
    remote = local("dbl", url, remote_address=url)
    c = await initialised(local("before", adding({"b": 1})), remote)
    assert c.perceptors[1] is remote and remote.get_impl_cls().__name__ == "Doubler"
    assert requests  # fetched from the loopback server
    assert await c.perceive({"a": [3]}) == {"a": [3], "b": 1, "doubled": [6]}


async def test_plugin_tokens_never_reach_the_log(plugin_url, no_broker, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    url = plugin_url[0] + "?token=s3cret"
    await initialised(local("dbl", url, remote_address=url))
    shown = lines(caplog)
    assert any("in-process from" in line for line in shown) and not any("s3cret" in line for line in shown)


async def test_cluster_road_reaches_the_real_server(sum_server, monkeypatch, container_broker):
    monkeypatch.setenv("NUVRA_COMPUTE_URL", container_broker.url)  # the cluster wins over the broker
    monkeypatch.setenv("NUVRA_JOB_ID", "job-7")
    urls = {"remote_perceptor_by_name": {"vision": sum_server.address}}
    c = await initialised(local("keep", adding({"k": 1})), local("vision", URL, URL),
                          connection_urls=urls, scale_via_cluster=True)
    wrapper = c.perceptors[1]
    assert isinstance(wrapper, RemotePerceptorWrapper) and wrapper.get_name() == "vision"
    # One client, made with the plug-in address; the broker was never asked.
    assert sum_server.impl.calls == [("make", URL)] and container_broker.requests == []
    assert await c.perceive({"x": 1.5, "y": 2}) == {"x": 1.5, "y": 2, "k": 1, "total": 3.5, "spec": "None",
                                                    "url": URL}
    await c.reset()
    assert sum_server.impl.calls[-1] == ("reset",)


@pytest.mark.parametrize("urls", [
    {}, {"remote_perceptor_by_name": ["vision"]}, {"remote_perceptor_by_name": {"other": "h:1"}},
    {"remote_perceptor_by_name": {"vision": ""}}, {"remote_perceptor_by_name": {"vision": 5}},
])
async def test_cluster_road_requires_an_endpoint(urls, caplog):
    c = PerceptorComponent(perceptors=[local("vision", URL, URL)], connection_urls=urls, scale_via_cluster=True)
    message = "scale_via_cluster=True requires a remote perceptor endpoint for perceptor 'vision'"
    with pytest.raises(ValueError, match=f"^{message}$"):
        await c.init()
    assert not c.is_initialized() and isinstance(c.perceptors[0], Perceptor)
    assert lines(caplog, logging.ERROR)[-1].startswith(f"Failed to initialize remote perceptor 'vision': {message}")


async def test_broker_road_spawns_a_salted_container(broker, monkeypatch):
    monkeypatch.setenv("NUVRA_SIM_ID", "sim-7")
    c = await initialised(local("vision", URL, URL))
    cid = broker_container_id("p", "sim-7:vision")
    assert isinstance(c.perceptors[0], RemotePerceptorWrapper)
    assert [r["container_id"] for r in broker.spawned] == [cid] and cid in RemoteContainer._spawned
    assert broker.server.impl.calls == [("make", URL)]  # the client connected with the plug-in address
    assert (await c.perceive({"v": 2.0}))["total"] == 2.0
    await c.cleanup_farcrates()
    assert ("DELETE", f"/containers/job-7/{cid}") in [(m, p) for m, p, _, _ in broker.requests]
    assert cid not in RemoteContainer._spawned and c._broker_container_ids == []


async def test_a_failed_init_releases_the_containers_it_spawned(broker):
    second = local("broken", "https://plugins.example/broken.tar.gz", "https://plugins.example/broken.tar.gz")
    broker.on_spawn = lambda record: (_ for _ in ()).throw(RuntimeError("no room")) \
        if record["container_id"].startswith("p-broken") else None
    c = PerceptorComponent(perceptors=[local("vision", URL, URL), second])
    with pytest.raises(Exception, match="no room"):
        await c.init()
    first = broker_container_id("p", "vision")
    released = [p for m, p, _, _ in broker.requests if m == "DELETE"]
    assert released == [f"/containers/job-7/{first}"] and RemoteContainer._spawned == {}
    assert [p.get_name() for p in c.perceptors] == ["vision", "broken"] and not c.is_initialized()


# --- the wrapper ---------------------------------------------------------------------------


class Client:
    def __init__(self, answer):
        self.answer = answer

    async def perceive(self, obs_spec, obs):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    async def reset(self):
        raise ConnectionError("gone")


async def test_wrapper_passes_dicts_and_none_and_refuses_the_rest(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert await RemotePerceptorWrapper(Client({"k": 1}), "w").perceive(None, {"a": 1}) == {"k": 1}
    assert await RemotePerceptorWrapper(Client(None), "w").perceive(None, {}) is None
    assert "[RemotePerceptorWrapper] remote perceptor w returned: type=NoneType, keys=?" in lines(caplog)
    with pytest.raises(TypeError, match="'obs' must be dict"):
        await RemotePerceptorWrapper(Client({}), "w").perceive(None, [1])
    with pytest.raises(TypeError, match="returned list"):
        await RemotePerceptorWrapper(Client([1]), "w").perceive(None, {})
    assert lines(caplog, logging.ERROR)[-1].startswith("Error calling remote perceptor 'w': remote perceptor 'w'")
    with pytest.raises(ConnectionError):
        await RemotePerceptorWrapper(Client({}), "w").reset()
    assert lines(caplog, logging.ERROR)[-1] == "Error resetting remote perceptor 'w': gone"
    with pytest.raises(TypeError, match="'name'"):
        RemotePerceptorWrapper(Client({}), 1)


# --- perceive ------------------------------------------------------------------------------


async def test_without_perceptors_or_sensors_the_result_is_a_copy():
    c = await initialised()
    obs = {"a": 1}
    result = await c.perceive(obs)
    result["b"] = 2
    assert obs == {"a": 1}
    assert await c.perceive([1.0, 2.0]) == {}


async def test_sensors_and_obs_spec_reach_the_mapping_and_every_perceptor():
    from nuvra_core import spaces

    Records.seen = []
    c = await initialised(await ready("rec", Records), sensors=[SensorSchema.from_json({"name": "a"})])
    spec = spaces.Dict({"a": spaces.Box(0, 1, (1,))})
    result = await c.perceive({"a": [0.5], "ignored": 1}, spec)
    assert list(result) == ["a"] and Records.seen[0][0] is spec and list(Records.seen[0][1]) == ["a"]
    await c.perceive({"a": [0.5]})
    assert Records.seen[1][0] is None


async def test_outputs_merge_in_list_order_whatever_finishes_first():
    c = await initialised(await ready("A", adding({"x": 1}, delay=0.05)), await ready("B", adding({"y": 2})))
    assert list(await c.perceive({"s": 0})) == ["s", "x", "y"]


@pytest.mark.parametrize("outputs, culprit, key", [
    ([{"s": 1}], "A", "s"),
    ([{"x": 1}, {"x": 2}], "B", "x"),
])
async def test_a_key_that_exists_fails_perceive(outputs, culprit, key):
    c = await initialised(*[await ready(n, adding(o)) for n, o in zip("AB", outputs)])
    with pytest.raises(Exception) as caught:
        await c.perceive({"s": 0})
    assert str(caught.value) == f"Perceptor {culprit} has a key {key} that already exists in the observation dictionary!"


async def test_failing_none_and_non_dict_perceptors_are_skipped(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = await initialised(await ready("bad", Fails), await ready("none", returning(None)),
                          await ready("list", returning([1])), await ready("good", adding({"g": 1})),
                          local("url", "http://plugins.example/never-resolved.tar.gz"))
    assert await c.perceive({"s": 0}) == {"s": 0, "g": 1}
    warnings = lines(caplog, logging.WARNING)
    assert warnings == ["[PerceptorComponent] skipping perceptor bad due to error",
                        "[PerceptorComponent] perceptor none returned None, skipping",
                        "[PerceptorComponent] perceptor list returned non-dict (type=list), skipping"]
    errors = lines(caplog, logging.ERROR)
    assert errors[0] == "[PerceptorComponent] Error processing perceptor bad: perceptor broke"
    assert errors[1].startswith("[PerceptorComponent] gather raised: Perceptor 'url' has impl_cls as URL")
    assert not any("s=0" in line or "g=1" in line for line in lines(caplog)), "values never reach the log"


# --- reset, queries, spawn -----------------------------------------------------------------


async def test_reset_goes_on_past_a_failing_perceptor(caplog):
    class Broken:
        async def init(self):
            pass

        def is_remote(self):
            return False

        async def reset(self):
            raise RuntimeError("stuck")

        def get_name(self):
            return "broken"

    first, third = await ready("a", adding({})), await ready("c", adding({}))
    before = (first.impl_cls_instance, third.impl_cls_instance)
    c = await initialised(first, Broken(), third)
    c.perceptors[0].get_impl_cls_instance()
    c.perceptors[2].get_impl_cls_instance()
    held = (first.impl_cls_instance, third.impl_cls_instance)
    await c.reset()
    assert first.impl_cls_instance is not held[0] and third.impl_cls_instance is not held[1] and before
    assert lines(caplog, logging.WARNING) == ["Error resetting perceptor broken: stuck"]


async def test_queries():
    a, b = await ready("a", adding({})), await ready("b", adding({}))
    c = await initialised(a, b, await ready("a", adding({})))
    assert (c.get_impl(), c.get_impl("b"), c.get_impl("c")) == (a, b, None)
    assert c.get_perceptor_names() == ["a", "b", "a"] and c.get_perceptor_count() == 3
    c.get_perceptors().clear()
    assert c.get_perceptor_count() == 3
    empty = await initialised()
    assert (empty.get_impl(), empty.get_impl("a")) == (None, None)
    with pytest.raises(TypeError, match="'perceptor_name'"):
        c.get_impl(1)


async def test_spawn_perceptor_appends_an_unresolved_perceptor():
    c = await initialised()
    p = c.spawn_perceptor("p", adding({"z": 1}))
    assert c.get_perceptor_count() == 1 and c.get_perceptors()[-1] is p
    assert (p.config.remote_address, p.config.sensor_space, p.config.action_space) == (None, None, None)
    assert c.spawn_perceptor("q", URL, options={"remote_address": URL}).config.remote_address == URL
    with pytest.raises(Exception, match="validation error"):
        c.spawn_perceptor("r", URL, options={"remote_address": 5})
    assert c.get_perceptor_count() == 2
    with pytest.raises(TypeError, match="'options'"):
        c.spawn_perceptor("r", URL, options=[])


# --- container clean-up --------------------------------------------------------------------


async def test_cleanup_runs_stop_then_rm_and_keeps_what_failed(fake_docker, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = await initialised()
    await c.cleanup_farcrates()
    assert fake_docker.calls() == []
    fake_docker.fail("stop missing")
    c._farcrates = {"a": {"container_name": "ok-1"}, "b": {"container_name": "missing"},
                    "c": {"container_name": "-rf"}}
    await c.cleanup_farcrates()
    assert fake_docker.calls() == [["stop", "ok-1"], ["rm", "ok-1"], ["stop", "missing"]]
    assert c._farcrates == {"b": {"container_name": "missing"}, "c": {"container_name": "-rf"}}
    warnings = lines(caplog, logging.WARNING)
    assert warnings[0].startswith("Failed to clean up container 'missing': Command '('docker', 'stop', 'missing')' "
                                  "returned non-zero exit status 1")
    assert warnings[1] == "Failed to clean up container '-rf': not a Docker container name"
    assert "Cleaned up remote perceptor container 'ok-1'" in lines(caplog)


async def test_cleanup_does_not_block_the_loop(fake_docker):
    c = await initialised()
    c._farcrates = {str(i): {"container_name": f"c-{i}"} for i in range(4)}
    async with LoopTicks(0.005) as ticks:
        await c.cleanup_farcrates()
    assert ticks.count > 4 and c._farcrates == {}


def test_finaliser_stops_and_removes_without_raising(fake_docker):
    c = PerceptorComponent()
    c._farcrates = {"a": {"container_name": "gone"}, "b": {}, "c": {"container_name": "x-2"}}
    fake_docker.fail("stop gone")
    del c
    gc.collect()
    assert fake_docker.calls() == [["stop", "gone"], ["rm", "gone"], ["stop", "x-2"], ["rm", "x-2"]]
    empty = PerceptorComponent()
    empty._farcrates = {}
    del empty
    gc.collect()
    assert len(fake_docker.calls()) == 4


def test_a_hanging_docker_holds_the_finaliser_only_briefly(fake_docker):
    c = PerceptorComponent()
    c._farcrates = {str(i): {"container_name": f"slow-{i}"} for i in range(3)}
    fake_docker.fail("stop slow-0", -1)
    start = time.monotonic()
    del c
    gc.collect()
    assert time.monotonic() - start < 8 and fake_docker.calls() == [["stop", "slow-0"]]
