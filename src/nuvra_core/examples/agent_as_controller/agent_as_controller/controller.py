"""Loads the packaged orchestration and the agent named in agent.txt."""

import json
from pathlib import Path

from nuvra_core.orchestration import Orchestration

HERE = Path(__file__).resolve().parent


def agent_name() -> str:
    return (HERE / "agent.txt").read_text(encoding="utf-8")


def load_orchestration() -> Orchestration:
    with open(HERE / "orchestration.json", encoding="utf-8") as f:
        return Orchestration.from_json(json.load(f))


def load_agent():
    """The agent this project packages, rebuilt from its orchestration document."""
    return load_orchestration().get_node_by_name(agent_name())


class AgentAsController:
    """Holds the packaged agent; what it computes for a simulator is the user's to write."""

    def __init__(self):
        self.orchestration = load_orchestration()
        self.agent = self.orchestration.get_node_by_name(agent_name())

    async def init(self):
        await self.orchestration.init()

    async def compute_action(self, sensors, action_mask=None):
        raise NotImplementedError("compute_action: write what this controller does with its agent")
