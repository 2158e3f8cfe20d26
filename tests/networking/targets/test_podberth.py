"""The Kubernetes pod target base against the stand-in Kubernetes API (tests/helpers/kube_api.py),
reached by the real client through its in-cluster loader over HTTPS, and a fake kubectl."""

from __future__ import annotations

import json
import logging
import os
import socket
import time

import kubernetes
import pytest
from eventually import wait_until
from kube_api import serve_pod_create, set_pod, set_pod_log

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.targets import BaseKuberenetesTarget as Exported
from nuvra_core.networking.targets.podberth import BaseKuberenetesTarget, get_random_string

LOGGER = "nuvra_core.networking.targets.podberth"
NS = "nuvra-sims"


def config(**job):
    return TrainerConfig(target={"kubernetes_job": {"image": "nuvrainc/train", **job}})


class Agent(BaseKuberenetesTarget):
    def __init__(self, id, config, port):
        self.image = "nuvrainc/remote-agent:latest"
        super().__init__(id, config, port)


ALL_TRUE = {"PodScheduled": "True", "Initialized": "True", "ContainersReady": "True", "Ready": "True"}


def test_manifest_labels_and_pull_secret(kube_in_cluster, caplog):
    t = Agent("sim-1", config(job_id="job-9", regcred=""), 1337.0)
    m = t.kube_pod_manifest
    assert m["metadata"] == {"name": "sim-1", "namespace": NS, "labels": {"jobId": "job-9", "k8sId": "unknown"}}
    (container,) = m["spec"]["containers"]
    assert container == {"image": "nuvrainc/remote-agent:latest", "name": "remote-env",
                         "ports": [{"containerPort": 1337, "protocol": "TCP"}],
                         "env": [{"name": "NUVRA_ENV", "value": "prod"}, {"name": "HOST", "value": "0.0.0.0"},
                                 {"name": "PORT", "value": "1337"}],
                         "terminationMessagePolicy": "FallbackToLogsOnError"}
    assert m["spec"]["terminationGracePeriodSeconds"] == 10
    assert m["spec"]["imagePullSecrets"] == [{"name": "nuvra-registry"}]
    assert m["spec"]["nodeSelector"] == {"agentpool": "simscpu"}
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "k8s_id was not set properly" in warnings[0]
    assert t.kube_pod_address is None and t.get_id() == "sim-1" and Exported is BaseKuberenetesTarget
    t = Agent("sim-2", config(regcred="mine"), 1)
    assert t.kube_pod_manifest["spec"]["imagePullSecrets"] == [{"name": "mine"}]


def test_start_sends_the_amended_manifest_and_stop_logs_a_failed_delete(kube_in_cluster, caplog):
    t = Agent("sim-3", config(job_id="j", k8s_id="k"), 50051)
    t.kube_pod_manifest["spec"]["containers"][0]["resources"] = {"requests": {"cpu": "1"}}
    serve_pod_create(kube_in_cluster, NS, "sim-3")
    created = t.start(version="v9")
    assert created.metadata.name == "sim-3"
    method, path, _, body = kube_in_cluster.requests[-1]
    sent = json.loads(body)
    assert (method, path) == ("POST", f"/api/v1/namespaces/{NS}/pods")
    assert sent["spec"]["containers"][0]["resources"] == {"requests": {"cpu": "1"}}
    assert sent["spec"]["containers"][0]["image"] == "nuvrainc/remote-agent:latest"
    serve_pod_create(kube_in_cluster, NS, "sim-3", exists=True)
    with pytest.raises(kubernetes.client.ApiException) as raised:
        t.start()
    assert raised.value.status == 409
    t.stop()  # the stand-in knows no such pod: 404
    assert any(r.getMessage().startswith(f"[sim-3] Failed to delete pod {NS}/sim-3 : (404)") for r in caplog.records)
    with pytest.raises(TypeError, match="version"):
        t.start(1)


@pytest.mark.parametrize("conditions, status", [
    ({}, SimStatus.SIM_AWAIT_SCALE_OUT),
    ({"PodScheduled": "True"}, SimStatus.SIM_SCHEDULED),
    ({"PodScheduled": "True", "Initialized": "True", "ContainersReady": "False", "Ready": "False"}, SimStatus.SIM_CREATING),
    ({"Ready": "True"}, SimStatus.SIM_STARTED),
    ({"PodScheduled": "Unknown"}, SimStatus.SIM_AWAIT_SCALE_OUT),
])
def test_pod_conditions_become_statuses(kube_in_cluster, conditions, status):
    t = Agent("sim-4", config(), 7000)
    set_pod(kube_in_cluster, NS, "sim-4", conditions, pod_ip=None)
    assert t.get_address() is None and t._status is status


def test_direct_address_is_cached_only_once_started(kube_in_cluster, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    t = Agent("sim-5", config(), 7000)
    set_pod(kube_in_cluster, NS, "sim-5")
    assert t.get_address() is None
    assert "[sim-5] Awaiting Pod IP (status: 'SimStatus.SIM_AWAIT_SCALE_OUT')" in caplog.messages
    set_pod(kube_in_cluster, NS, "sim-5", {"PodScheduled": "True", "Initialized": "True"}, "10.0.0.7")
    assert t.get_address() == "10.0.0.7:7000"
    reads = len(kube_in_cluster.requests)
    set_pod(kube_in_cluster, NS, "sim-5", ALL_TRUE, "10.0.0.7")
    assert t.get_address() == "10.0.0.7:7000" and len(kube_in_cluster.requests) == reads + 1
    assert "[sim-5] Port forwarding disabled, not forwarding" in caplog.messages
    assert t.get_address() == "10.0.0.7:7000" and len(kube_in_cluster.requests) == reads + 1  # cached


def test_forwarded_address_reuses_the_live_forwarder(kube_in_cluster, fake_kubectl):
    fake_kubectl.hold = True
    t = Agent("sim-6", config(port_forward=True), 7000)
    set_pod(kube_in_cluster, NS, "sim-6", {"PodScheduled": "True", "Initialized": "True"}, "10.0.0.8")
    assert t.get_address() is None  # an IP, but no forwarder yet
    set_pod(kube_in_cluster, NS, "sim-6", ALL_TRUE, "10.0.0.8")
    begun = time.monotonic()
    address = t.get_address()
    assert time.monotonic() - begun >= 1.0
    port = t.thread_port_forward_port_host
    assert address == f"localhost:{port}" and t.thread_port_forward.daemon
    first = t.thread_port_forward
    t.set_status(SimStatus.SIM_CLIENT_CONNECTED)
    assert t.get_address() == address and t.thread_port_forward is first
    assert t._status is SimStatus.SIM_STARTED
    deadline = time.monotonic() + 5
    while not fake_kubectl.calls() and time.monotonic() < deadline:
        time.sleep(0.05)
    args = fake_kubectl.calls()[0]
    assert "port-forward" in args and f"{port}:7000" in args and NS in " ".join(args)
    first.stop()


def test_stop_ends_the_forward_and_its_kubectl(kube_in_cluster, fake_kubectl):
    fake_kubectl.hold = True
    t = Agent("sim-8", config(port_forward=True), 7000)
    set_pod(kube_in_cluster, NS, "sim-8", ALL_TRUE, "10.0.0.9")
    assert t.get_address() == f"localhost:{t.thread_port_forward_port_host}"
    forwarder = t.thread_port_forward
    process = wait_until(lambda: forwarder.process)
    assert process is not None and process.poll() is None
    t.stop()
    # The child is gone (reaped: its pid names no process of ours) and the thread has ended.
    with pytest.raises(ChildProcessError):
        os.waitpid(process.pid, os.WNOHANG)
    assert process.returncode == -9 and not forwarder.is_alive()


def test_a_log_line_without_newline_is_cut_at_one_mebibyte(kube_in_cluster, caplog):
    t = Agent("sim-9", config(job_id="j", k8s_id="k"), 7000)
    caplog.set_level(logging.INFO, logger=LOGGER)
    # A character of two bytes straddles the cut: it stays whole in the second piece.
    body = b"a" * (1024 * 1024 - 1) + "\u00e9".encode() + b"b" * 10 + b"\ntail"
    set_pod_log(kube_in_cluster, NS, "sim-9", body)
    t.print_logs()
    t.thread_container_sim_logs.join(30)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER][1:]
    assert lines == ["[sim-9] " + "a" * (1024 * 1024 - 1), "[sim-9] \u00e9" + "b" * 10, "[sim-9] tail"]


def test_print_logs_relays_the_followed_log(kube_in_cluster, caplog):
    t = Agent("sim-7", config(job_id="j", k8s_id="k"), 7000)
    caplog.set_level(logging.INFO, logger=LOGGER)
    set_pod_log(kube_in_cluster, NS, "sim-7", "serving on 7000\nready \u00e9\n".encode())
    t.print_logs()
    t.thread_container_sim_logs.join(10)
    assert t.thread_container_sim_logs.daemon
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["[sim-7] Opening logs for container 'remote-env'", "[sim-7] serving on 7000", "[sim-7] ready \u00e9"]
    _, path, _, _ = kube_in_cluster.requests[-1]
    # The API server reads a boolean parameter case-insensitively; older clients send "True".
    assert "container=remote-env" in path and "follow=true" in path.lower()


def test_outside_a_cluster(monkeypatch, caplog):
    for variable in ("KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"):
        monkeypatch.delenv(variable, raising=False)
    with pytest.raises(Exception, match="^Kubernetes is not available, ") as raised:
        BaseKuberenetesTarget.ensure_is_available()
    assert raised.value.__cause__ is not None
    assert any(m.startswith("Failed to load in-cluster config: ") for m in caplog.messages)
    with pytest.raises(kubernetes.config.ConfigException):
        Agent("sim-8", config(), 1)


def test_ensure_is_available_in_a_cluster(kube_in_cluster):
    assert BaseKuberenetesTarget.ensure_is_available() is True


def test_random_string():
    assert len(get_random_string()) == 7 and get_random_string(0) == ""
