"""A remote perceptor: adds the sum of the observation's numbers; serves on --host/--port when run."""

import argparse
import asyncio

from nuvra_core.networking.remote_perceptor.hostnative import ServerNuvra
from nuvra_core.networking.remote_perceptor.server import serve


class SumPerceptor(ServerNuvra):
    def __init__(self):
        self.calls = []
        self.remote_url = None

    async def make(self, remote_url):
        self.calls.append(("make", remote_url))
        self.remote_url = remote_url

    async def reset(self):
        self.calls.append(("reset",))

    async def perceive(self, obs_spec, obs):
        self.calls.append(("perceive", obs_spec, obs))
        if "boom" in obs:
            raise ValueError("boom")
        return {"total": float(sum(float(v) for v in obs.values())), "spec": repr(obs_spec), "url": self.remote_url}

    async def action_space_sample(self):
        return [{"a": 1.0, "b": 2.0}]

    async def step(self, action):
        return await self.perceive(None, action)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    asyncio.run(serve(SumPerceptor(), args.host, args.port))
