"""The registry password is a secret: masked everywhere but in the revealed payload."""

import logging

from nuvra_core.config.drillcrate import TrainerTargetDockerConfig

REGISTRY = {"username": "bot", "password": "hunter2", "url": "registry.example"}


def test_password_is_masked_in_repr_str_and_json():
    docker = TrainerTargetDockerConfig(image="sim", registry=REGISTRY)
    for text in (repr(docker), str(docker), docker.model_dump_json(), str(docker.model_dump())):
        assert "hunter2" not in text
    assert '"password":"**********"' in docker.model_dump_json()


def test_password_is_masked_in_logs(caplog):
    caplog.set_level(logging.INFO)
    logging.getLogger("nuvra_core.test").info("config: %s", TrainerTargetDockerConfig(image="sim", registry=REGISTRY))
    assert "hunter2" not in caplog.text


def test_revealed_only_when_asked_and_read_back():
    docker = TrainerTargetDockerConfig(image="sim", registry=REGISTRY)
    revealed = docker.model_dump(mode="json", context={"reveal_secrets": True})
    assert revealed["registry"]["password"] == "hunter2"
    assert docker.registry.password.get_secret_value() == "hunter2"
    assert TrainerTargetDockerConfig.model_validate(docker.model_dump()) == docker
