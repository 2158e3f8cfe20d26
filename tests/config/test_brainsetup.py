"""Agent options and records; the agent modules and encoders they reach are stand-ins here."""

import json
import types

import pytest
from pydantic import ValidationError

from nuvra_core.config.brainkind import AgentDirector, OrchestratorOrderType, OrchestratorRepeatType
from nuvra_core.config.brainsetup import (
    AgentControllerOptions,
    AgentCoordinatedOptions,
    AgentCoordinatedSchema,
    AgentDRLOptions,
    AgentOrchestratorOptions,
    AgentOrchestratorSchema,
    AgentPopulationSchema,
    AgentSchema,
)
from nuvra_core.spaces import Discrete

DRL_KEYS = ["remote_address", "impl_cls", "impl_cls_data", "learning", "resources", "model", "model_io", "scenarios",
            "scenarios_current_idx", "use_image_nn"]


def test_record_defaults():
    assert AgentSchema().model_dump() == {"name": "", "type": None, "config": None}
    population = AgentPopulationSchema()
    assert (population.amount, population.agent, population.name) == (1, None, "")
    assert list(AgentDRLOptions().model_dump()) == DRL_KEYS
    assert list(AgentControllerOptions().model_dump()) == ["model_io", "remote_address", "impl_cls", "impl_cls_data",
                                                           "scenarios", "scenarios_current_idx"]
    assert list(AgentCoordinatedOptions().model_dump())[5:7] == ["agents", "scenarios"]


def test_orchestrator_options():
    a, b = AgentOrchestratorOptions(), AgentOrchestratorOptions(children=["x", "y"])
    assert (a.order_type, a.repeat_type, a.children) == (OrchestratorOrderType.FIXED, OrchestratorRepeatType.ONCE, [])
    assert b.children == ["x", "y"]
    assert a.scenarios is not AgentOrchestratorOptions().scenarios
    assert a.impl_cls_data is not AgentOrchestratorOptions().impl_cls_data
    fields = AgentOrchestratorOptions.model_fields
    assert fields["order_type"].description == "The order in which the agents are selected"
    assert fields["repeat_type"].description == "The number of times the orchestrator will repeat"


@pytest.mark.parametrize("model", [AgentOrchestratorOptions, AgentCoordinatedOptions, AgentDRLOptions,
                                   AgentControllerOptions, AgentSchema])
def test_positional_arguments_refused(model):
    with pytest.raises(TypeError):
        model({})


def test_scenario_index_nullability():
    with pytest.raises(ValidationError):
        AgentDRLOptions(scenarios_current_idx=None)
    assert AgentControllerOptions(scenarios_current_idx=None).scenarios_current_idx is None


def test_scenarios_pass_through_build(scenario_module):
    schema = scenario_module.ScenarioSchema
    record = schema(name="a")
    options = AgentDRLOptions(scenarios=[record, {"name": "b"}])
    assert options.scenarios[0] is record and [s.name for s in options.scenarios] == ["a", "b"]
    assert [s.name for s in AgentDRLOptions(scenarios={"name": "c"}).scenarios] == ["c"]
    assert AgentDRLOptions(scenarios=None).scenarios == []
    assert AgentDRLOptions(scenarios=[{"name": "d"}]).model_dump()["scenarios"] == [{"name": "d"}]


def test_coordinated_agents_union():
    populations = AgentCoordinatedOptions(agents=[{"name": "p", "agent": {"name": "a"}, "amount": 3}]).agents
    assert isinstance(populations[0], AgentPopulationSchema) and populations[0].amount == 3
    agents = AgentCoordinatedOptions(agents=[{"name": "a", "type": "AgentTeacher", "config": {}}]).agents
    assert isinstance(agents[0], AgentSchema) and agents[0].type is AgentDirector.TEACHER
    # A set may hold agents and populations side by side: each entry keeps its own kind.
    mixed = AgentCoordinatedOptions(agents=[
        {"name": "a", "type": "AgentTeacher", "config": {}},
        {"name": "p", "agent": {"name": "a"}, "amount": 2},
        AgentSchema(name="b"),
    ]).agents
    assert [type(entry) for entry in mixed] == [AgentSchema, AgentPopulationSchema, AgentSchema]


def test_records_from_mappings():
    selector = AgentOrchestratorSchema.model_validate(
        {"name": "s", "type": "AgentOrchestrator", "config": {"children": ["a"], "order_type": "variable"}})
    assert isinstance(selector.config, AgentOrchestratorOptions) and selector.config.children == ["a"]
    coordinated = AgentCoordinatedSchema(name="c", type="AgentCoordinatedSet", config={})
    assert coordinated.model_dump()["type"] is AgentDirector.COORDINATED_SET
    with pytest.raises(ValidationError):
        AgentCoordinatedSchema(type="NoSuchKind")


def test_model_io_spaces_inside_options():
    options = AgentDRLOptions.model_validate({"model_io": {"sensor_space": {"type": "Discrete", "n": 4}}})
    assert options.model_io.sensor_space == Discrete(4)


# -- from_agent --------------------------------------------------------------------------------------------------


class Implementation:
    pass


@pytest.fixture
def encoders(stand_in):
    def serialize_cls(cls):
        return {"cls_name": cls.__name__, "cls_module": cls.__module__, "cls_src": "c3Jj", "cls_deps": []}

    stand_in("nuvra_core.networking.textpacker", SerializerJson=types.SimpleNamespace(serialize_cls=serialize_cls))


class FakeAgent:
    """What from_agent reads of an agent: its options, class, kind, name, teacher test and export."""

    def __init__(self, kind, setup, teacher=True):
        self.brainsetup = setup
        self.config = types.SimpleNamespace(type=kind)
        self.exports = 0
        self._teacher = teacher
        self._impl_cls = Implementation

    @property
    def impl_cls(self):
        self.impl_cls_reads = True
        return self._impl_cls

    def get_name(self):
        return "agent-a"

    def is_teacher(self):
        return self._teacher

    async def export(self):
        self.exports += 1


def test_from_agent_teacher(scenario_module, encoders):
    scenarios = [scenario_module.Scenario("s1"), scenario_module.ScenarioSchema(name="s2"), {"name": "s3"}]
    setup = AgentDRLOptions(scenarios_current_idx=2, use_image_nn=True)
    setup.scenarios = scenarios
    agent = FakeAgent(AgentDirector.TEACHER, setup)
    record = AgentSchema.from_agent(agent)
    assert record.name == "agent-a" and record.type is AgentDirector.TEACHER
    assert [s.name for s in record.config.scenarios] == ["s1", "s2", "s3"]
    assert record.config.impl_cls.cls_name == "Implementation" and record.config.learning is setup.learning
    assert (record.config.scenarios_current_idx, record.config.use_image_nn) == (2, True)
    assert setup.scenarios is scenarios and agent.exports == 1
    AgentSchema.from_agent(agent=agent)
    assert agent.exports == 2
    assert json.loads(record.to_json())["type"] == "AgentTeacher"


def test_from_agent_remote_teacher_writes_no_class(scenario_module, encoders):
    agent = FakeAgent(AgentDirector.TEACHER_GOAL, AgentDRLOptions(remote_address="h:1"))
    record = AgentSchema.from_agent(agent)
    assert (record.config.remote_address, record.config.impl_cls) == ("h:1", None)
    assert not hasattr(agent, "impl_cls_reads")
    assert json.loads(record.to_json())["type"] == "AgentTeacherGoal"


def test_from_agent_controller_keeps_scenarios_and_data(scenario_module, encoders):
    setup = AgentControllerOptions(scenarios=[{"name": "s"}], scenarios_current_idx=1,
                                   impl_cls_data={"guidance": {"g": 1}})
    agent = FakeAgent(AgentDirector.CONTROLLER, setup, teacher=False)
    record = AgentSchema.from_agent(agent)
    assert isinstance(record.config, AgentControllerOptions)
    assert [s.name for s in record.config.scenarios] == ["s"] and record.config.scenarios_current_idx == 1
    assert record.config.impl_cls_data.guidance == {"g": 1} and agent.exports == 0
    reloaded = AgentSchema.model_validate(record.model_dump())
    assert [s.name for s in reloaded.config.scenarios] == ["s"] and reloaded.config.scenarios_current_idx == 1


@pytest.mark.parametrize("kind", [AgentDirector.ORCHESTRATOR, None])
def test_from_agent_refuses_other_kinds(scenario_module, encoders, kind):
    agent = FakeAgent(kind, AgentDRLOptions())
    with pytest.raises(Exception, match=r"Trying to serialize a Agent \(name: 'agent-a'\) without a valid") as caught:
        AgentSchema.from_agent(agent)
    assert type(caught.value) is Exception and agent.exports == 0


# -- from_json ---------------------------------------------------------------------------------------------------


@pytest.fixture
def agent_modules(stand_in):
    class AgentTeacher:
        pass

    class AgentController:
        pass

    class AgentTeacherJson:
        pass

    class Agent:
        def __init__(self, name, impl, schema):
            self.name, self.impl, self.schema = name, impl, schema

    def deserialize_cls(data, ns=None):
        if not isinstance(data, dict):
            raise TypeError("data must be a mapping")
        return type(data["cls_name"], (ns["AgentTeacher"],), {})

    stand_in("nuvra_core.orchestration.agent.tutorbrain", AgentTeacher=AgentTeacher)
    stand_in("nuvra_core.orchestration.agent.helmbrain", AgentController=AgentController)
    stand_in("nuvra_core.orchestration.agent.tutorscript", AgentTeacherJson=AgentTeacherJson)
    deserializer = types.SimpleNamespace(deserialize_cls=deserialize_cls)
    stand_in("nuvra_core.networking.textunpacker", DeserializerJson=deserializer)
    stand_in("nuvra_core.orchestration.agent.agent", Agent=Agent)
    return types.SimpleNamespace(teacher=AgentTeacher, teacher_json=AgentTeacherJson)


RECORD = {"cls_name": "MyTeacher", "cls_src": "c3Jj", "cls_deps": []}


def test_from_json_teacher_from_v1_type(agent_modules):
    data = {"name": "a", "type": "SkillTeacher", "config": {"impl_cls": RECORD}}
    agent = AgentSchema.from_json(data)
    assert agent.name == "a" and agent.schema.type is AgentDirector.TEACHER
    assert agent.impl.__name__ == "MyTeacher" and issubclass(agent.impl, agent_modules.teacher)
    assert isinstance(agent.schema.config, AgentDRLOptions) and data["type"] == "SkillTeacher"


def test_from_json_goal_teacher_keeps_remote_address(agent_modules):
    agent = AgentSchema.from_json({"type": "AgentTeacherGoal", "config": {"remote_address": "h:1"}})
    assert agent.impl is agent_modules.teacher_json and agent.schema.config.remote_address == "h:1"
    assert agent.name == ""


@pytest.mark.parametrize("config, impl", [({"remote_address": "", "impl_cls": "not-an-address"}, None),
                                          ({"impl_cls": "https://host/impl"}, "https://host/impl")])
def test_from_json_remote_and_address_implementations(agent_modules, config, impl):
    agent = AgentSchema.from_json({"type": "AgentController", "config": config})
    assert agent.impl == impl and isinstance(agent.schema.config, AgentControllerOptions)


def test_from_json_builds_model_io_first(agent_modules):
    config = {"impl_cls": RECORD, "model_io": {"action_space": {"type": "Discrete", "n": 2}}}
    agent = AgentSchema.from_json({"type": "AgentTeacher", "config": config})
    assert agent.schema.config.model_io.action_space == Discrete(2)
    assert config["model_io"]["action_space"] == {"type": "Discrete", "n": 2}
    default = AgentSchema.from_json({"type": "AgentTeacher", "config": {"impl_cls": RECORD}})
    assert default.schema.config.model_io.model_dump()["sensor_space"] is None


UNSUPPORTED = "Trying to construct a Agent with unsupported type: '{}'"


@pytest.mark.parametrize("data, error, message", [
    ({"type": "SkillSelector"}, Exception, UNSUPPORTED.format("AgentOrchestrator")),
    ({"type": "AgentCoordinatedSet"}, Exception, UNSUPPORTED.format("AgentCoordinatedSet")),
    ({"type": None}, Exception, UNSUPPORTED.format("None")),
    ({}, ValueError, "Agent document lacks the required key 'type'"),
    ({"type": "AgentTeacher", "config": None}, AttributeError, "get"),
    ({"type": "AgentController", "config": {"impl_cls": "HTTP://x"}}, TypeError, "mapping"),
    ({"type": "AgentTeacher", "config": {"impl_cls": RECORD, "model_io": None}}, TypeError, "'NoneType' object is not iterable"),
    ([], TypeError, "data"),
])
def test_from_json_failures(agent_modules, data, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")) as caught:
        AgentSchema.from_json(data)
    if error is Exception:
        assert type(caught.value) is Exception and str(caught.value) == message


def test_from_json_options_errors_propagate(agent_modules):
    with pytest.raises(ValidationError):
        AgentSchema.from_json({"type": "AgentTeacherGoal", "config": {"scenarios_current_idx": None}})
