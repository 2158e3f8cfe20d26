import pytest
from pydantic import ValidationError

from nuvra_core.config.drillsetup import TrainerConfig, TrainerTargetConfig, TrainerTargetEnum

NO_SLOT = "No compute type specified, specify one of either local, docker, kubernetes, or v2 in config.<target>"

SLOTS = {
    "local": {"address": "sim:9000", "protocol": "http"},
    "docker": {"image": "docker-image"},
    "kubernetes": {"image": "k8s-image"},
    "kubernetes_job": {"image": "job-image", "protocol": "http"},
    "nuvra": {"image": "hosted-image", "plan": "p"},
    "v2": {"protocol": "something-else"},
}


@pytest.mark.parametrize(
    "slots, kind, sim_info, protocol",
    [
        (["local", "docker"], TrainerTargetEnum.LOCAL, "sim:9000", "http"),
        (["docker", "v2"], TrainerTargetEnum.DOCKER, "docker-image", "grpc"),
        (["kubernetes"], TrainerTargetEnum.KUBERNETES, "k8s-image", "grpc"),
        (["kubernetes_job"], TrainerTargetEnum.KUBERNETES_JOB, "job-image", "http"),
        (["nuvra", "v2"], TrainerTargetEnum.NUVRA, "hosted-image", "grpc"),
        (["v2"], TrainerTargetEnum.V2, "v2-event-based", "redis-stream"),
    ],
)
def test_first_slot_decides(slots, kind, sim_info, protocol):
    target = TrainerTargetConfig(**{s: SLOTS[s] for s in slots})
    assert (target.type, target.sim_info, target.protocol) == (kind, sim_info, protocol)
    dumped = target.model_dump()
    assert list(dumped) == ["local", "docker", "kubernetes", "kubernetes_job", "nuvra", "v2", "config", "sim_info",
                            "type", "protocol"]
    assert all(dumped[s] is not None for s in slots)
    assert TrainerTargetConfig.model_validate(dumped) == target
    assert f'"type":"{kind.value}"' in target.model_dump_json()


def test_values_are_computed_on_every_read():
    target = TrainerTargetConfig(docker=SLOTS["docker"])
    target.docker.image = "other"
    assert target.sim_info == "other"


@pytest.mark.parametrize("given", [{}, {"config": {"sim_timeout": 1}}, {"local": None}])
def test_target_without_slot_is_refused_when_built(given):
    with pytest.raises(ValidationError, match=NO_SLOT):
        TrainerTargetConfig(**given)
    with pytest.raises(ValidationError, match=NO_SLOT):
        TrainerConfig(target=given)


def test_slot_cleared_later_raises_the_plain_exception():
    target = TrainerTargetConfig(local=SLOTS["local"])
    target.local = None
    assert target.sim_info == "Unknown"
    for read in (lambda: target.type, lambda: target.protocol, target.model_dump):
        with pytest.raises(Exception, match=NO_SLOT) as caught:
            read()
        assert type(caught.value) is Exception


def test_timeouts():
    timeouts = TrainerTargetConfig(local=SLOTS["local"]).config
    assert timeouts.model_dump() == {"sim_timeout": 300, "watchdog_timeout": 600}
    target = TrainerTargetConfig(local=SLOTS["local"], config={"sim_timeout": 5})
    assert (target.config.sim_timeout, target.config.watchdog_timeout) == (5, 600)


def test_bad_slot_names_the_slot():
    with pytest.raises(ValidationError) as caught:
        TrainerTargetConfig(docker={"protocol": "grpc"})
    assert caught.value.errors()[0]["loc"] == ("docker", "image")


def test_unknown_keys_dropped():
    target = TrainerTargetConfig(local=SLOTS["local"], surprise=1)
    assert "surprise" not in target.model_dump()
