"""A template remote agent: copy this file, fill in the hooks, and serve it with

    python -m nuvra_core.networking.remote_agent --path agent.py --host 127.0.0.1 --port 1706

The server loads the one concrete subclass of RemoteAgentServerNuvra defined here. Every hook is a
coroutine and all of them must be written: a class that lacks one is refused, naming what is missing.
help(RemoteAgentServerNuvra) says what each hook receives and returns.
As written, it rewards closeness of the "position" sensor to TARGET and passes actions through.
"""

from nuvra_core.networking import RemoteAgentServerNuvra

TARGET = 10.0


class Agent(RemoteAgentServerNuvra):
    def __init__(self):
        self.remote_url = None

    async def make(self, remote_url):
        """Called once before the first episode; remote_url names the caller's side."""
        self.remote_url = remote_url

    async def reset(self):
        """A new episode begins."""

    async def close(self):
        """The caller is done with this agent."""

    async def filtered_sensor_space(self):
        """The sensors this agent reads, by name."""
        return ["position"]

    async def transform_sensors(self, sensors, action):
        """The sensors as the agent sees them (here: unchanged)."""
        return sensors

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        """The step's reward: here the closer "position" is to TARGET, the higher."""
        return -abs(TARGET - float(transformed_sensors["position"]))

    async def compute_success_criteria(self, transformed_sensors, action):
        """True once the goal is met at this step."""
        return abs(TARGET - float(transformed_sensors["position"])) < 0.5

    async def compute_termination(self, transformed_sensors, action):
        """True when the episode should end for this agent (here: once it succeeded)."""
        return await self.compute_success_criteria(transformed_sensors, action)

    async def compute_action_mask(self, transformed_sensors, action):
        """None allows every action; else one flag per action."""
        return None

    async def transform_action(self, transformed_sensors, action):
        """The action sent to the simulator (here: unchanged)."""
        return action

    async def get_custom_action_space(self):
        """None keeps the orchestration's action space; a gymnasium space (gym.spaces.Discrete(3), ...)
        replaces it."""
        return None
