"""AgentCoordinated: the interface of coordinated agents."""

import abc

import pytest

from nuvra_core.config.brainsetup import AgentCoordinatedOptions
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinated

from .coaches import TeamCoach

UNIMPLEMENTED = "^This method should be implemented by the child class$"


class Kind(AgentCoordinated):
    """A user kind that holds the options the interface writes."""

    def __init__(self, name, impl_cls, **kwargs):
        self.brainsetup = AgentCoordinatedOptions()
        super().__init__(name, impl_cls, **kwargs)

    def get_name(self):
        return "team"


async def test_fixed_answers():
    kind = AgentCoordinated("team", TeamCoach)
    assert isinstance(kind, Agent) and isinstance(kind, abc.ABC) and kind.__dict__ == {}
    assert kind.is_teacher() is True and kind.is_controller() is False
    assert kind.has_custom_sensor_space() is False and kind.has_custom_action_space() is False
    assert kind.__enter__() is kind
    with pytest.raises(NotImplementedError, match=UNIMPLEMENTED):
        await kind.init()


def test_learning_keywords():
    kind = Kind("team", TeamCoach, training_cycles=10, colour="blue")
    assert kind.brainsetup.learning.training_cycles == 10 and kind.brainsetup.learning.train_batch_size == 4000
    assert str(kind) == "Coordinated Agent team"
    with pytest.raises(AttributeError):
        AgentCoordinated("team", TeamCoach, train_batch_size=1)


@pytest.mark.parametrize(("call", "args"), [
    ("add_agent", ("a",)), ("get_agents", ()), ("get_agent_names", ()), ("set_sim_sensor_space", (None,)),
    ("set_action_space", (None,)), ("get_action_space", ()), ("set_checkpoint_uri", ("runs",)),
    ("get_checkpoint_uri", ()), ("to_json", ()), ("get_env_init", ()), ("__exit__", (None, None, None)),
])
def test_unimplemented_operations(call, args):
    with pytest.raises(NotImplementedError, match=UNIMPLEMENTED):
        getattr(AgentCoordinated("team", TeamCoach), call)(*args)


@pytest.mark.parametrize(("call", "value", "error"), [
    (lambda v: AgentCoordinated.from_json(v), {}, NotImplementedError),
    (lambda v: AgentCoordinated.load_from_dir(v), "runs", NotImplementedError),
    (lambda v: AgentCoordinated.load_from_url(v), "http://127.0.0.1:9/a.tar.gz", NotImplementedError),
    (lambda v: AgentCoordinated("team", TeamCoach).set_checkpoint_uri(checkpoint_directory=v), "runs",
     NotImplementedError),
    (lambda v: AgentCoordinated.load_from_dir(v), 5, TypeError),
    (lambda v: AgentCoordinated.load_from_url(v), None, TypeError),
    (lambda v: AgentCoordinated("team", TeamCoach).set_checkpoint_uri(v), 3, TypeError),
    (lambda v: AgentCoordinated(v, TeamCoach), None, TypeError),
    (lambda v: AgentCoordinated(v, TeamCoach), b"team", TypeError),
], ids=["from_json", "load_from_dir", "load_from_url", "checkpoint-keyword", "directory-int", "url-none",
        "checkpoint-int", "name-none", "name-bytes"])
def test_tested_arguments_come_before_the_body(call, value, error):
    with pytest.raises(error):
        call(value)


def test_a_with_block_ends_in_the_interface_error():
    with pytest.raises(NotImplementedError, match=UNIMPLEMENTED):
        with AgentCoordinated("team", TeamCoach):
            raise KeyError("inside")


def test_state():
    kind = Kind("team", TeamCoach)
    state = kind.__getstate__()
    state["brainsetup"] = None
    assert kind.brainsetup is not None
    kind.__setstate__({"extra": 1})
    assert kind.extra == 1 and kind.brainsetup is not None
