"""Episode steps through the agent node on a real redis-server, against a plain redis-py relay.

Both sides use one redis-server (started here on a free loopback port, stopped by pid) and the
same driver: it writes one "step" entry (the simulator's answer: sensors, reward, flags) to the
relay's input stream, waits for the reply on the output stream (XREAD), and writes the next.
The kit's relay is EventAgentProcessor under EventBase.start(), with a lane component whose
compute_step returns a fixed action at once, so the figure is the node's own cost. The baseline
relay is redis-py alone doing the same XREADGROUP, json.loads, json.dumps of a reply, XADD and
XACK with no work. Prints both step rates and their ratio (kit / baseline).

The simulator node is not part of this run yet: the figure covers the agent relay alone.
"""

import asyncio
import json
import time
import uuid

import redis.asyncio as aioredis
from streams import compare

from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor

STEPS = 1000
ROUNDS = 3
ACTION = ("a", {}, {}, 0.0, False, False, False)


class FixedAction:
    def __init__(self, context, observation_schema_bundle=None):
        self.policy = "fixed"

    async def init(self):
        pass

    async def compute_step(self, **kw):
        return ACTION

    def is_done(self):
        return False


class Agent:
    def get_name(self):
        return "bench"


async def drive(client, input_topic, output_topic, payload):
    last = "0-0"
    start = time.perf_counter()
    for i in range(STEPS):
        payload["episode_step"] = i
        await client.xadd(input_topic, {"data": json.dumps(payload), "correlation_id": f"c-{i}",
                                        "unique_id": "sim-1"})
        while True:
            reply = await client.xread({output_topic: last}, count=1, block=5000)
            if reply:
                last = reply[0][1][-1][0]
                break
    return time.perf_counter() - start


async def kit_round(url, payload):
    n = uuid.uuid4().hex[:8]
    context = AgentProcessorContext()
    context.agent = Agent()
    p = EventAgentProcessor(context, FixedAction, redis_url=url, input_topic=f"ki-{n}", output_topic=f"ko-{n}",
                            consumer_group=f"g-{n}")
    return await processor_round(p, url, payload)


async def processor_round(p, url, payload):
    """One driven round through processor `p` under EventBase.start(), stopped and disconnected after."""
    await p.init()
    task = asyncio.create_task(p.start())
    client = aioredis.from_url(url)
    while not p._is_running:
        await asyncio.sleep(0.01)
    elapsed = await drive(client, p.input_topic, p.output_topic, payload)
    await p.stop()
    await task
    await p.disconnect()
    await client.aclose()
    return elapsed


async def plain_relay(url, input_topic, output_topic, stop):
    client = aioredis.from_url(url)
    await client.xgroup_create(input_topic, "g", id="0", mkstream=True)
    while not stop.is_set():
        reply = await client.xreadgroup("g", "c", {input_topic: ">"}, count=10, block=100)
        ids = []
        for _, entries in reply or []:
            for entry_id, fields in entries:
                data = json.loads(fields[b"data"].decode())
                out = {"type": "step", "result": {"action": ACTION[0]}, "sim_id": data.get("sim_id"),
                       "episode_step": data.get("episode_step")}
                await client.xadd(output_topic, {"data": json.dumps(out), "timestamp": str(time.time()),
                                                 "correlation_id": fields[b"correlation_id"].decode(),
                                                 "unique_id": fields[b"unique_id"].decode()})
                ids.append(entry_id)
        if ids:
            await client.xack(input_topic, "g", *ids)
    await client.aclose()


async def baseline_round(url, payload, relay=plain_relay):
    n = uuid.uuid4().hex[:8]
    stop = asyncio.Event()
    task = asyncio.create_task(relay(url, f"bi-{n}", f"bo-{n}", stop))
    client = aioredis.from_url(url)
    await asyncio.sleep(0.1)
    elapsed = await drive(client, f"bi-{n}", f"bo-{n}", payload)
    stop.set()
    await task
    await client.aclose()
    return elapsed


def main():
    compare(kit_round, baseline_round, STEPS, "agent node", "redis-py relay", "steps/s", rounds=ROUNDS)


if __name__ == "__main__":
    main()
