"""Training-environment endpoint discovery: the parser, and reads from a stand-in Kubernetes API
(tests/helpers/kube_api.py) through the real client, in-cluster over HTTPS or by kube-config."""

from __future__ import annotations

import asyncio
import logging
import subprocess
import sys
import time

import kubernetes
import pytest
from kube_api import IN_CLUSTER_TOKEN, add_training_environment, not_in_cluster, training_environment_path

from nuvra_core.networking import drillscout
from nuvra_core.networking.drillscout import (
    TrainingEnvironmentEndpointDiscovery,
    discover_training_environment_connection_urls,
    extract_connection_urls,
)

LOGGER = "nuvra_core.networking.drillscout"
KEYS = ["sim", "remote_perceptor", "remote_teacher", "remote_controller"]


def urls(sim=None, perceptor=None, teacher=None, controller=None):
    return dict(zip(KEYS, (sim, perceptor, teacher, controller)))


NAMED = {"sim": "sim-env-simulator.ns.svc.cluster.local", "remote_perceptor": "sim-env-perceptor.ns.svc.cluster.local",
         "remote_teacher": "sim-env-agent.ns.svc.cluster.local",
         "remote_controller": "sim-env-controller.ns.svc.cluster.local"}


def named(status=None, **kw):
    return {"metadata": {"name": "sim-env"}, "status": status or {}, "spec": {}, **kw}


@pytest.mark.parametrize("resource, expected", [
    (named(), NAMED),
    (named({"simulator": "10.0.0.5:50051"}), {**NAMED, "sim": "10.0.0.5:50051"}),
    (named({"simulator": None, "sim": "s:1", "agent": "a:1", "teacher": "t:1"}),
     {**NAMED, "sim": "s:1", "remote_teacher": "a:1"}),
    (named({"perceptor": {"service": "percy"}}), {**NAMED, "remote_perceptor": "percy.ns.svc.cluster.local"}),
    (named({"perceptor": {"service": "percy.other"}}), {**NAMED, "remote_perceptor": "percy.other.ns.svc.cluster.local"}),
    (named({"controller": {"service": "c", "serviceDns": "c.x.svc"}}), {**NAMED, "remote_controller": "c.x.svc"}),
    (named({"controller": [{}, {"url": "http://c:8"}, {"url": "later"}]}), {**NAMED, "remote_controller": "http://c:8"}),
    (named({"controller": []}), NAMED),
    (named({"agent": {"info": {"host": "deep"}}}), {**NAMED, "remote_teacher": "deep"}),
    (named({"agent": {"note": "plain text", "info": {"host": "deep"}}}), {**NAMED, "remote_teacher": "plain text"}),
    (named({"agent": {"host": "h", "address": {"url": "x"}}}), {**NAMED, "remote_teacher": "h"}),
    ({"spec": {"simulator": {"template": {"metadata": {"labels": {"ip": "10.1.1.1"}}}},
               "agent": {"template": {"metadata": {"dns": "agent.dns"}}}}},
     urls(sim="10.1.1.1", teacher="agent.dns")),
    ({"status": None, "spec": {}}, urls()),
])
def test_extract_connection_urls(resource, expected):
    got = extract_connection_urls(resource, "ns")
    assert got == expected and list(got) == KEYS


@pytest.mark.parametrize("resource", [
    named({"agent": {"address": {"url": "http://a"}}}),
    named({"agent": {"ip": 10}}),
    {"status": ["not", "a", "map"]},
    {"metadata": None},
    {"spec": {"simulator": {"template": "text"}}},
])
def test_shapes_the_parser_cannot_handle_fail(resource):
    with pytest.raises(TypeError):
        extract_connection_urls(resource, "ns")


def test_argument_checks():
    with pytest.raises(TypeError, match="resource"):
        extract_connection_urls([], "ns")
    with pytest.raises(TypeError, match="namespace"):
        extract_connection_urls({}, None)
    with pytest.raises(TypeError, match="environment_name"):
        TrainingEnvironmentEndpointDiscovery(1)
    with pytest.raises(TypeError, match="namespace"):
        TrainingEnvironmentEndpointDiscovery("e", 5)
    with pytest.raises(TypeError):
        asyncio.run(discover_training_environment_connection_urls("e"))
    with pytest.raises(TypeError):
        asyncio.run(discover_training_environment_connection_urls())
    with pytest.raises(TypeError, match="timeout_s"):
        asyncio.run(TrainingEnvironmentEndpointDiscovery("e").discover_connection_urls("60"))


@pytest.mark.parametrize("given, env, expected", [("mine", "theirs", "mine"), (None, None, "default"),
                                                  (None, "", ""), (None, "theirs", "theirs")])
def test_namespace_comes_from_argument_environment_or_default(monkeypatch, given, env, expected):
    if env is None:
        monkeypatch.delenv("NAMESPACE", raising=False)
    else:
        monkeypatch.setenv("NAMESPACE", env)
    d = TrainingEnvironmentEndpointDiscovery("e", given)
    assert d.namespace == expected and d._custom_api is None


def test_the_client_library_is_imported_at_the_first_read_only():
    code = "import sys, nuvra_core.networking.drillscout as d; print('kubernetes' in sys.modules, d.GROUP)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out[0] == "False" and "." in out[1]


async def test_in_cluster_read_over_https_without_touching_the_library_default(kube_in_cluster):
    group = drillscout.GROUP
    add_training_environment(kube_in_cluster, group, "ns", "sim-env", named({"simulator": "1.2.3.4:5"}))
    before = kubernetes.client.Configuration.get_default_copy().host
    d = TrainingEnvironmentEndpointDiscovery("sim-env", "ns")
    assert await d.discover_connection_urls(timeout_s=5, poll_s=0.1) == {**NAMED, "sim": "1.2.3.4:5"}
    api = d._custom_api
    assert await d.discover_connection_urls(5, 0.1) == {**NAMED, "sim": "1.2.3.4:5"} and d._custom_api is api
    method, path, headers, _ = kube_in_cluster.requests[0]
    assert (method, path) == ("GET", training_environment_path(group, "ns", "sim-env"))
    assert {k.lower(): v for k, v in headers.items()}["authorization"].lower() == f"bearer {IN_CLUSTER_TOKEN}"
    assert kubernetes.client.Configuration.get_default_copy().host == before


async def test_falls_back_to_the_kube_config_and_polls_until_the_time_out(kube_api, monkeypatch, caplog):
    not_in_cluster(monkeypatch)
    add_training_environment(kube_api, drillscout.GROUP, "ns", "empty", {"status": {}, "spec": {}})
    # A window wide enough for several polls where each read is slow (a sanitized build, a
    # loaded machine): 0.5 s held two of them under AddressSanitizer.
    started = time.monotonic()
    result = await discover_training_environment_connection_urls(environment_name="empty", namespace="ns",
                                                                 timeout_s=2.0, poll_s=0.1)
    took = time.monotonic() - started
    assert result == urls()
    assert len(kube_api.requests) >= 3
    assert 2.0 <= took < 15, took  # polled until the time-out; a read under way may end past it
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == LOGGER]
    assert warnings == ["[TrainingEnvironmentEndpointDiscovery] endpoint discovery timed out for ns/empty"]


async def test_no_read_without_time_and_a_missing_resource_fails_at_once(kube_api, monkeypatch, caplog):
    not_in_cluster(monkeypatch)
    d = TrainingEnvironmentEndpointDiscovery("absent", "ns")
    assert await d.discover_connection_urls(timeout_s=0) == {}
    assert kube_api.requests == [] and "timed out for ns/absent" in caplog.text
    with pytest.raises(kubernetes.client.ApiException) as raised:
        await d.discover_connection_urls(timeout_s=30, poll_s=0.1)
    assert raised.value.status == 404 and len(kube_api.requests) == 1


async def test_a_slow_read_leaves_the_event_loop_free(kube_api, monkeypatch):
    not_in_cluster(monkeypatch)
    path = training_environment_path(drillscout.GROUP, "ns", "slow")
    kube_api.add("GET", path, 200, named(), stall=0.6)
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.05)
            ticks += 1

    ticker = asyncio.create_task(tick())
    try:
        result = await TrainingEnvironmentEndpointDiscovery("slow", "ns").discover_connection_urls(5, 0.1)
    finally:
        ticker.cancel()
    assert result["sim"] == "sim-env-simulator.ns.svc.cluster.local"
    assert ticks >= 5
