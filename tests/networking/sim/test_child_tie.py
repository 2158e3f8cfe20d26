"""A simulator child is tied to the thread that started it only when that is the main thread:
the kernel ends a tied child with its starting thread, and a worker thread ends long before the
process does."""

from __future__ import annotations

import asyncio
import socket
import threading
import time

import psutil

from loopback import free_port

from nuvra_core.networking.sim import worldhostkit


def answers(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_a_child_started_on_a_worker_thread_outlives_that_thread():
    port, started = free_port(), {}
    before = {child.pid for child in psutil.Process().children()}

    def start():
        started["server"] = asyncio.run(worldhostkit.create_server(protocol="grpc", host="127.0.0.1", port=port))

    thread = threading.Thread(target=start)
    thread.start()
    thread.join(60)
    assert "server" in started
    try:
        time.sleep(1.0)  # a child tied to the finished thread would be gone by now
        assert answers(port)
    finally:
        # Its loop is gone with the thread: the child is ended by its own pid.
        for child in psutil.Process().children():
            if child.pid not in before:
                child.kill()
                child.wait(10)
