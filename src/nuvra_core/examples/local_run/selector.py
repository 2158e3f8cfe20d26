"""The selector of the local run's orchestration (orchestration.json names it by module)."""

from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher


class TeacherSelector(AgentTeacher):
    """The selector's own hooks: it passes the simulator's reward on and never ends an episode."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def filtered_sensor_space(self):
        return ["position", "steps"]

    async def transform_action(self, transformed_sensors, action):
        return action
