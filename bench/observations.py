"""Per-step observation work against plain Python doing the same, measured in one run.

Prints native/Python ratios, the median over alternating rounds (goal: <= 1.0): Sensor.sense on a
dict observation, the sensor normaliser on one observation, and TelemetryHistorian.sink while
connected to a local broker.
"""

import collections
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

import numpy as np
from paired import per_call, show

from nuvra_core.orchestration.sensors.evenprobe import NormalizeSensor
from nuvra_core.orchestration.sensors.sensor import Sensor
from nuvra_core.utils.dotbag import AttrDict


def py_sense(mapping, obs):
    value = mapping(AttrDict(obs))
    if value is None:
        raise RuntimeError("returned None")
    return value


class PyNormalizer:
    def __init__(self, d):
        self.mean, self.var, self.count = [0.0] * d, [1.0] * d, 1e-4

    def normalize(self, obs, epsilon=1e-8):
        obs = np.asarray(obs, np.float32).reshape(1, -1)
        m, v = np.array(self.mean, np.float32), np.array(self.var, np.float32)
        bm, bv, n = obs.mean(axis=0), obs.var(axis=0), obs.shape[0]
        delta = bm - m
        total = self.count + n
        new_mean = m + delta * n / total
        m2 = v * self.count + bv * n + np.square(delta) * self.count * n / total
        self.mean = new_mean.astype(np.float32).tolist()
        self.var = (m2 / total).astype(np.float32).tolist()
        self.count = total
        return (obs - np.array(self.mean, np.float32)) / np.sqrt(np.array(self.var, np.float32) + epsilon)


def bench_sense():
    obs = {f"k{i}": float(i) for i in range(20)}
    sensor = Sensor("k3", sensor_mapping="lambda s: s['k3']")
    mapping = sensor.lambda_callable
    return per_call(lambda: sensor.sense(obs), lambda: py_sense(mapping, obs), 5000)


def bench_normalize():
    x = np.random.default_rng(0).normal(size=16).astype(np.float32)
    native_n, python_n = NormalizeSensor(sample=x), PyNormalizer(16)
    return per_call(lambda: native_n.normalize(x), lambda: python_n.normalize(x), 2000)


def start_broker(directory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = f"{directory}/mosquitto.conf"
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    proc = subprocess.Popen([binary, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("mosquitto did not start")


def bench_sink(port):
    from nuvra_core.singletons.pulseledger import pulseledger

    pulseledger.enable("bench", f"mqtt://127.0.0.1:{port}")
    pulseledger._thread_connect.join(15)  # enable connects in the background
    queue = collections.deque()
    client = pulseledger._client

    def py_sink(category, category_sub="", data=None):
        if client is not None and client.is_connected():
            queue.append({"run_id": "bench", "source": "sdk", "category": category, "category_sub": category_sub,
                          "data": {} if data is None else data})

    return per_call(lambda: pulseledger.sink("goal", "is_in_boundary", 1.0),
                    lambda: py_sink("goal", "is_in_boundary", 1.0), 1000)


def main():
    rows = [("Sensor.sense (dict of 20)", bench_sense())]
    rows.append(("NormalizeSensor.normalize (16 floats)", bench_normalize()))
    with tempfile.TemporaryDirectory() as directory:
        proc, port = start_broker(directory)
        try:
            rows.append(("TelemetryHistorian.sink (connected)", bench_sink(port)))
        finally:
            proc.terminate()
            proc.wait()
    for name, pairs in rows:
        show(f"{name} native/python", pairs, f"  native {statistics.median(pairs.kit) * 1e6:.2f} us, "
             f"python {statistics.median(pairs.base) * 1e6:.2f} us")

if __name__ == "__main__":
    main()
