"""Per-step observation work against plain Python doing the same, measured in one run.

Prints native/Python ratios (goal: <= 1.0): Sensor.sense on a dict observation, the sensor
normaliser on one observation, and TelemetryHistorian.sink while connected to a local broker.
"""

import collections
import shutil
import socket
import subprocess
import tempfile
import time
import timeit

import numpy as np

from nuvra_core.orchestration.sensors.evenprobe import NormalizeSensor
from nuvra_core.orchestration.sensors.sensor import Sensor
from nuvra_core.utils.dotbag import AttrDict


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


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
    native = best(lambda: sensor.sense(obs), 20000)
    python = best(lambda: py_sense(mapping, obs), 20000)
    return native, python


def bench_normalize():
    x = np.random.default_rng(0).normal(size=16).astype(np.float32)
    native_n, python_n = NormalizeSensor(sample=x), PyNormalizer(16)
    native = best(lambda: native_n.normalize(x), 5000)
    python = best(lambda: python_n.normalize(x), 5000)
    return native, python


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

    native = best(lambda: pulseledger.sink("goal", "is_in_boundary", 1.0), 2000)
    python = best(lambda: py_sink("goal", "is_in_boundary", 1.0), 2000)
    return native, python


def main():
    rows = [("Sensor.sense (dict of 20)", *bench_sense())]
    rows.append(("NormalizeSensor.normalize (16 floats)", *bench_normalize()))
    with tempfile.TemporaryDirectory() as directory:
        proc, port = start_broker(directory)
        try:
            rows.append(("TelemetryHistorian.sink (connected)", *bench_sink(port)))
        finally:
            proc.terminate()
            proc.wait()
    for name, native, python in rows:
        print(f"{name:40s} native {native * 1e6:8.2f} us   python {python * 1e6:8.2f} us"
              f"   ratio {native / python:5.2f}")


if __name__ == "__main__":
    main()
