"""User classes of the coordinated-agent tests: they travel by value in documents.

Both supply every hook, as user classes do: a class still holding abstract methods pickles
its set of them in no fixed order, and its record would differ from one writing to the next.
"""

from nuvra_core.orchestration.agent.agent import AgentTeacher
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach


class TeamCoach(AgentCoach):
    """The coach class of the sets under test: rewards the team's progress."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False


class Skill(AgentTeacher):
    """The implementation of every member agent."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def filtered_sensor_space(self):
        return []

    async def transform_action(self, transformed_sensors, action):
        return action
