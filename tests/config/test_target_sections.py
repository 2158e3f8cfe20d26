"""The per-kind target sections and the environment section."""

import pytest
from pydantic import ValidationError

from nuvra_core.config.drillcrate import TrainerTargetDockerConfig
from nuvra_core.config.drillhere import TrainerTargetLocalConfig
from nuvra_core.config.drillmilieu import TrainerEnvConfig
from nuvra_core.config.drillnative import TrainerTargetNuvraConfig
from nuvra_core.config.drillpod import TrainerTargetKubernetesConfig
from nuvra_core.config.drillpodbatch import TrainerTargetKubernetesJobConfig


@pytest.mark.parametrize(
    "model, given, expected",
    [
        (TrainerTargetLocalConfig, {"address": "h:1"}, {"address": "h:1", "protocol": "grpc"}),
        (TrainerTargetDockerConfig, {"image": "sim"}, {"image": "sim", "registry": None, "protocol": "grpc"}),
        (TrainerTargetKubernetesConfig, {"image": "sim"},
         {"image": "sim", "sim_cpu": "500m", "sim_gpu": "0", "sim_memory": "256Mi", "namespace": "nuvra-train",
          "namespace_sims": "nuvra-sims", "is_dev": False, "project_id": None, "org_id": None, "protocol": "grpc"}),
        (TrainerTargetKubernetesJobConfig, {"image": "sim", "sim_cpu": "1"},
         {"image": "sim", "job_id": None, "k8s_id": None, "regcred": None, "namespace": "nuvra-train",
          "namespace_sims": "nuvra-sims", "port_forward": False, "protocol": "grpc",
          "node_selector_agentpool": "simscpu"}),
        (TrainerTargetKubernetesJobConfig, {"image": "sim", "node_selector_agentpool": None},
         {"image": "sim", "job_id": None, "k8s_id": None, "regcred": None, "namespace": "nuvra-train",
          "namespace_sims": "nuvra-sims", "port_forward": False, "protocol": "grpc", "node_selector_agentpool": None}),
        (TrainerTargetNuvraConfig, {"image": "sim", "plan": "small"},
         {"image": "sim", "plan": "small", "protocol": "grpc"}),
    ],
    ids=["local", "docker", "kubernetes", "kubernetes_job", "kubernetes_job-null-selector", "nuvra"],
)
def test_defaults_and_dump_order(model, given, expected):
    dumped = model(**given).model_dump()
    assert dumped == expected
    assert list(dumped) == list(expected)


@pytest.mark.parametrize(
    "model, given, path",
    [
        (TrainerTargetLocalConfig, {}, ("address",)),
        (TrainerTargetDockerConfig, {"image": "i", "registry": {"username": "u", "url": "r"}},
         ("registry", "password")),
        (TrainerTargetNuvraConfig, {"image": "i"}, ("plan",)),
        (TrainerTargetKubernetesConfig, {"image": "i", "is_dev": "maybe"}, ("is_dev",)),
        (TrainerTargetDockerConfig, {"image": None}, ("image",)),
    ],
)
def test_invalid_sections_name_the_field(model, given, path):
    with pytest.raises(ValidationError) as caught:
        model(**given)
    assert [e["loc"] for e in caught.value.errors()] == [path]


def test_environment_sections_do_not_share_init():
    a, b = TrainerEnvConfig(), TrainerEnvConfig()
    a.init["x"] = 1
    assert (b.name, b.init) == ("nuvra", {})
