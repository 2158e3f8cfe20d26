"""Episode steps through the event nodes on a real redis-server, against plain redis-py relays.

Two figures, each measured in this run against its own baseline, on one redis-server (started
here on a free loopback port, stopped by pid):

1. The agent node alone. A driver writes one "step" entry (the simulator's answer: sensors,
   reward, flags) to the relay's input stream, waits for the reply on the output stream (XREAD)
   and writes the next. The kit's relay is EventAgentProcessor under EventBase.start(), with a
   lane component whose compute_step returns a fixed action at once, so the figure is the node's
   own cost. The baseline relay is redis-py alone doing the same XREADGROUP, json.loads,
   json.dumps of a reply, XADD and XACK with no work.
2. The pipeline: simulator node, then agent node. The driver writes a "reset", then "step"
   requests carrying the agent's last action to the simulator node's input, and waits for each
   agent reply. The simulator node steps the example simulator (examples/demo/sim/server.py,
   a child process over loopback gRPC: a 64x64 float32 frame and 20 readings per observation)
   and publishes its answer, which the agent node reads. The baseline is two redis-py relays
   doing that same relay work: the first reads the request, steps the same simulator through the
   same gRPC client, writes its answer as JSON and acknowledges; the second answers it as in 1.

Prints for each figure the median of the rate ratios (kit / baseline) over alternating rounds, and
both step rates.
"""

import asyncio
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import redis.asyncio as aioredis
from paired import alternate_async, show
from streams import start_redis, typical_step, wait_for_port

import nuvra_core
from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor

STEPS = 1000
PIPELINE_STEPS = 300
ROUNDS = 5
ACTION = ("a", {}, {}, 0.0, False, False, False)
STAY = (1, {}, {}, 0.0, False, False, False)  # the example simulator's "stay": episodes never end
DEMO_SIM = Path(nuvra_core.__file__).parent / "examples" / "demo" / "sim" / "server.py"


class FixedAction:
    def __init__(self, context, observation_schema_bundle=None):
        self.policy = "fixed"

    async def init(self):
        pass

    async def compute_step(self, **kw):
        return ACTION

    def is_done(self):
        return False


class Stay(FixedAction):
    async def compute_step(self, **kw):
        return STAY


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


async def plain_loop(url, input_topic, output_topic, stop, answer):
    """A redis-py relay: XREADGROUP, json.loads, `answer` (the reply and its unique id), json.dumps,
    XADD, and one XACK per batch."""
    client = aioredis.from_url(url)
    await client.xgroup_create(input_topic, "g", id="0", mkstream=True)
    while not stop.is_set():
        reply = await client.xreadgroup("g", "c", {input_topic: ">"}, count=10, block=100)
        ids = []
        for _, entries in reply or []:
            for entry_id, fields in entries:
                out, unique_id = await answer(json.loads(fields[b"data"].decode()), entry_id, fields)
                await client.xadd(output_topic, {"data": json.dumps(out, default=as_json), "timestamp": str(time.time()),
                                                 "correlation_id": fields[b"correlation_id"].decode(),
                                                 "unique_id": unique_id})
                ids.append(entry_id)
        if ids:
            await client.xack(input_topic, "g", *ids)
    await client.aclose()


def plain_relay(url, input_topic, output_topic, stop, action=ACTION[0]):
    async def answer(data, entry_id, fields):
        out = {"type": "step", "result": {"action": action}, "sim_id": data.get("sim_id"),
               "episode_step": data.get("episode_step")}
        return out, fields[b"unique_id"].decode()

    return plain_loop(url, input_topic, output_topic, stop, answer)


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


def start_sim():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([sys.executable, str(DEMO_SIM), "--host", "127.0.0.1", "--port", str(port),
                             "--env_init", "{'max_steps': 1000000000}"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if wait_for_port(port, 30.0):
        return proc, f"127.0.0.1:{port}"
    os.kill(proc.pid, signal.SIGKILL)
    raise RuntimeError("the example simulator did not start")


async def drive_pipeline(client, sim_input, agent_output):
    """Reset, then PIPELINE_STEPS steps, each written once the agent answered the last."""
    last = "0-0"
    start = time.perf_counter()
    for i in range(PIPELINE_STEPS + 1):
        data = {"type": "reset"} if i == 0 else {"type": "step", "action": action}
        data.update(sim_id="sim-1", episode_id="episode-1", request_id=f"r-{i}")
        await client.xadd(sim_input, {"data": json.dumps(data), "correlation_id": f"c-{i}"})
        while True:
            reply = await client.xread({agent_output: last}, count=1, block=5000)
            if reply:
                last, fields = reply[0][1][-1]
                action = json.loads(fields[b"data"])["result"]["action"]
                break
    return time.perf_counter() - start


async def kit_pipeline_round(url, address):
    n = uuid.uuid4().hex[:8]
    sim = EventSimProcessor(env_init={"sim_address": address}, redis_url=url, input_topic=f"ksi-{n}",
                            output_topic=f"kso-{n}", consumer_group=f"ks-{n}")
    context = AgentProcessorContext()
    context.agent = Agent()
    agent = EventAgentProcessor(context, Stay, redis_url=url, input_topic=sim.output_topic,
                                output_topic=f"kao-{n}", consumer_group=f"ka-{n}")
    await asyncio.gather(sim.init(), agent.init())
    tasks = [asyncio.create_task(sim.start()), asyncio.create_task(agent.start())]
    client = aioredis.from_url(url)
    while not (sim._is_running and agent._is_running):
        await asyncio.sleep(0.01)
    elapsed = await drive_pipeline(client, sim.input_topic, agent.output_topic)
    await asyncio.gather(sim.stop(), agent.stop())
    await asyncio.gather(*tasks)
    for part in sim.get_all_worldparts().values():
        await part.sim_client.disconnect()
    await client.aclose()
    return elapsed


def as_json(value):
    return value.tolist() if isinstance(value, np.ndarray) else float(value)


def plain_sim_relay(url, input_topic, output_topic, sim, stop):
    steps = 0

    async def answer(data, entry_id, fields):
        nonlocal steps
        if data["type"] == "reset":
            observation, info = await sim.reset()
            reward, terminated, truncated, steps = 0.0, False, False, 0
        else:
            observation, reward, terminated, truncated, info = await sim.step(data["action"])
            steps += 1
        out = {"type": "step", "result": {"sim_sensors": observation, "sim_reward": reward,
                                          "sim_terminated": terminated, "truncated": truncated, "info": info},
               "sim_id": data["sim_id"], "episode_id": data["episode_id"], "request_id": data["request_id"],
               "message_id": entry_id.decode(), "correlation_id": fields[b"correlation_id"].decode(),
               "episode_step": steps}
        return out, data["sim_id"]

    return plain_loop(url, input_topic, output_topic, stop, answer)


async def baseline_pipeline_round(url, address):
    n = uuid.uuid4().hex[:8]
    sim = sim_client.make(run_id="bench", sim_id="sim-1", env_id="env-sim-1", address=address, env_init={})
    await sim.init()
    stop = asyncio.Event()
    relays = [asyncio.create_task(plain_sim_relay(url, f"bsi-{n}", f"bso-{n}", sim, stop)),
              asyncio.create_task(plain_relay(url, f"bso-{n}", f"bao-{n}", stop, action=STAY[0]))]
    client = aioredis.from_url(url)
    await asyncio.sleep(0.2)
    elapsed = await drive_pipeline(client, f"bsi-{n}", f"bao-{n}")
    stop.set()
    await asyncio.gather(*relays)
    await sim.disconnect()
    await client.aclose()
    return elapsed


async def run(url, address):
    payload = typical_step()

    async def kit():
        return STEPS / await kit_round(url, payload)

    async def base():
        return STEPS / await baseline_round(url, payload)

    async def kit_pipe():
        return PIPELINE_STEPS / await kit_pipeline_round(url, address)

    async def base_pipe():
        return PIPELINE_STEPS / await baseline_pipeline_round(url, address)

    return await alternate_async(kit, base, ROUNDS), await alternate_async(kit_pipe, base_pipe, ROUNDS)


def main():
    children = []
    try:
        proc, url = start_redis()
        children.append(proc)
        sim, address = start_sim()
        children.append(sim)
        node, pipeline = asyncio.run(run(url, address))
    finally:
        for p in reversed(children):
            p.terminate()
            p.wait(10)
    show("ratio agent node/redis-py relay", node, f"  agent node {statistics.median(node.kit):.0f} steps/s, "
         f"redis-py relay {statistics.median(node.base):.0f} steps/s")
    show("ratio simulator node + agent node/two redis-py relays", pipeline,
         f"  nodes {statistics.median(pipeline.kit):.0f} steps/s, relays {statistics.median(pipeline.base):.0f} steps/s")

if __name__ == "__main__":
    main()
