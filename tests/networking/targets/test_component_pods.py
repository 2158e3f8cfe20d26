"""The Kubernetes component targets against the stand-in Kubernetes API (tests/helpers/kube_api.py),
reached by the real client through its in-cluster loader over HTTPS."""

from __future__ import annotations

import json

import pytest
from kube_api import serve_pod_create

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.remote_agent.targets import RemoteAgentKubernetes
from nuvra_core.networking.remote_controller.targets import RemoteControllerKubernetes
from nuvra_core.networking.remote_perceptor.targets import RemotePerceptorKubernetes
from nuvra_core.networking.sim.targets.worldpod import SimKubernetes
from nuvra_core.networking.targets import BaseKuberenetesTarget

NS = "nuvra-sims"
REMOTE = {"cpu": "100m", "memory": "250Mi"}
KINDS = [
    (RemoteAgentKubernetes, "nuvrainc/remote-agent:latest", REMOTE),
    (RemotePerceptorKubernetes, "nuvrainc/remote-perceptor:latest", REMOTE),
    (RemoteControllerKubernetes, "nuvrainc/remote-controller:latest", REMOTE),
    (SimKubernetes, "my-sim:7", {"cpu": "1000m", "memory": "4Gi"}),  # the configured image
]


def job_config(image="my-sim:7"):
    return TrainerConfig(target={"kubernetes_job": {"image": image, "job_id": "j", "k8s_id": "k"}})


@pytest.mark.parametrize("cls, image, requests", KINDS)
def test_the_pod_runs_the_kinds_image_with_its_requests(kube_in_cluster, cls, image, requests):
    config = job_config()
    t = cls("res-a1b2c3d4e5", config, 1337.0)
    assert type(t).__bases__ == (BaseKuberenetesTarget,)
    assert (t.id, t.config, t.port, t.image, t.max_resources) == ("res-a1b2c3d4e5", config, 1337, image, requests)
    assert type(t.port) is int
    (container,) = t.kube_pod_manifest["spec"]["containers"]
    assert container["image"] == image and container["resources"] == {"requests": requests}
    assert container["ports"] == [{"containerPort": 1337, "protocol": "TCP"}]
    assert {"name": "HOST", "value": "0.0.0.0"} in container["env"]
    t.max_resources["cpu"] = "9"  # the manifest holds its own copy
    assert container["resources"] == {"requests": requests}

    serve_pod_create(kube_in_cluster, NS, "res-a1b2c3d4e5")
    t.start(version="1.4.0")  # the version does not change the image
    method, path, _, body = kube_in_cluster.requests[-1]
    sent = json.loads(body)["spec"]["containers"][0]
    assert (method, path) == ("POST", f"/api/v1/namespaces/{NS}/pods")
    assert sent["image"] == image and sent["resources"] == {"requests": requests}


def test_the_simulator_pod_takes_the_configured_image_unchanged(kube_in_cluster):
    t = SimKubernetes("sim-1", job_config("registry.local:5000/team/sim:2.0"), 1337)
    assert t.image == t.kube_pod_manifest["spec"]["containers"][0]["image"] == "registry.local:5000/team/sim:2.0"


@pytest.mark.parametrize("cls", [c for c, _, _ in KINDS])
def test_a_configuration_without_a_job_section_fails(kube_in_cluster, cls):
    with pytest.raises(AttributeError):
        cls("res-1", TrainerConfig(), 1337)


def test_base_errors_pass_unchanged_outside_a_cluster(monkeypatch):
    import kubernetes.config

    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    with pytest.raises(kubernetes.config.ConfigException):
        RemoteAgentKubernetes("remote-agent-1", job_config(), 1337)


@pytest.mark.parametrize("cls", [c for c, _, _ in KINDS])
def test_exactly_three_arguments(kube_in_cluster, cls):
    with pytest.raises(TypeError):
        cls("res-1", job_config())
    with pytest.raises(TypeError):
        cls("res-1", job_config(), 1337, None)
    t = cls(id="res-1", config=job_config(), port=1337)
    assert t.get_id() == "res-1"
