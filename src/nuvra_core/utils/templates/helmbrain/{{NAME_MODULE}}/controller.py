"""{{DESCRIPTION}}"""

from nuvra_core.orchestration.agent.helmbrain import AgentController


class Controller(AgentController):
    """The programmed controller of {{NAME}}: fill in the four hooks."""

    async def compute_action(self, transformed_sensors: dict, action):
        return action

    async def filtered_sensor_space(self):
        return list(self.get_sim_sensor_space())

    async def compute_success_criteria(self, transformed_sensors: dict, action) -> bool:
        return False

    async def compute_termination(self, transformed_sensors: dict, action) -> bool:
        return False
