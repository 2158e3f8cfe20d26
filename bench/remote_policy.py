"""Requests served by the policy server through a real redis-server, against the same
onnxruntime session called directly on the same batches.

Two models, each request holding 64 rows of 128 inputs (169 KB of JSON): two hidden layers of 1024
(ReLU) and 8 outputs, where one run takes about 1 ms on one core; and the same with layers of 4096,
where inference is the real work. The redis-server is started here on a free loopback port (it
shares the bench's CPUs) and stopped by pid. Run it pinned (taskset -c N): the server sizes
onnxruntime's pool to the CPUs it may use, and the baseline runs on that same session. Per round the kit side writes N requests ahead ({"inputs": {"sensors": rows}} as JSON, one
XADD each), then starts RemotePolicyEventBase.start() and is timed until the N-th reply is on
the output stream: reading, parsing, conversion to float32, one session run per request, the
reply's JSON, publishing and acknowledging are all inside; the end is the last reply's entry id. The baseline runs the server's own
InferenceSession on the same N float32 arrays, already built. Best of ROUNDS alternating rounds;
prints both rates and the ratio (kit / baseline; the goal is at least 0.7).
"""

import asyncio
import json
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np
import onnx
import redis.asyncio as aioredis
from onnx import TensorProto, helper, numpy_helper

from streams import start_redis  # bench/streams.py: a redis-server on a free loopback port

from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase

ROWS, INPUTS, OUTPUTS = 64, 128, 8
MODELS = [(1024, 300), (4096, 100)]  # hidden width, requests per round
ROUNDS = 3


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


async def kit_round(url, server_model, bodies):
    tag = uuid.uuid4().hex[:8]
    streams = {"compute_action_topic": f"a-{tag}", "update_policy_topic": f"u-{tag}", "output_topic": f"o-{tag}"}
    server = RemotePolicyEventBase("bench", url, **streams)
    await server.connect()
    await server.create_consumer_groups()
    assert await server.load_model(server_model)
    await server.disconnect()
    writer = aioredis.from_url(url)
    for i, body in enumerate(bodies):
        await writer.xadd(streams["compute_action_topic"], {"data": body, "correlation_id": f"c-{i}"})
    start = time.time()
    task = asyncio.create_task(server.start())
    # Looked at rarely, so that the watching takes no CPU from the server; the end is the time
    # Redis gave the last reply (its entry id, in ms), not when this loop noticed it.
    while await writer.xlen(streams["output_topic"]) < len(bodies):
        await asyncio.sleep(0.05)
    [(last_id, last)] = await writer.xrevrange(streams["output_topic"], count=1)
    elapsed = int(last_id.split(b"-")[0]) / 1000 - start
    await server.stop()
    await task
    replies = await writer.xrange(streams["output_topic"])
    assert len(replies) == len(bodies) and all(f[b"data"].startswith(b'{"action"') for _, f in replies), last
    await writer.aclose()
    return elapsed, server.model


def baseline_round(session, arrays):
    start = time.perf_counter()
    for array in arrays:
        session.run(["action"], {"obs": array})
    return time.perf_counter() - start


async def run(url, model_path, n):
    rng = np.random.default_rng(1)
    arrays = [rng.standard_normal((ROWS, INPUTS)).astype(np.float32) for _ in range(n)]
    bodies = [json.dumps({"inputs": {"sensors": a.tolist()}}) for a in arrays]
    kit, base = [], []
    for _ in range(ROUNDS):
        elapsed, session = await kit_round(url, model_path, bodies)
        kit.append(elapsed)
        base.append(baseline_round(session, arrays))  # the server's own session
    return min(kit), min(base)


def main():
    proc, url = start_redis()
    try:
        for hidden, n in MODELS:
            model_path = build_model(Path(tempfile.mkdtemp()) / "policy.onnx", hidden)
            kit, base = asyncio.run(run(url, model_path, n))
            kit_rate, base_rate = n / kit, n / base
            print(f"hidden layers of {hidden}: policy server {kit_rate:.0f} requests/s, onnxruntime direct "
                  f"{base_rate:.0f} requests/s ({ROWS} rows of {INPUTS} a request)")
            print(f"ratio (hidden {hidden}): {kit_rate / base_rate:.2f}")
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
