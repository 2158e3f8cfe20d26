"""A continuous stirred-tank reactor (CSTR): keep the reactor temperature near its target by
choosing the coolant temperature.

Run as a program it serves the simulator protocol:
    python server.py --host 127.0.0.1 --port 50051 --protocol grpc --env_init "{'target': 330.0}"
Imported (make_in_process), it only defines CstrSim.
"""

import asyncio
import math
from typing import Any, Dict

import gymnasium as gym
import numpy as np

from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.networking.sim.server import serve, server_options

# First-order exothermic reaction A -> B, one explicit Euler step per action (minutes).
FEED_CONCENTRATION = 1.0   # kmol/m3
FEED_TEMPERATURE = 350.0   # K
FLOW_OVER_VOLUME = 1.0     # 1/min
PRE_EXPONENTIAL = 7.2e10   # 1/min
ACTIVATION = 8750.0        # E/R, K
HEAT_OF_REACTION = 209.2   # -dH/(rho*Cp), K m3/kmol
HEAT_TRANSFER = 2.09       # UA/(V*rho*Cp), 1/min
DT = 0.05


class CstrSim(ServerNuvra):
    """Observation: concentration and temperature; action: coolant temperature in [290, 310] K."""

    def __init__(self, env_init: Dict[str, Any] | None = None):
        self.env_init = dict(env_init or {})
        self.target = float(self.env_init.get("target", 330.0))
        self.max_steps = int(self.env_init.get("max_steps", 200))
        self.rng = np.random.default_rng(self.env_init.get("seed"))
        self.scenario: Any = None
        self.concentration, self.temperature, self.steps = 0.9, 305.0, 0

    async def make(self, env_id: str, env_init: Dict[str, Any]):
        self.env_init.update(env_init)
        self.target = float(self.env_init.get("target", self.target))
        return {"id": env_id, "max_episode_steps": self.max_steps}

    async def sensor_space_info(self):
        return gym.spaces.Dict({
            "concentration": gym.spaces.Box(0.0, 1.0, shape=(1,), dtype=np.float32),
            "temperature": gym.spaces.Box(250.0, 500.0, shape=(1,), dtype=np.float32),
        })

    async def action_space_info(self):
        return gym.spaces.Box(290.0, 310.0, shape=(1,), dtype=np.float32)

    async def action_space_sample(self):
        return [float(self.rng.uniform(290.0, 310.0))]

    def _observation(self):
        return {
            "concentration": np.array([self.concentration], dtype=np.float32),
            "temperature": np.array([self.temperature], dtype=np.float32),
        }

    async def reset(self):
        self.concentration, self.temperature, self.steps = 0.9, 305.0, 0
        return self._observation(), {}

    async def step(self, action):
        coolant = float(np.clip(np.asarray(action, dtype=np.float64).reshape(-1)[0], 290.0, 310.0))
        rate = PRE_EXPONENTIAL * math.exp(-ACTIVATION / self.temperature) * self.concentration
        dc = FLOW_OVER_VOLUME * (FEED_CONCENTRATION - self.concentration) - rate
        dt = (FLOW_OVER_VOLUME * (FEED_TEMPERATURE - self.temperature) + HEAT_OF_REACTION * rate
              - HEAT_TRANSFER * (self.temperature - coolant))
        self.concentration = min(max(self.concentration + DT * dc, 0.0), 1.0)
        self.temperature = min(max(self.temperature + DT * dt, 250.0), 500.0)
        self.steps += 1
        reward = -abs(self.target - self.temperature)
        terminated = self.temperature >= 400.0  # runaway
        truncated = self.steps >= self.max_steps
        return self._observation(), reward, terminated, truncated, {"steps": self.steps}

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        self.scenario = scenario

    async def get_scenario(self):
        return self.scenario

    async def get_render(self, render_mode):
        return None


def main(argv=None) -> int:
    args = server_options(
        "python server.py",
        "Serve the CSTR simulator over the simulator protocol until SIGTERM or SIGINT.",
        "127.0.0.1", 50051, argv,
        env_init="The simulator's settings as a Python dict literal, e.g. \"{'target': 330.0, 'seed': 1}\"; "
        "target is the reactor temperature to hold in K (default 330.0), max_steps ends an episode (default 200), "
        "seed seeds action samples")
    if args is None:
        return 2
    # Says where it listens once bound; a port in use ends it in one line, exit 2.
    asyncio.run(serve(CstrSim(args.env_init), args.host, args.port, args.protocol, name="CSTR simulator"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
