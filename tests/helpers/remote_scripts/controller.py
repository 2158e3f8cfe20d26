"""A remote controller: acts on the sign of sensor "x"; serves on --host/--port when run."""

import argparse
import asyncio

from nuvra_core.networking.remote_controller.hostnative import ServerNuvra
from nuvra_core.networking.remote_controller.server import serve


class SignController(ServerNuvra):
    def __init__(self):
        self.calls = []

    async def make(self, remote_url, version):
        self.calls.append(("make", remote_url, version))

    async def reset(self):
        self.calls.append(("reset",))

    async def compute_action(self, transformed_sensors):
        if "boom" in transformed_sensors:
            raise ValueError("boom")
        return 1 if transformed_sensors["x"] > 0 else 0

    async def compute_success_criteria(self, transformed_sensors, action):
        return transformed_sensors["x"] > 10 and action == 1

    async def compute_termination(self, transformed_sensors, action):
        return transformed_sensors["x"] < -10

    async def transform_sensors(self, sensors, action):
        return {"x": sensors["x"] * 2, "last": action}

    async def filtered_sensor_space(self):
        return ["x"]

    async def action_space_sample(self):
        return [{"x": 3.0}]

    async def step(self, action):
        return await self.compute_action(action)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    asyncio.run(serve(SignController(), args.host, args.port))
