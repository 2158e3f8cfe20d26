"""The coordinated-agent reader an orchestration document is loaded with."""

import pytest

from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation, from_json

from .coaches import Skill, TeamCoach


def test_reads_each_kind_by_its_form():
    team = AgentCoordinatedSet("team", TeamCoach, agents=[Agent("a", Skill)])
    swarm = AgentPopulation("drone", Skill, amount=2)
    read_team, read_swarm = from_json(team.to_json()), from_json(swarm.to_json())
    assert type(read_team) is AgentCoordinatedSet and read_team.to_json() == team.to_json()
    assert type(read_swarm) is AgentPopulation and read_swarm.to_json() == swarm.to_json()


@pytest.mark.parametrize(("data", "error", "message"), [
    ({"name": "t", "type": "AgentTeacher", "config": {}}, ValueError, "Not a coordinated agent.*'AgentTeacher'"),
    ({"name": "t"}, ValueError, "Not a coordinated agent.*\\['name'\\]"),
    ({"name": "t", "agent": {}, "amount": 1, "type": None}, ValueError, "Not a coordinated agent"),
    ('{"name": "t"}', TypeError, "Coordinated agent document must be a mapping, not str"),
], ids=["agent-kind", "no-form", "population-with-type", "text"])
def test_anything_else_is_refused(data, error, message):
    with pytest.raises(error, match=message):
        from_json(data)
