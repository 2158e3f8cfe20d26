import pytest
from pydantic import BaseModel, ValidationError
from pydantic_core import PydanticSerializationError

from nuvra_core.config.drillsetup import LearningConfig, ModelConfig, ModelIOConfig, RLAlgorithm
from nuvra_core.spaces import Discrete

DISCRETE = {"type": "Discrete", "n": 3}


def test_model_io_default_dump():
    dumped = ModelIOConfig().model_dump()
    assert dumped == {"sensor_space": None, "action_space": None, "custom_action_space": False,
                      "custom_sensor_space": False, "filtered_sensor_space": []}
    assert list(dumped) == ["sensor_space", "action_space", "custom_action_space", "custom_sensor_space",
                            "filtered_sensor_space"]


def test_model_io_holds_other_objects_unchanged():
    space = object()
    assert ModelIOConfig(sensor_space=space).sensor_space is space


@pytest.mark.parametrize("build", [lambda d: ModelIOConfig(**d), ModelIOConfig.model_validate])
def test_space_mappings_become_spaces(build):
    action = Discrete(2)
    given = {"sensor_space": DISCRETE, "action_space": action}
    config = build(given)
    assert config.sensor_space == Discrete(3) and config.action_space is action
    assert given["sensor_space"] is DISCRETE  # the caller's mapping is not changed
    assert config.model_dump()["sensor_space"] == DISCRETE
    assert ModelIOConfig(**config.model_dump()).model_dump() == config.model_dump()
    assert '"action_space":{"type":"Discrete","n":2}' in config.model_dump_json()


def test_nested_model_io_is_converted_too():
    class Holder(BaseModel):
        model_io: ModelIOConfig

    holder = Holder.model_validate({"model_io": {"action_space": DISCRETE}})
    assert holder.model_io.action_space == Discrete(3)
    assert holder.model_dump()["model_io"]["action_space"] == DISCRETE


def test_space_errors_propagate():
    with pytest.raises(ValueError, match="Nope"):
        ModelIOConfig(sensor_space={"type": "Nope"})


def test_dumping_a_value_without_to_json_fails():
    # pydantic wraps errors of a serializer; the cause is named.
    with pytest.raises(PydanticSerializationError, match="AttributeError"):
        ModelIOConfig(sensor_space=[1, 2]).model_dump()


def test_learning_defaults():
    learning = LearningConfig()
    assert learning.model_dump() == {
        "training_cycles": None, "train_batch_size": 4000, "replay_buffer_size": 50000, "needs_warmup": False,
        "gamma": None, "learning_rate": None, "train_batch_size_per_learner": None, "grad_clip": None,
        "grad_clip_by": None, "rl_algo": RLAlgorithm.PPO}
    assert LearningConfig(rl_algo="DQN").rl_algo is RLAlgorithm.DQN and RLAlgorithm.DQN == "DQN"
    assert '"rl_algo":"PPO"' in learning.model_dump_json()


@pytest.mark.parametrize("value", [0.5, "norm"])
def test_grad_clip_holds_what_was_given(value):
    assert LearningConfig(grad_clip=value).grad_clip == value


def test_model_config_layers_per_instance():
    a = ModelConfig()
    a.fc_layers.append(1)
    assert ModelConfig().fc_layers == [256, 256] and ModelConfig().checkpoint_uri == "/tmp/nuvra"


def test_failures_listed_together():
    with pytest.raises(ValidationError) as caught:
        ModelIOConfig(custom_action_space="maybe", filtered_sensor_space=[1, None])
    assert {e["loc"] for e in caught.value.errors()} == {("custom_action_space",), ("filtered_sensor_space", 0),
                                                         ("filtered_sensor_space", 1)}
    with pytest.raises(ValidationError):
        ModelConfig(fc_layers=["wide"])
    with pytest.raises(ValidationError):
        LearningConfig(rl_algo="SAC")
