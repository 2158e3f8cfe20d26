"""AgentPopulation: copies of one agent, named member by member."""

import json
import pickle
import re

import pytest

from nuvra_core.config.brainsetup import AgentSchema
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedPopulation, AgentPopulation
from nuvra_core.orchestration.scenario import Scenario
from nuvra_core.spaces import Discrete

from .coaches import Skill


def test_built_from_an_implementation(events):
    swarm = AgentPopulation("drone", Skill)
    agent = swarm.get_agent()
    assert type(agent) is Agent and agent.get_name() == "drone" and agent.get_impl_cls() is Skill
    assert swarm.get_impl_cls() is Skill and swarm.get_amount() == 1 and swarm.get_agent_names() == ["drone-1"]
    assert re.fullmatch(r"agent-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", swarm.id)
    assert len(swarm.id) == 42 and AgentPopulation("drone", Skill).id != swarm.id
    assert events[0] == ("choirbrain_created", {"id": swarm.id, "name": "drone", "amount": 1})
    assert str(swarm) == "Coordinated Agent drone"
    assert swarm.is_teacher() and not swarm.is_controller()
    assert not swarm.has_custom_sensor_space() and not swarm.has_custom_action_space()
    assert AgentCoordinatedPopulation is AgentPopulation


def test_built_from_an_agent_keeps_it():
    agent = Agent("pilot", Skill)
    swarm = AgentPopulation("drone", agent, amount=3)
    assert swarm.get_agent() is agent and agent.get_name() == "pilot"
    assert swarm.get_name() == "drone" and swarm.get_agent_names() == ["drone-1", "drone-2", "drone-3"]
    assert swarm.get_agents() == [agent]


@pytest.mark.parametrize(("amount", "stored", "names"), [
    (2.7, 2, ["d-1", "d-2"]),
    (0, 0, []),
    (-1, -1, []),
], ids=["truncated", "zero", "negative"])
def test_amounts(amount, stored, names):
    swarm = AgentPopulation("d", Skill, amount)
    assert swarm.amount == stored and swarm.get_agent_names() == names


@pytest.mark.parametrize(("name", "amount", "argument"), [
    (None, 1, "name"),
    (b"d", 1, "name"),
    ("d", "3", "amount"),
    ("d", None, "amount"),
])
def test_refused_construction(events, name, amount, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}' must be"):
        AgentPopulation(name, Skill, amount)
    assert events == []


def test_work_is_handed_to_the_agent():
    swarm = AgentPopulation("drone", Skill)
    agent = swarm.get_agent()
    space, action = Discrete(4), Discrete(2)
    swarm.set_sim_sensor_space(space)
    swarm.set_action_space(action)
    swarm.set_checkpoint_uri("runs/drone")
    assert agent.get_sim_sensor_space() is space and swarm.get_sim_sensor_space() is space
    assert agent.get_action_space() is action and swarm.get_action_space() is action
    assert agent.get_checkpoint_uri() == "runs/drone" == swarm.get_checkpoint_uri()
    scenario = Scenario(name="windy", initial_state={"wind": 1})
    swarm.add_scenario(scenario)
    assert swarm.get_scenarios() is agent.get_scenarios() and scenario in agent.get_scenarios()
    assert swarm.is_remote() is agent.is_remote() is False
    assert swarm.impl_cls_module is agent.impl_cls_module and swarm.deps == agent.deps


@pytest.mark.parametrize("uri", [None, 3])
def test_the_checkpoint_location_must_be_text(uri):
    swarm = AgentPopulation("drone", Skill)
    with pytest.raises(TypeError, match="argument 'checkpoint_uri' must be str"):
        swarm.set_checkpoint_uri(uri)
    assert swarm.get_agent().get_checkpoint_uri() is None


def test_answers_that_are_no_text_are_refused():
    swarm = AgentPopulation("drone", Skill)
    swarm.name = 5
    with pytest.raises(TypeError):
        swarm.get_name()
    swarm.get_agent().set_checkpoint_uri(7)
    with pytest.raises(TypeError):
        swarm.get_checkpoint_uri()


async def test_export_asks_the_agent():
    swarm = AgentPopulation("drone", Skill)
    assert await swarm.export(organization_id=None, project_id=None) is None
    with pytest.raises(RuntimeError, match="Cannot export agent 'drone'"):
        await swarm.export(organization_id="org", project_id="proj")


async def test_init_rebuilds_only_a_record(journal, member):
    agent = member("pilot")
    swarm = AgentPopulation("drone", agent)
    await swarm.init()
    assert swarm.get_agent() is agent and journal == [("start", "pilot"), ("end", "pilot")]
    swarm.agent = AgentSchema.model_validate(Agent("pilot", Skill).to_json())
    await swarm.init()
    assert type(swarm.get_agent()) is Agent and swarm.get_agent().get_name() == "pilot"
    swarm.agent = None
    with pytest.raises(Exception, match="^A population requires a agent impl$"):
        await swarm.init()


def test_json_form_is_the_plain_mapping():
    swarm = AgentPopulation("drone", Skill, amount=4)
    form = swarm.to_json()
    assert type(form) is dict and list(form) == ["name", "agent", "amount"]
    assert form["name"] == "drone" and form["amount"] == 4 and form["agent"] == swarm.get_agent().to_json()
    read = AgentPopulation.from_json(json.loads(json.dumps(form)))
    assert read.id != swarm.id and (read.get_name(), read.get_amount()) == ("drone", 4)
    assert type(read.get_agent()) is Agent and read.get_agent().get_impl_cls().__name__ == "Skill"
    assert read.to_json() == form


def test_from_json_defaults(monkeypatch):
    handed = []
    monkeypatch.setattr(Agent, "from_json", staticmethod(lambda data: handed.append(data) or Agent("x", Skill)))
    swarm = AgentPopulation.from_json({"agent": {}})
    assert handed == [{}] and swarm.get_name() == "" and swarm.get_amount() == 1


def test_load_from_dir(tmp_path):
    form = AgentPopulation("drone", Skill, amount=2).to_json()
    (tmp_path / "coordinated_population.json").write_text(json.dumps(form), encoding="utf-8")
    for directory in (str(tmp_path), str(tmp_path) + "/"):
        assert AgentPopulation.load_from_dir(directory).to_json() == form
    with pytest.raises(FileNotFoundError):
        AgentPopulation.load_from_dir(str(tmp_path / "absent"))
    (tmp_path / "coordinated_population.json").write_text("{broken", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        AgentPopulation.load_from_dir(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'directory' must be str"):
        AgentPopulation.load_from_dir(None)


def test_with_block_and_pickled_state(events):
    with AgentPopulation("drone", Skill, amount=2) as swarm:
        pass
    events.clear()
    restored = pickle.loads(pickle.dumps(swarm))
    assert restored.id == swarm.id and events == [] and restored.get_agent_names() == ["drone-1", "drone-2"]
    assert restored.get_agent().get_impl_cls() is Skill
    with pytest.raises(ValueError, match="inside"):
        with swarm:
            raise ValueError("inside")

