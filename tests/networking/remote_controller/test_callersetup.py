"""ClientConfig; the orchestration and agent classes are stand-ins until their modules exist."""

import os
import subprocess
import sys
import types

import pytest
from pydantic import ValidationError

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.remote_controller.callersetup import ClientConfig


class Orchestration:
    pass


class Agent:
    pass


class AgentCoordinatedSet(Agent):
    pass


@pytest.fixture(autouse=True)
def neighbours(monkeypatch):
    def module(name, **attrs):
        monkeypatch.setitem(sys.modules, name, types.SimpleNamespace(**attrs))

    module("nuvra_core.orchestration.orchestration", Orchestration=Orchestration)
    module("nuvra_core.orchestration.agent.agent", Agent=Agent)
    module("nuvra_core.orchestration.agent.batonhand", AgentOrchestrator=type("AgentOrchestrator", (Agent,), {}))
    module("nuvra_core.orchestration.agent.choirbrain", AgentCoordinatedSet=AgentCoordinatedSet,
           AgentCoordinatedPopulation=type("AgentCoordinatedPopulation", (), {}))


def test_defaults():
    config = ClientConfig()
    assert config.model_dump(exclude={"trainer"}) == {
        "id": None, "max_steps": 300, "is_render_enabled": False, "record_env": None, "monitor": True,
        "orchestration": None, "agent": None, "agent_name": "", "historian_moniker": None, "historian_topic": None,
        "validate_env": False}
    assert config.trainer == TrainerConfig()


def test_trainer_is_per_instance():
    a, b = ClientConfig(), ClientConfig()
    a.trainer.flags.seed = 1
    assert b.trainer.flags.seed == 1706 and ClientConfig().trainer.flags.seed == 1706


def test_live_objects_held_as_given():
    orchestration, agent = Orchestration(), AgentCoordinatedSet()
    config = ClientConfig(orchestration=orchestration, agent=agent)
    assert config.orchestration is orchestration and config.agent is agent


@pytest.mark.parametrize("field, value", [("orchestration", {}), ("orchestration", None), ("agent", Orchestration()),
                                          ("agent", {"name": "a"}), ("max_steps", [1]), ("monitor", None),
                                          ("trainer", {"flags": {"seed": "x"}})])
def test_values_that_do_not_fit(field, value):
    with pytest.raises(ValidationError) as caught:
        ClientConfig(**{field: value})
    assert caught.value.errors()[0]["loc"][0] == field


def test_optional_flags_accept_null_and_trainer_mapping_validates():
    config = ClientConfig(is_render_enabled=None, validate_env=None, trainer={"flags": {"seed": 5}})
    assert (config.is_render_enabled, config.validate_env, config.trainer.flags.seed) == (None, None, 5)
    assert isinstance(config.trainer, TrainerConfig)


def test_module_loads_when_common_variables_are_not_json():
    env = dict(os.environ, TARGET="x86_64-linux-gnu", ENV="/etc/profile.env")
    script = ("from nuvra_core.networking.remote_controller.callersetup import ClientConfig; "
              "print(ClientConfig().trainer.target.sim_info)")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "localhost:1337"
    assert "Ignoring the environment variable for field 'target'" in out.stderr
