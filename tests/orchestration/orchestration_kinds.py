"""User classes of the orchestration tests: they travel by value in documents, so every hook is supplied.

The teacher and the coach are those of the coordinated-agent tests."""

from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.perceptor import PerceptorImpl

from .agent.choirbrain.coaches import Skill as Drive, TeamCoach as Coach

__all__ = ["Coach", "Depth", "Drive", "Steer"]


class Steer(AgentController):
    """A programmed controller."""

    async def compute_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return []

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False


class Depth(PerceptorImpl):
    """A perceptor implementation."""

    async def compute(self, obs_spec, obs):
        return {"depth": obs["z"] * 2}

    def filtered_sensor_space(self, obs):
        return obs
