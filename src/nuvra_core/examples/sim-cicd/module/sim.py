"""A point walks on a line towards a target; the simulator of the sim-cicd demo image."""

from typing import Any, Dict

import gymnasium as gym
import numpy as np

from nuvra_core.networking.sim.hostnative import ServerNuvra


class CicdSim(ServerNuvra):
    """Observation: position and steps; actions: 0 left, 1 stay, 2 right."""

    def __init__(self):
        self.position, self.steps, self.scenario = 0.0, 0, None
        self.rng = np.random.default_rng()

    async def make(self, env_id: str, env_init: Dict[str, Any]):
        return {"id": env_id}

    async def sensor_space_info(self):
        return gym.spaces.Box(-np.inf, np.inf, shape=(2,), dtype=np.float32)

    async def action_space_info(self):
        return gym.spaces.Discrete(3)

    async def action_space_sample(self):
        return [int(self.rng.integers(3))]

    def _observation(self):
        return np.array([self.position, self.steps], dtype=np.float32)

    async def reset(self):
        self.position, self.steps = 0.0, 0
        return self._observation(), {}

    async def step(self, action):
        self.position += float(int(action) - 1)
        self.steps += 1
        return self._observation(), -abs(10.0 - self.position), self.position >= 10.0, self.steps >= 200, {}

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        self.scenario = scenario

    async def get_scenario(self):
        return self.scenario

    async def get_render(self, render_mode):
        return None
