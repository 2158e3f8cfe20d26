"""Agent: kinds from the implementation class, options, JSON round trips, remote agents and export."""

import asyncio
import logging
import pickle
import typing

import pytest

from nuvra_core.config.brainkind import AgentDirector
from nuvra_core.config.brainsetup import AgentControllerOptions, AgentDRLOptions, AgentSchema
from nuvra_core.orchestration.agent import agent as agent_module
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson


class Teacher(AgentTeacher):
    def __init__(self):
        raise AssertionError("the kind is found without an instance")

    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def transform_action(self, transformed_sensors, action): ...
    async def filtered_sensor_space(self): ...


class Controller(AgentController):
    async def compute_action(self, transformed_sensors, action):
        return 1

    async def filtered_sensor_space(self): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def compute_termination(self, transformed_sensors, action): ...


class Both(Controller, Teacher):
    pass


@pytest.mark.parametrize("impl, kind, options", [
    (Teacher, AgentDirector.TEACHER, AgentDRLOptions),
    (AgentTeacherJson, AgentDirector.TEACHER_GOAL, AgentDRLOptions),
    (Controller, AgentDirector.CONTROLLER, AgentControllerOptions),
    (Both, AgentDirector.TEACHER, AgentDRLOptions),
    ("http://127.0.0.1:9/impl", None, type(None)),
], ids=["teacher", "goal-teacher", "controller", "both", "address"])
def test_kind_and_default_options_from_the_class(impl, kind, options):
    agent = Agent("a", impl)
    assert agent.config.type is kind and agent.get_name() == "a" and agent.config.name == "a"
    assert isinstance(agent.brainsetup, options) and agent.brainsetup is agent.config.config
    assert agent.id.startswith("agent-") and agent.get_impl_cls() is impl
    assert agent.is_teacher() == (kind in (AgentDirector.TEACHER, AgentDirector.TEACHER_GOAL))
    assert agent.is_controller() == (kind is AgentDirector.CONTROLLER)
    assert agent_module.AgentTeacher is AgentTeacher


def test_config_forms():
    schema = AgentSchema(name="old", type="AgentController")
    agent = Agent("new", Controller, schema)
    assert agent.config is schema and schema.name == "new"
    # a record naming its kind without options still gets the kind's defaults
    assert isinstance(agent.brainsetup, AgentControllerOptions)
    mapping = {"name": "m", "type": "AgentTeacher", "config": {"scenarios_current_idx": 3}}
    from_mapping = Agent("x", Teacher, mapping)
    assert from_mapping.brainsetup.scenarios_current_idx == 3 and mapping["name"] == "m"
    with pytest.raises(TypeError, match="'name' must be str"):
        Agent(None, Teacher)
    with pytest.raises(TypeError, match="config"):
        Agent("a", Teacher, 5)


def test_spaces_checkpoints_scenarios_and_pickling():
    agent = Agent("a", Controller)
    assert agent.get_checkpoint_uri() is None and agent.get_children() == []
    agent.set_checkpoint_uri("/tmp/ck")
    agent.set_action_space("actions")
    agent.set_sim_sensor_space("sensors")
    agent.add_scenario("s1")
    assert agent.get_scenarios() == ["s1"] and agent.get_action_space() == "actions"
    other = Agent("b", Controller)
    other.update(agent)
    assert (other.get_checkpoint_uri(), other.get_sim_sensor_space()) == ("/tmp/ck", "sensors")
    other.restore_from_checkpoint("/tmp/other/b")
    assert other.get_checkpoint_uri() == "/tmp/other/b"
    restored = pickle.loads(pickle.dumps(agent))
    assert restored.id == agent.id and restored.get_scenarios() == ["s1"]


def test_subclasses_that_skip_the_constructor_still_answer():
    class Bare(Agent):
        def __init__(self):
            self.config = AgentSchema(name="bare", type="AgentController")
            self.brainsetup = AgentControllerOptions()
            self.impl_cls = Controller

    bare = Bare()
    assert bare.get_checkpoint_uri() is None and bare.get_action_space() is None
    assert bare.get_sim_sensor_space() is None and bare.is_remote() is False and bare.get_name() == "bare"


@pytest.mark.parametrize("impl", [Teacher, Controller, AgentTeacherJson], ids=lambda c: c.__name__)
def test_json_round_trip(impl):
    agent = Agent("a", impl)
    agent.brainsetup.scenarios_current_idx = 2
    data = agent.to_json()
    assert data == AgentSchema.from_agent(agent).model_dump()
    rebuilt = Agent.from_json(data)
    assert type(rebuilt) is Agent and rebuilt.get_name() == "a" and rebuilt.config.type is agent.config.type
    assert rebuilt.get_impl_cls().__name__ == impl.__name__ and rebuilt.brainsetup.scenarios_current_idx == 2
    assert rebuilt.to_json()["config"]["impl_cls"]["cls_name"] == impl.__name__


def test_first_version_tag_reads_as_current_kind():
    data = Agent("a", Controller).to_json()
    data["type"] = "SkillController"
    assert Agent.from_json(data).config.type is AgentDirector.CONTROLLER
    with pytest.raises(TypeError, match="'data' must be dict"):
        Agent.from_json([])


def test_address_implementation_is_written_as_text():
    agent = Agent("r", "http://127.0.0.1:9/impl", {"type": "AgentController"})
    assert agent.is_remote() and agent.get_impl_cls_instance() is None
    data = agent.to_json()
    assert data["config"]["impl_cls"] == "http://127.0.0.1:9/impl"
    assert Agent.from_json(data).get_impl_cls() == "http://127.0.0.1:9/impl"


def test_remote_address_makes_the_agent_remote_and_init_takes_it():
    agent = Agent("r", None, {"type": "AgentTeacher", "config": {"remote_address": "http://127.0.0.1:9"}})
    assert agent.is_remote() and agent.get_impl_cls_instance() is None
    assert asyncio.run(agent.init()) is None
    assert agent.get_impl_cls() == "http://127.0.0.1:9" and agent.deps == []
    assert agent.to_json()["config"]["impl_cls"] is None


def test_impl_instances():
    assert isinstance(Agent("c", Controller).get_impl_cls_instance(), Controller)
    goal_teacher = Agent("g", AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
        "impl_cls_data": {"guidance": {"g": 1}, "filtered_sensor_space": ["s"]}}})
    instance = goal_teacher.get_impl_cls_instance()
    assert type(instance) is AgentTeacherJson and instance.guidance == {"g": 1}
    assert asyncio.run(instance.filtered_sensor_space()) == ["s"]


def test_export_needs_both_ids_and_never_fakes_success():
    agent = Agent("a", Controller)
    assert asyncio.run(agent.export()) is None and asyncio.run(agent.export(organization_id="o")) is None
    with pytest.raises(RuntimeError, match="Cannot export agent 'a'"):
        asyncio.run(agent.export(organization_id="o", project_id="p"))


class Coached(AgentCoach):
    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def compute_termination(self, transformed_sensors, action): ...


class Pilot(Teacher, typing.Generic[typing.TypeVar("T")]):
    pass


EXPECTED = ("expected a class derived from AgentTeacher, AgentTeacherJson or AgentController, or an "
            "implementation's address as text")
WRONG_IMPLEMENTATIONS = {
    "instance": (Controller(), "is an instance of 'Controller', not a class; " + EXPECTED + ": give the class itself"),
    "no-agent-base": (dict, "'dict' derives from none of the agent bases; " + EXPECTED),
    "coach": (Coached, "'Coached' is a coach, which implements a coordinated set; " + EXPECTED +
              ": give a coach to AgentCoordinatedSet"),
    "generic": (Pilot[int], f"is the parameterised generic '{__name__}.Pilot[int]'; " + EXPECTED +
                ": give the class itself, 'Pilot'"),
}


@pytest.mark.parametrize("impl, message", WRONG_IMPLEMENTATIONS.values(), ids=list(WRONG_IMPLEMENTATIONS))
def test_a_wrong_implementation_is_refused_naming_the_agent(impl, message):
    with pytest.raises(TypeError) as caught:
        Agent("pilot", impl)
    assert str(caught.value) == "Agent 'pilot': impl_cls " + message


def test_a_subclass_of_the_data_defined_teacher_is_warned_about_once(caplog):
    class Tuned(AgentTeacherJson):
        pass

    with caplog.at_level(logging.WARNING):
        Agent("plain", AgentTeacherJson)
        Agent("tuned", Tuned)
    assert caplog.messages == [
        "Agent 'tuned': 'test_a_subclass_of_the_data_defined_teacher_is_warned_about_once.<locals>.Tuned' derives "
        "from AgentTeacherJson, but a data-defined teacher runs AgentTeacherJson itself (its document holds its "
        "goals, not its class), so these overrides do not run; derive from AgentTeacher to run your own hooks"]


def test_a_population_takes_a_coach_and_refuses_a_class_of_no_agent_base():
    from nuvra_core.orchestration.agent.choirbrain import AgentPopulation

    assert AgentPopulation("crowd", Coached).get_agent().get_impl_cls() is Coached
    with pytest.raises(TypeError) as caught:
        AgentPopulation("crowd", dict)
    assert str(caught.value) == "Agent 'crowd': impl_cls " + WRONG_IMPLEMENTATIONS["no-agent-base"][1]
