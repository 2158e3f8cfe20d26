"""A demo simulator: a point walks on a line towards a target.

Run as a program it serves the simulator protocol:
    python server.py --host 127.0.0.1 --port 50051 --protocol grpc --env_init "{'max_steps': 100}"
Imported (make_in_process), it only defines DemoSim.
"""

import asyncio
import os
import sys
from typing import Any, Dict

import gymnasium as gym
import numpy as np

from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.networking.sim.server import serve, server_options

CHECKPOINT_DIR = "/tmp/nuvra"


def whole_number(settings: Dict[str, Any], key: str, default, least: int):
    """settings[key] as an int of at least `least` (`default` when absent), or a ValueError naming both."""
    value = settings.get(key, default)
    if value is None and default is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value) or value < least:
        raise ValueError(f"{key} must be a whole number of at least {least}, not {value!r}")
    return int(value)


class DemoSim(ServerNuvra):
    """Observation: a 64x64 float32 frame and 20 float readings; actions: 0 left, 1 stay, 2 right."""

    def __init__(self, env_init: Dict[str, Any] | None = None):
        self.env_init = dict(env_init or {})
        self.max_steps = whole_number(self.env_init, "max_steps", 200, 1)
        self.scenario: Any = None
        self.position = 0.0
        self.steps = 0
        self.rng = np.random.default_rng(whole_number(self.env_init, "seed", None, 0))
        self.frame = np.zeros((64, 64), dtype=np.float32)
        self.readings = np.zeros(20, dtype=np.float32)

    async def make(self, env_id: str, env_init: Dict[str, Any]):
        max_steps = whole_number({**self.env_init, **env_init}, "max_steps", self.max_steps, 1)
        self.env_init.update(env_init)
        self.max_steps = max_steps
        os.makedirs(CHECKPOINT_DIR, exist_ok=True)
        return {"id": env_id, "max_episode_steps": self.max_steps}

    async def sensor_space_info(self):
        return gym.spaces.Dict(
            {
                "frame": gym.spaces.Box(0.0, 1.0, shape=(64, 64), dtype=np.float32),
                "readings": gym.spaces.Box(-np.inf, np.inf, shape=(20,), dtype=np.float32),
            }
        )

    async def action_space_info(self):
        return gym.spaces.Discrete(3)

    async def action_space_sample(self):
        return [int(self.rng.integers(3))]

    def _observation(self):
        self.readings[0] = self.position
        self.readings[1] = self.steps
        return {"frame": self.frame, "readings": self.readings}

    async def reset(self):
        self.position = 0.0
        self.steps = 0
        return self._observation(), {}

    async def step(self, action):
        self.position += float(int(action) - 1)
        self.steps += 1
        terminated = self.position >= 10.0
        truncated = self.steps >= self.max_steps
        return self._observation(), -abs(10.0 - self.position), terminated, truncated, {"steps": self.steps}

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        self.scenario = scenario

    async def get_scenario(self):
        return self.scenario

    async def get_render(self, render_mode):
        return self.frame if render_mode == "rgb_array" else None


def main(argv=None) -> int:
    args = server_options(
        "python server.py",
        "Serve the demo simulator over the simulator protocol until SIGTERM or SIGINT.",
        "127.0.0.1", 50051, argv,
        env_init="The simulator's settings as a Python dict literal, e.g. \"{'max_steps': 100, 'seed': 1}\"; "
        "max_steps (default 200) ends an episode, seed seeds action samples")
    if args is None:
        return 2
    try:
        sim = DemoSim(args.env_init)
    except ValueError as e:  # told before it serves, as the other option mistakes are
        print(f"error: --env_init: {e}", file=sys.stderr)
        return 2
    # serve() says where it listens once the address is bound, in the form it can be used in.
    asyncio.run(serve(sim, args.host, args.port, args.protocol, name="Demo simulator"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
