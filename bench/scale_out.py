"""Scale-out of the agent node: 1, 2 and 4 processors of one consumer group, each a child process,
on one redis-server (started here on a free loopback port, stopped by pid).

DRIVERS driver processes keep EPISODES episodes going at once: each episode writes one "step"
entry for its own lane and writes the next when the reply with that correlation id came back on
the output stream (every driver reads all replies and keeps its own). The lane component answers
at once, so the figure is the node's own cost; the drivers are several processes so that they are
not what limits four processors. Each round measures every count, in turns of order; prints the
median steps/s of each count, the median of the rounds' ratios to one processor (the goal is at
least 0.8 x N), and how many requests were answered twice (none should be: no processor dies).
"""

import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import uuid
from collections import Counter

import redis.asyncio as aioredis
from paired import Pairs, show
from streams import start_redis, typical_step

EPISODES = 64
STEPS = 8000
DRIVERS = 4
COUNTS = (1, 2, 4)
ROUNDS = 3


def serve(url, input_topic, output_topic, group, consumer):
    """The child: one agent node under EventBase.start()."""
    from event_pipeline import Agent, FixedAction

    from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
    from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor

    async def main():
        context = AgentProcessorContext()
        context.agent = Agent()
        node = EventAgentProcessor(context, FixedAction, redis_url=url, input_topic=input_topic,
                                   output_topic=output_topic, consumer_group=group, consumer_name=consumer)
        await node.init()
        await node.start()

    asyncio.run(main())


async def drive(url, input_topic, output_topic, prefix, episodes, steps):
    """`episodes` episodes at once until `steps` steps were answered; returns (start, end, answers)
    with wall-clock times, comparable between drivers."""
    client = aioredis.from_url(url)
    waiting = {}
    answers = Counter()
    done = asyncio.Event()

    async def read_replies():
        last = "0-0"
        while not done.is_set():
            reply = await client.xread({output_topic: last}, count=500, block=200)
            for _, entries in reply or []:
                for entry_id, fields in entries:
                    last = entry_id
                    cid = fields[b"correlation_id"].decode()
                    if not cid.startswith(prefix):
                        continue
                    answers[cid] += 1
                    if cid in waiting:
                        waiting.pop(cid).set_result(None)

    payload = typical_step()
    remaining = steps

    async def episode(k):
        nonlocal remaining
        lane = f"{prefix}sim-{k}"
        data = dict(payload, sim_id=lane, episode_id=f"episode-{k}")
        i = 0
        while remaining > 0:
            remaining -= 1
            cid = f"{lane}-{i}"
            data["episode_step"] = i
            answer = asyncio.get_running_loop().create_future()
            waiting[cid] = answer
            await client.xadd(input_topic, {"data": json.dumps(data), "correlation_id": cid, "unique_id": lane})
            await asyncio.wait_for(answer, 30)
            i += 1

    reader = asyncio.create_task(read_replies())
    start = time.time()
    await asyncio.gather(*(episode(k) for k in range(episodes)))
    end = time.time()
    done.set()
    await reader
    await client.aclose()
    return start, end, answers


def drive_child(url, input_topic, output_topic, prefix):
    """A driver process: prints its start, end, steps answered and requests answered twice."""
    start, end, answers = asyncio.run(drive(url, input_topic, output_topic, prefix, EPISODES // DRIVERS,
                                            STEPS // DRIVERS))
    twice = sum(1 for c in answers.values() if c > 1)
    print(json.dumps([start, end, sum(answers.values()), twice]))


async def warm_up(url, input_topic, consumers):
    """Until every processor has joined the group (each read once)."""
    client = aioredis.from_url(url)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if len(await client.xinfo_consumers(input_topic, group_of(input_topic))) >= consumers:
                break
        except aioredis.ResponseError:  # the group is not there yet
            pass
        await asyncio.sleep(0.1)
    await client.aclose()


def group_of(input_topic):
    return f"g-{input_topic}"


def measure(url, count):
    n = uuid.uuid4().hex[:8]
    input_topic, output_topic = f"si-{n}", f"so-{n}"
    children = [subprocess.Popen([sys.executable, __file__, "--serve", url, input_topic, output_topic,
                                  group_of(input_topic), f"node-{i}"]) for i in range(count)]
    try:
        asyncio.run(warm_up(url, input_topic, count))
        drivers = [subprocess.Popen([sys.executable, __file__, "--drive", url, input_topic, output_topic, f"d{i}-"],
                                    stdout=subprocess.PIPE, text=True) for i in range(DRIVERS)]
        results = [json.loads(d.communicate(timeout=600)[0]) for d in drivers]
    finally:
        for child in children:
            child.send_signal(signal.SIGTERM)
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(child.pid, signal.SIGKILL)
                child.wait()
    start, end = min(r[0] for r in results), max(r[1] for r in results)
    return sum(r[2] for r in results) / (end - start), sum(r[3] for r in results)


def main():
    proc, url = start_redis()
    try:
        pairs = {count: Pairs() for count in COUNTS[1:]}
        twice = dict.fromkeys(COUNTS, 0)
        for i in range(ROUNDS):
            rates = {}
            for count in (COUNTS if i % 2 == 0 else reversed(COUNTS)):
                rates[count], repeated = measure(url, count)
                twice[count] += repeated
            for count in COUNTS[1:]:
                pairs[count].add(rates[count], rates[1])
        first = next(iter(pairs.values()))
        print(f"1 processor(s): {statistics.median(first.base):.0f} steps/s, answered twice: {twice[1]}")
        for count in COUNTS[1:]:
            print(f"{count} processor(s): {statistics.median(pairs[count].kit):.0f} steps/s, "
                  f"answered twice: {twice[count]}")
        for count in COUNTS[1:]:
            show(f"ratio {count} / 1", pairs[count], f"  (goal {0.8 * count:.1f})")
    finally:
        proc.terminate()
        proc.wait(10)

if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(*sys.argv[2:7])
    elif sys.argv[1:2] == ["--drive"]:
        drive_child(*sys.argv[2:6])
    else:
        main()
