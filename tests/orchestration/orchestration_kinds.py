"""User classes of the orchestration tests: they travel by value in documents, so every hook is supplied."""

from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher


class Drive(AgentTeacher):
    """A teacher."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def filtered_sensor_space(self):
        return []

    async def transform_action(self, transformed_sensors, action):
        return action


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


class Coach(AgentCoach):
    """The coach of coordinated sets."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False
