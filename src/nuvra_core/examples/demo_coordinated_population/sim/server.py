"""The coordinated population demo: a swarm of drones ("drone-1", "drone-2", ...) spreads over a
line of cells. Each step takes one move per drone; each drone sees its cell and its neighbours.

Run as a program it serves the simulator protocol:
    python server.py --host 127.0.0.1 --port 50051 --protocol grpc --env_init "{'members': 4}"
Imported (make_in_process), it only defines CoordinatedPopulationSim.
"""

import asyncio
from typing import Any, Dict

import gymnasium as gym
import numpy as np

from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.networking.sim.server import serve, server_options

CELLS = 16


def member_names(count: int):
    return [f"drone-{i}" for i in range(1, count + 1)]


class CoordinatedPopulationSim(ServerNuvra):
    """Per drone: (position, drones on the same cell); actions: 0 left, 1 stay, 2 right."""

    def __init__(self, env_init: Dict[str, Any] | None = None):
        self.env_init = dict(env_init or {})
        self.members = member_names(int(self.env_init.get("members", 3)))
        self.max_steps = int(self.env_init.get("max_steps", 100))
        self.rng = np.random.default_rng(self.env_init.get("seed"))
        self.scenario: Any = None
        self.positions = {name: 0 for name in self.members}
        self.steps = 0

    async def make(self, env_id: str, env_init: Dict[str, Any]):
        self.env_init.update(env_init)
        self.members = member_names(int(self.env_init.get("members", len(self.members))))
        self.positions = {name: 0 for name in self.members}
        return {"id": env_id, "agents": list(self.members), "max_episode_steps": self.max_steps}

    async def sensor_space_info(self):
        one = gym.spaces.Box(0.0, float(CELLS), shape=(2,), dtype=np.float32)
        return gym.spaces.Dict({name: one for name in self.members})

    async def action_space_info(self):
        return gym.spaces.Dict({name: gym.spaces.Discrete(3) for name in self.members})

    async def action_space_sample(self):
        return [{name: int(self.rng.integers(3)) for name in self.members}]

    def _observation(self):
        counts = {}
        for p in self.positions.values():
            counts[p] = counts.get(p, 0) + 1
        return {name: np.array([p, counts[p]], dtype=np.float32) for name, p in self.positions.items()}

    async def reset(self):
        self.positions = {name: 0 for name in self.members}
        self.steps = 0
        return self._observation(), {}

    async def step(self, action):
        action = action if isinstance(action, dict) else {}
        for name in self.members:
            move = int(action.get(name, 1)) - 1
            self.positions[name] = min(max(self.positions[name] + move, 0), CELLS - 1)
        self.steps += 1
        spread = len(set(self.positions.values()))
        terminated = spread == len(self.members)
        truncated = self.steps >= self.max_steps
        return self._observation(), float(spread), terminated, truncated, {"spread": spread}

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
        "Serve the coordinated population demo simulator over the simulator protocol until SIGTERM or SIGINT.",
        "127.0.0.1", 50051, argv,
        env_init="The simulator's settings as a Python dict literal, e.g. \"{'members': 4, 'seed': 1}\"; "
        "members is the number of drones (default 3), max_steps ends an episode (default 100), seed seeds action samples")
    if args is None:
        return 2
    # Says where it listens once bound; a port in use ends it in one line, exit 2.
    asyncio.run(serve(CoordinatedPopulationSim(args.env_init), args.host, args.port, args.protocol, name="Coordinated population simulator"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
