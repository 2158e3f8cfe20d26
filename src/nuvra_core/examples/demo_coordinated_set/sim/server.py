"""The coordinated agent set demo: two named agents, "picker" and "packer", share one conveyor.
Each step takes one action per agent; each agent sees its own readings.

Run as a program it serves the simulator protocol:
    python server.py --host 127.0.0.1 --port 50051 --protocol grpc --env_init "{}"
Imported (make_in_process), it only defines CoordinatedSetSim.
"""

import asyncio
from typing import Any, Dict

import gymnasium as gym
import numpy as np

from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.networking.sim.server import serve, server_options

AGENTS = ("picker", "packer")


class CoordinatedSetSim(ServerNuvra):
    """Per agent: readings (queue length, own load); actions: 0 wait, 1 work."""

    def __init__(self, env_init: Dict[str, Any] | None = None):
        self.env_init = dict(env_init or {})
        self.max_steps = int(self.env_init.get("max_steps", 100))
        self.rng = np.random.default_rng(self.env_init.get("seed"))
        self.scenario: Any = None
        self._clear()

    def _clear(self):
        self.queue, self.packed, self.steps = 5, 0, 0
        self.load = {name: 0 for name in AGENTS}

    async def make(self, env_id: str, env_init: Dict[str, Any]):
        self.env_init.update(env_init)
        return {"id": env_id, "agents": list(AGENTS), "max_episode_steps": self.max_steps}

    async def sensor_space_info(self):
        one = gym.spaces.Box(0.0, np.inf, shape=(2,), dtype=np.float32)
        return gym.spaces.Dict({name: one for name in AGENTS})

    async def action_space_info(self):
        return gym.spaces.Dict({name: gym.spaces.Discrete(2) for name in AGENTS})

    async def action_space_sample(self):
        return [{name: int(self.rng.integers(2)) for name in AGENTS}]

    def _observation(self):
        return {name: np.array([self.queue, self.load[name]], dtype=np.float32) for name in AGENTS}

    async def reset(self):
        self._clear()
        return self._observation(), {}

    async def step(self, action):
        action = action if isinstance(action, dict) else {}
        if int(action.get("picker", 0)) and self.queue > 0:
            self.queue -= 1
            self.load["picker"] += 1
        if int(action.get("packer", 0)) and self.load["picker"] > 0:
            self.load["picker"] -= 1
            self.packed += 1
        self.load["packer"] = self.packed
        self.steps += 1
        terminated = self.queue == 0 and self.load["picker"] == 0
        truncated = self.steps >= self.max_steps
        return self._observation(), float(self.packed), terminated, truncated, {"packed": self.packed}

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
        "Serve the coordinated agent set demo simulator over the simulator protocol until SIGTERM or SIGINT.",
        "127.0.0.1", 50051, argv,
        env_init="The simulator's settings as a Python dict literal, e.g. \"{'max_steps': 50, 'seed': 1}\"; "
        "max_steps ends an episode (default 100), seed seeds action samples")
    if args is None:
        return 2
    # Says where it listens once bound; a port in use ends it in one line, exit 2.
    asyncio.run(serve(CoordinatedSetSim(args.env_init), args.host, args.port, args.protocol, name="Coordinated set simulator"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
