"""Simulator steps through the perceptor node on a real redis-server, against a plain redis-py relay
doing the same perceptor work.

One redis-server (started here on a free loopback port, stopped by pid) and one driver: it writes
one simulator "step" entry (20 sensors), waits for the forwarded step on the output stream (XREAD)
and writes the next. The kit's side is EventPerceptorProcessor under EventBase.start() with two
local perceptors, each adding one key, so the figure is the node's cost around them: dispatch,
session lookup, episode check, the concurrent perceptors, the merge and the forwarded step. The
baseline is redis-py alone: XREADGROUP, json.loads, a copy of the sensors, the same two perceptors
under asyncio.gather, the merge, json.dumps of the same forwarded step, XADD and XACK. Prints the
median of the rounds' rate ratios (kit / baseline) over alternating rounds, and both rates.
"""

import asyncio
import functools
import json
import time
import uuid

import redis.asyncio as aioredis
from event_pipeline import STEPS, baseline_round, processor_round
from streams import compare

from nuvra_core.networking.remote_perceptor.v2.sightrelay import EventPerceptorProcessor
from nuvra_core.orchestration.perceptor import Perceptor

ROUNDS = 7


class Speed:
    async def compute(self, obs_spec, obs):
        return {"speed": obs["sensor_1"] * 2.0}


class Heading:
    async def compute(self, obs_spec, obs):
        return {"heading": obs["sensor_2"] - 1.0}


async def kit_round(url, payload):
    n = uuid.uuid4().hex[:8]
    perceptors = [Perceptor(perceptor_name="speed", impl_cls=Speed), Perceptor(perceptor_name="heading", impl_cls=Heading)]
    p = EventPerceptorProcessor(sightbodys=perceptors, redis_url=url, input_topic=f"ki-{n}", output_topic=f"ko-{n}",
                                consumer_group=f"g-{n}")
    return await processor_round(p, url, payload)


async def plain_relay(url, input_topic, output_topic, stop):
    client = aioredis.from_url(url)
    await client.xgroup_create(input_topic, "g", id="0", mkstream=True)
    speed, heading = Speed(), Heading()
    while not stop.is_set():
        reply = await client.xreadgroup("g", "c", {input_topic: ">"}, count=10, block=100)
        ids = []
        for _, entries in reply or []:
            for entry_id, fields in entries:
                data = json.loads(fields[b"data"].decode())
                result = data["result"]
                sensors = dict(result["sim_sensors"])
                for output in await asyncio.gather(speed.compute(None, sensors), heading.compute(None, sensors)):
                    sensors.update(output)
                out = {"type": "step",
                       "result": {"sim_sensors": sensors, "sim_reward": result.get("sim_reward", 0.0),
                                  "sim_terminated": result.get("sim_terminated", False),
                                  "truncated": result.get("truncated", False), "info": result.get("info", {})},
                       "sim_id": data.get("sim_id"), "episode_id": data.get("episode_id"),
                       "message_id": entry_id.decode(), "correlation_id": fields[b"correlation_id"].decode(),
                       "episode_step": data.get("episode_step")}
                await client.xadd(output_topic, {"data": json.dumps(out), "timestamp": str(time.time()),
                                                 "correlation_id": fields[b"correlation_id"].decode(),
                                                 "unique_id": fields[b"unique_id"].decode()})
                ids.append(entry_id)
        if ids:
            await client.xack(input_topic, "g", *ids)
    await client.aclose()


def main():
    compare(kit_round, functools.partial(baseline_round, relay=plain_relay), STEPS, "perceptor node",
            "redis-py relay", "steps/s", rounds=ROUNDS)


if __name__ == "__main__":
    main()
