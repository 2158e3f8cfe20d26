"""Requests served by the policy server through a real redis-server, against the server a user
would otherwise write, and against the same model called directly on the same batches.

Two models, each request holding 64 rows of 128 inputs (169 KB of JSON): two hidden layers of 1024
(ReLU) and 8 outputs, where one run takes about 1 ms on one core; and the same with layers of 4096,
where inference is the real work. The redis-server is started here on a free loopback port (it
shares the bench's CPUs) and stopped by pid. Run it as users do (all CPUs) and pinned
(taskset -c N).

Per round each side gets fresh streams with N requests written ahead ({"inputs": {"sensors": rows}}
as JSON, one XADD each), then starts serving and is timed until the N-th reply is on the output
stream; the end is the last reply's entry id (the time Redis took it), so the watching costs
nothing. Reading, parsing, conversion to float32, one session run per request, the reply's JSON,
publishing and acknowledging are all inside. The kit's time per request is then printed by
stage, as the server's lane measures it on the thread that serves the requests (read, the wait for
the numbers, the input's conversion, the run, the reply, publishing and acknowledging, and the
serving loop between batches), with all but the run set against one direct run.
- kit: RemotePolicyEventBase.start().
- peer: plain redis.asyncio with hiredis on the same streams in the same order: XREADGROUP of up to
  10, then per request json.loads, np.asarray(..., float32), InferenceSession.run, json.dumps of
  the same reply, XADD, XACK.
- direct: InferenceSession.run on the N float32 arrays, already built, twice: with onnxruntime's
  defaults, and with the server's pool settings (its threads sleep between runs instead of
  spinning), whichever is faster where the machine is busy.
Pinned, every session's pool is sized to the CPUs the process may use, as anyone pinning would (the
default pool would put a thread per core of the machine on one CPU). The peer gets the server's
pool settings too, so that its ratio measures only what happens around the run. Prints the median
rates of ROUNDS alternating rounds, and the medians of the rounds' ratios of the kit's rate over the
peer's and over each direct one.
"""

import asyncio
import json
import os
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import redis.asyncio as aioredis
from onnx import TensorProto, helper, numpy_helper

from paired import Pairs, show
from streams import start_redis  # bench/streams.py: a redis-server on a free loopback port

from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase, _lane_stages

ROWS, INPUTS, OUTPUTS = 64, 128, 8
MODELS = [(1024, 300), (4096, 100)]  # hidden width, requests per round
ROUNDS = 5
GROUP = "bench-group"


def build_model(path: Path, hidden: int) -> str:
    rng = np.random.default_rng(0)

    def weights(name, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32), name)

    inits = [weights("W1", (INPUTS, hidden)), weights("W2", (hidden, hidden)), weights("W3", (hidden, OUTPUTS))]
    nodes = [helper.make_node("MatMul", ["obs", "W1"], ["h1"]), helper.make_node("Relu", ["h1"], ["r1"]),
             helper.make_node("MatMul", ["r1", "W2"], ["h2"]), helper.make_node("Relu", ["h2"], ["r2"]),
             helper.make_node("MatMul", ["r2", "W3"], ["action"])]
    graph = helper.make_graph(nodes, "policy", [helper.make_tensor_value_info("obs", TensorProto.FLOAT, ["N", INPUTS])],
                              [helper.make_tensor_value_info("action", TensorProto.FLOAT, ["N", OUTPUTS])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def session(model_path, spinning):
    options = ort.SessionOptions()
    allowed, total = len(os.sched_getaffinity(0)), os.cpu_count()
    if allowed < total:
        options.intra_op_num_threads = allowed
    if not spinning:
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    return ort.InferenceSession(model_path, sess_options=options, providers=["CPUExecutionProvider"])


def fresh_streams():
    tag = uuid.uuid4().hex[:8]
    return {"compute_action_topic": f"a-{tag}", "update_policy_topic": f"u-{tag}", "output_topic": f"o-{tag}"}


async def timed(writer, streams, bodies, serve):
    """Writes the requests, runs `serve()` as a task until the last reply is out; the seconds from
    the start to the last reply's entry id."""
    for i, body in enumerate(bodies):
        await writer.xadd(streams["compute_action_topic"], {"data": body, "correlation_id": f"c-{i}"})
    start = time.time()
    task = asyncio.create_task(serve())
    # Looked at rarely, so that the watching takes no CPU from the server.
    while await writer.xlen(streams["output_topic"]) < len(bodies):
        await asyncio.sleep(0.05)
    [(last_id, last)] = await writer.xrevrange(streams["output_topic"], count=1)
    elapsed = int(last_id.split(b"-")[0]) / 1000 - start
    replies = await writer.xrange(streams["output_topic"])
    assert len(replies) == len(bodies) and all(f[b"data"].startswith(b'{"action"') for _, f in replies), last
    assert [f[b"correlation_id"] for _, f in replies] == [f"c-{i}".encode() for i in range(len(bodies))]
    return elapsed, task


async def kit_round(url, writer, model_path, bodies, stages):
    streams = fresh_streams()
    server = RemotePolicyEventBase("bench", url, consumer_group=GROUP, **streams)
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(model_path)
    await server.disconnect()
    _lane_stages()
    elapsed, task = await timed(writer, streams, bodies, server.start)
    for name, seconds in _lane_stages().items():
        stages[name] = stages.get(name, 0) + seconds
    await server.stop()
    await task
    return elapsed


async def peer_serve(client, session, model_path, streams, n):
    topic, output = streams["compute_action_topic"], streams["output_topic"]
    input_name, output_name = session.get_inputs()[0].name, session.get_outputs()[0].name
    served = 0
    while served < n:
        batches = await client.xreadgroup(GROUP, "peer", {topic: ">"}, count=10, block=100)
        for _, entries in batches:
            for entry_id, fields in entries:
                data = json.loads(fields[b"data"])
                inputs = data.get("inputs", data)
                obs = np.asarray(inputs["sensors"], dtype=np.float32)
                if obs.ndim == 1:
                    obs = obs.reshape(1, -1)
                action = session.run([output_name], {input_name: obs})[0].tolist()
                if len(action) == 1:
                    action = action[0]
                correlation = fields.get(b"correlation_id")
                unique = fields.get(b"unique_id")
                reply = {"action": action, "model_path": model_path, "timestamp": time.time(),
                         "message_id": entry_id.decode(),
                         "correlation_id": correlation.decode() if correlation is not None else None,
                         "unique_id": unique.decode() if unique is not None else None}
                envelope = {"data": json.dumps(reply), "timestamp": str(time.time())}
                if correlation:
                    envelope["correlation_id"] = correlation
                await client.xadd(output, envelope)
                await client.xack(topic, GROUP, entry_id)
                served += 1


async def peer_round(url, writer, session, model_path, bodies):
    streams = fresh_streams()
    client = aioredis.from_url(url)
    await client.xgroup_create(streams["compute_action_topic"], GROUP, id="0", mkstream=True)
    elapsed, task = await timed(writer, streams, bodies,
                                lambda: peer_serve(client, session, model_path, streams, len(bodies)))
    await task
    await client.aclose()
    return elapsed


def direct_round(session, arrays):
    input_name, output_name = session.get_inputs()[0].name, session.get_outputs()[0].name
    start = time.perf_counter()
    for array in arrays:
        session.run([output_name], {input_name: array})
    return time.perf_counter() - start


async def run(url, model_path, n):
    rng = np.random.default_rng(1)
    arrays = [rng.standard_normal((ROWS, INPUTS)).astype(np.float32) for _ in range(n)]
    bodies = [json.dumps({"inputs": {"sensors": a.tolist()}}) for a in arrays]
    defaults, sleeping = session(model_path, True), session(model_path, False)
    writer = aioredis.from_url(url)
    peer, direct, direct_sleeping = Pairs(), Pairs(), Pairs()
    stages = {}
    for i in range(ROUNDS):
        # The kit's round goes first in every other round, so neither side always runs warm.
        if i % 2 == 0:
            kit = n / await kit_round(url, writer, model_path, bodies, stages)
        rates = (n / await peer_round(url, writer, sleeping, model_path, bodies), n / direct_round(defaults, arrays),
                 n / direct_round(sleeping, arrays))
        if i % 2:
            kit = n / await kit_round(url, writer, model_path, bodies, stages)
        for pairs, rate in zip((peer, direct, direct_sleeping), rates):
            pairs.add(kit, rate)
    await writer.flushdb()
    await writer.aclose()
    return peer, direct, direct_sleeping, stages


def show_stages(hidden, stages, direct_rate):
    """The kit's time per request by stage, on the thread that serves it, over every kit round."""
    served = stages.pop("requests")
    per = {name: seconds / served * 1e6 for name, seconds in stages.items()}
    own = sum(per.values()) - per["run"]
    print(f"stages (hidden {hidden}), us per request over {served}: "
          + ", ".join(f"{name} {us:.0f}" for name, us in per.items())
          + f"; all but the run {own:.0f} us, {own / (1e6 / direct_rate):.2f} of a direct run with the server's pool"
          " settings")


def main():
    allowed = len(os.sched_getaffinity(0))
    print(f"on {allowed} of {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    proc, url = start_redis()
    try:
        for hidden, n in MODELS:
            model_path = build_model(Path(tempfile.mkdtemp()) / "policy.onnx", hidden)
            peer, direct, sleeping, stages = asyncio.run(run(url, model_path, n))
            print(f"hidden layers of {hidden}: policy server {statistics.median(peer.kit):.0f} requests/s, "
                  f"redis.asyncio server {statistics.median(peer.base):.0f} requests/s, onnxruntime direct "
                  f"{statistics.median(direct.base):.0f} requests/s (defaults), {statistics.median(sleeping.base):.0f} "
                  f"requests/s (the server's pool settings); {ROWS} rows of {INPUTS} a request")
            show(f"ratio (hidden {hidden}) kit / peer", peer)
            show(f"ratio (hidden {hidden}) kit / direct", direct)
            show(f"ratio (hidden {hidden}) kit / direct with the server's pool settings", sleeping)
            show_stages(hidden, stages, statistics.median(sleeping.base))
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
