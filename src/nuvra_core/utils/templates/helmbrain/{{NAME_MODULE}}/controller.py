"""{{DESCRIPTION}}"""

from nuvra_core.orchestration.agent.helmbrain import AgentController


class Controller(AgentController):
    """The programmed controller of {{NAME}}."""

    def compute_action(self, obs, action):
        return action
