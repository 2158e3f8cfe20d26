"""vetkit: abstract hooks of the interfaces, the two problem texts in order, and which agents are examined."""

import abc
import subprocess
import asyncio
import sys

import pytest

from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentPopulation
from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.orchestration import Orchestration
from nuvra_core.utils import vetkit


def missing(cls, hook, base):
    return f"'{cls}' does not implemented method '{hook}' as required by '{base}'"


def not_async(cls, hook, base):
    return f"'{cls}' does not mark method '{hook}' as async as required by '{base}'"


class GoodTeacher(AgentTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def transform_action(self, transformed_sensors, action): ...
    async def filtered_sensor_space(self): ...


class PlainReward(AgentTeacher):
    def compute_reward(self, transformed_sensors, action, sim_reward): ...


class NoneHook(GoodTeacher):
    compute_reward = None


class AbstractAgain(GoodTeacher):
    @abc.abstractmethod
    async def transform_action(self, transformed_sensors, action): ...


class Inherits(GoodTeacher):
    pass


class Both(AgentController, AgentTeacher):
    async def compute_action(self, transformed_sensors, action): ...


class Coach(AgentCoach):
    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...


def Population(impl_cls, name="p"):
    """A real population: it answers get_impl_cls with its one agent's class."""
    return AgentPopulation(name, impl_cls)


def validate(*agents):
    """Validates a real orchestration holding the agents (populations as coordinated agents)."""
    orchestration = Orchestration()
    for agent in agents:
        if isinstance(agent, AgentPopulation):
            orchestration.add_coordinated_agent(agent)
        else:
            orchestration.add_agent(agent)
    return asyncio.run(vetkit.validate_orchestration(orchestration))


def test_importing_vetkit_loads_no_agent_module():
    code = ("import sys, nuvra_core.utils.vetkit; "
            "print(any(m.startswith('nuvra_core.orchestration.agent') for m in sys.modules))")

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


@pytest.mark.parametrize("cls, names", [
    (AgentTeacher, ["compute_reward", "compute_success_criteria", "transform_action", "filtered_sensor_space"]),
    (AgentController, ["compute_action", "filtered_sensor_space", "compute_success_criteria", "compute_termination"]),
    (AgentCoach, ["compute_reward", "compute_success_criteria", "compute_termination"]),
    (GoodTeacher, []),
    (AbstractAgain, ["transform_action"]),
])
def test_get_abstract_methods(cls, names):
    assert vetkit.get_abstract_methods(cls) == names


@pytest.mark.parametrize("cls, base, errors", [
    (GoodTeacher, AgentTeacher, []),
    (Inherits, AgentTeacher, []),
    (PlainReward, AgentTeacher, [not_async("PlainReward", "compute_reward", "AgentTeacher"),
                                 missing("PlainReward", "compute_success_criteria", "AgentTeacher"),
                                 missing("PlainReward", "transform_action", "AgentTeacher"),
                                 missing("PlainReward", "filtered_sensor_space", "AgentTeacher")]),
    (NoneHook, AgentTeacher, [missing("NoneHook", "compute_reward", "AgentTeacher")]),
    (AbstractAgain, AgentTeacher, [missing("AbstractAgain", "transform_action", "AgentTeacher")]),
    (AgentCoach, AgentCoach, [missing("AgentCoach", h, "AgentCoach")
                              for h in ("compute_reward", "compute_success_criteria", "compute_termination")]),
    (PlainReward, GoodTeacher, []),
])
def test_validate_abstract_class_implementation(cls, base, errors):
    assert vetkit.validate_abstract_class_implementation(cls, base) == (not errors, errors)


def test_unresolvable_hook_raises():
    with pytest.raises(AttributeError):
        vetkit.validate_abstract_class_implementation(object, AgentCoach)


def test_orchestration_texts_in_agent_order():
    errors = [missing("Coach", "compute_termination", "AgentCoach")]
    assert validate() == (True, [])
    assert validate(Agent("good", GoodTeacher), Population(GoodTeacher)) == (True, [])
    both = [missing("Both", h, "AgentController")
            for h in ("filtered_sensor_space", "compute_success_criteria", "compute_termination")]
    # plain agents come before coordinated ones; a class used twice is reported twice; a class of
    # both interfaces is checked as a controller
    assert validate(Population(Coach, "p1"), Agent("b", Both), Population(Coach, "p2")) == (
        False, both + errors + errors)


@pytest.mark.parametrize("impl", ["http://127.0.0.1:9/impl", "/some/plugin", None, int],
                         ids=["address", "folder", "remote", "unrelated"])
def test_agents_without_a_class_to_check_are_skipped(impl):
    population = Population(None)
    population.agent.impl_cls = impl  # an agent refuses a class of no agent base: this one was changed after
    assert validate(population) == (True, [])


def test_a_non_class_implementation_raises():
    population = Population(None)
    population.agent.impl_cls = 5
    with pytest.raises(TypeError):
        validate(population)


def test_calling_only_creates_the_coroutine():
    class Exploding:
        def get_all_agents(self):
            raise RuntimeError("read")

    coroutine = vetkit.validate_orchestration(Exploding())
    with pytest.raises(RuntimeError, match="read"):
        asyncio.run(coroutine)
