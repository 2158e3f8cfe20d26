"""Telemetry scenarios: a script in a fresh interpreter (the historian lives once per process), and a
real paho subscriber on every topic of the broker. Shared by the tests of everything that sinks events."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

# Runs before each scenario: captures the historian's log lines.
PREAMBLE = textwrap.dedent("""\
    import faulthandler, json, logging, sys, time
    faulthandler.dump_traceback_later(60, exit=True)  # a hang shows its threads (a loaded machine is slow)

    class Lines(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.lines = []

        def emit(self, record):
            self.lines.append([record.levelname, record.getMessage()])

    lines = Lines()
    logging.getLogger("nuvra_core.singletons.pulseledger").addHandler(lines)
    logging.getLogger("nuvra_core.singletons.pulseledger").setLevel(logging.DEBUG)
    from nuvra_core.singletons.pulseledger import TelemetryHistorian, pulseledger

    def connected():  # waits for the connection that `enable` makes in the background
        pulseledger._thread_connect.join(15)

    def until(condition, seconds=30):  # a bound against a hang, not a time the test expects
        deadline = time.monotonic() + seconds
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)

    def report(**values):
        print("REPORT " + json.dumps(dict(values, lines=lines.lines)), flush=True)
    """)


class Scenario:
    """One script in a fresh interpreter; `report(...)` in it hands values back."""

    def __init__(self, body: str, preamble: str = PREAMBLE):
        self.proc = subprocess.Popen([sys.executable, "-c", preamble + textwrap.dedent(body)], text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()

    def wait_line(self, marker: str, timeout: float = 90.0) -> str:
        found = {}

        def read():
            for line in self.proc.stdout:
                if line.startswith(marker):
                    found["line"] = line[len(marker):].strip()
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        if "line" not in found:
            self.proc.kill()
            pytest.fail(f"no {marker!r} line; stderr: {self.proc.stderr.read()}")
        return found["line"]

    def send(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout: float = 90.0) -> dict:
        out = json.loads(self.wait_line("REPORT ", timeout))
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the interpreter did not exit: a telemetry thread holds it open")
        out["seconds"] = time.monotonic() - self.started
        out["returncode"] = self.proc.returncode
        out["stderr"] = self.proc.stderr.read()
        return out


class Subscriber:
    """A real paho subscriber on every topic of the broker."""

    def __init__(self, host: str, port: int, login: tuple[str, str] | None = None):
        self.messages: list[tuple[str, bytes]] = []
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, f"test-{uuid.uuid4().hex}")
        if login:
            self.client.username_pw_set(*login)
        subscribed = threading.Event()
        self.client.on_message = lambda c, u, m: self.messages.append((m.topic, m.payload))
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.connect(host, port)
        self.client.subscribe("#")
        self.client.loop_start()
        assert subscribed.wait(10), "the subscription was not acknowledged"

    def on(self, topic: str, count: int, timeout: float = 10.0) -> list[bytes]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [p for t, p in self.messages if t == topic]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return [p for t, p in self.messages if t == topic]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def scenario():
    started = []

    def run(body: str) -> Scenario:
        started.append(Scenario(body))
        return started[-1]

    yield run
    for s in started:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


@pytest.fixture
def subscriber(mqtt_broker):
    s = Subscriber(mqtt_broker.host, mqtt_broker.port)
    yield s
    s.close()


@pytest.fixture
def login_subscriber(login_mqtt_broker):
    s = Subscriber(login_mqtt_broker.host, login_mqtt_broker.port, login=login_mqtt_broker.login)
    yield s
    s.close()
