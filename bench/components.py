"""Simulator steps per second through the kit's client and server against plain grpcio, in one run.

Both sides run over loopback gRPC on one event loop. The kit side steps a simulator whose
observation is a 64x64 float32 frame and 20 floats: the client encodes the action, the server
decodes it, awaits the simulator, encodes the observation, and the client decodes the reply.
The baseline carries the very same request and reply bytes through grpcio to a servicer that
does nothing. Prints the median of kit/baseline steps per second over alternating rounds (goal:
>= 0.8).
"""

import asyncio
import statistics
import sys
import time

import grpc
import numpy as np
from paired import alternate_async, show

from nuvra_core.networking.serializer import Serializer
from nuvra_core.networking.sim.hostnative import ServerNuvra
from nuvra_core.proto.brevantic.v1 import main_pb2 as proto

STEPS = 1000
ROUNDS = 10


class BenchSim(ServerNuvra):
    def __init__(self):
        self.obs = {"frame": np.random.default_rng(0).random((64, 64), dtype=np.float32),
                    "values": np.arange(20, dtype=np.float32)}

    async def make(self, env_id, env_init):
        return None

    async def sensor_space_info(self):
        return None

    async def action_space_info(self):
        return None

    async def action_space_sample(self):
        return [1]

    async def reset(self):
        return self.obs, {}

    async def step(self, action):
        return self.obs, 1.0, False, False, {}

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        return None

    async def get_scenario(self):
        return None

    async def get_render(self, render_mode):
        return None


async def kit_rate(client, steps):
    start = time.perf_counter()
    for _ in range(steps):
        await client.step(1)
    return steps / (time.perf_counter() - start)


async def baseline_server(reply_bytes):
    async def step(request, context):
        return reply_bytes

    handler = grpc.unary_unary_rpc_method_handler(step)
    server = grpc.aio.server()
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("bench.Plain", {"Step": handler}),))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    return server, port


async def baseline_rate(call, request_bytes, steps):
    start = time.perf_counter()
    for _ in range(steps):
        await call(request_bytes)
    return steps / (time.perf_counter() - start)


async def main():
    from nuvra_core.networking.sim import client as sim_client
    from nuvra_core.networking.sim.server import make_in_process

    server = await make_in_process(__file__, "127.0.0.1", 0, {}, protocol="grpc")
    client = sim_client.make("run", "sim", "bench", f"127.0.0.1:{server.port}", {}, protocol="grpc")
    await client.init()
    await client.make()
    await client.reset()

    sim = BenchSim()
    request_bytes = proto.SimStepRequest(action=Serializer.serialize(1)).SerializeToString()
    reply_bytes = proto.SimStepResponse(observation=Serializer.serialize(sim.obs), reward=1.0,
                                        info=Serializer.serialize({})).SerializeToString()
    plain, port = await baseline_server(reply_bytes)
    channel = grpc.aio.insecure_channel(f"127.0.0.1:{port}")
    call = channel.unary_unary("/bench.Plain/Step")
    await kit_rate(client, 200)
    await baseline_rate(call, request_bytes, 200)

    pairs = await alternate_async(lambda: kit_rate(client, STEPS), lambda: baseline_rate(call, request_bytes, STEPS),
                                  ROUNDS)
    await channel.close()
    await client.disconnect()
    await plain.stop(None)
    await server.stop()
    print(f"message: {len(request_bytes)} B request, {len(reply_bytes)} B reply")
    show("ratio kit/plain", pairs, f"  kit client+server {statistics.median(pairs.kit):.0f} steps/s, "
         f"plain grpcio {statistics.median(pairs.base):.0f} steps/s (goal >= 0.8)")

if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
