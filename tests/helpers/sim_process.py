"""The example simulator (examples/demo/sim/server.py) as a child of this interpreter.

``SimProcess(port, protocol="grpc")`` serves gRPC (or HTTP) on 127.0.0.1:port and returns once the port accepts connections;
``stop()`` ends that child by its pid. ``SimContainers`` plays what a simulator image does inside
a container for the Docker engine and broker stand-ins: ``on_start``/``on_stop`` for
``DockerEngine`` (serving on the host port published for 1337/tcp, or the one published, or on
a host-network container's ``PORT``), ``on_spawn``/``on_release``
for ``ContainerBroker`` (serving on a free port and answering its address). ``close()`` stops
every child still running. ``Answers`` is a small in-process client for odd answers.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from loopback import free_port, port_open

import nuvra_core

DEMO = Path(nuvra_core.__file__).parent / "examples" / "demo" / "sim" / "server.py"


class SimProcess:
    def __init__(self, port: int, timeout: float = 30.0, protocol: str = "grpc"):
        self.port = port
        self.process = subprocess.Popen(
            [sys.executable, str(DEMO), "--host", "127.0.0.1", "--port", str(port), "--protocol", protocol],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not port_open(port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the example simulator did not serve on port {port}")
            time.sleep(0.05)

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def stop(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(10)


class SimContainers:
    def __init__(self):
        self.lock = threading.Lock()
        self.running: dict[str, SimProcess] = {}  # container id -> its simulator

    def _add(self, key: str, sim: SimProcess) -> None:
        with self.lock:
            self.running[key] = sim

    def _stop(self, key: str) -> None:
        with self.lock:
            sim = self.running.pop(key, None)
        if sim is not None:
            sim.stop()

    # DockerEngine hooks
    def on_start(self, record: dict) -> None:
        # A published port (1337/tcp for images that serve there) is where the simulator serves;
        # a container on the host network publishes nothing and serves on its PORT variable.
        bindings = record["HostConfig"].get("PortBindings") or {}
        binding = bindings.get("1337/tcp") or next(iter(bindings.values()), None)
        if binding:
            port = int(binding[0]["HostPort"])
        else:
            port = int(next(e for e in record["Config"]["Env"] if e.startswith("PORT=")).split("=", 1)[1])
        self._add(record["Id"], SimProcess(port))

    def on_stop(self, record: dict) -> None:
        self._stop(record["Id"])

    # ContainerBroker hooks
    def on_spawn(self, record: dict) -> None:
        sim = SimProcess(free_port())
        self._add(record["container_id"], sim)
        record["address"] = sim.address

    def on_release(self, job: str, container_id: str) -> None:
        self._stop(container_id)

    def close(self) -> None:
        for key in list(self.running):
            self._stop(key)


class Answers:
    """A simulator client answering fixed values (an exception given as answer is raised); each
    call lands in `calls` as (name, args). For shapes the example simulator never answers."""

    def __init__(self, **answers):
        self.answers, self.calls = answers, []

    def __getattr__(self, name):
        async def call(*args):
            self.calls.append((name, args))
            answer = self.answers.get(name)
            if isinstance(answer, Exception):
                raise answer
            return answer
        return call
