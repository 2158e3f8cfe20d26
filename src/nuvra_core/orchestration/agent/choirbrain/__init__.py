"""The coordinated agents: sets of distinct agents, populations of copies of one agent."""

from nuvra_core.orchestration.agent.choirbrain.choirbrain import AgentCoordinated
from nuvra_core.orchestration.agent.choirbrain.choirset import AgentCoordinatedSet
from nuvra_core.orchestration.agent.choirbrain.brainswarm import AgentPopulation
from nuvra_core.orchestration.agent.choirbrain.reader import from_json

AgentCoordinatedPopulation = AgentPopulation

__all__ = [
    "AgentCoordinated",
    "AgentCoordinatedPopulation",
    "AgentCoordinatedSet",
    "AgentPopulation",
    "from_json",
]
