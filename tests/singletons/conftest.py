"""A fresh interpreter per telemetry scenario (the historian lives once per process), and a real subscriber."""

from __future__ import annotations

import os
import pwd
import shutil
import socket
import subprocess
import threading
import time
import types

import pytest
from loopback import port_open
from telemetry_scenarios import login_subscriber, scenario, subscriber  # noqa: F401  (fixtures)


@pytest.fixture
def silent_listener():
    """A listener of ours that accepts connections and never answers."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    accepted = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.1)
        while not stop.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join()
    for conn in accepted:
        conn.close()
    server.close()


class HeldBroker:
    """A stand-in for an MQTT broker whose acceptance comes when the test says: it takes one
    client, reads its CONNECT, and on `answer()` sends the CONNACK of MQTT 3.1.1 that accepts it
    (packet type 0x20, remaining length 2, no session present, return code 0); what the client
    sends afterwards is read and dropped. `port` is where it listens."""

    CONNACK = b"\x20\x02\x00\x00"

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.client = None
        self.taken = threading.Event()
        self.thread = threading.Thread(target=self.take, daemon=True)
        self.thread.start()

    def take(self):
        self.client, _ = self.server.accept()
        self.client.recv(65536)  # the CONNECT
        self.taken.set()

    def answer(self):
        assert self.taken.wait(15), "no client connected"
        self.client.sendall(self.CONNACK)
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        try:
            while self.client.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        if self.client is not None:
            self.client.close()
        self.server.close()


@pytest.fixture
def held_broker():
    broker = HeldBroker()
    yield broker
    broker.close()


@pytest.fixture
def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def restart_broker(own_mqtt_broker):
    """Starts the test's own mosquitto again, on its port and from its settings, once the test stopped it."""

    def restart():
        conf = own_mqtt_broker.directory / "mosquitto.conf"
        own_mqtt_broker.proc = subprocess.Popen([shutil.which("mosquitto"), "-c", str(conf)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not port_open(own_mqtt_broker.port):
            assert own_mqtt_broker.proc.poll() is None and time.monotonic() < deadline, "mosquitto did not start again"
            time.sleep(0.05)

    return restart


@pytest.fixture
def ipv6_mqtt_broker(tmp_path):
    """A mosquitto of the test's own listening on [::1] only; `login` is the one user it accepts
    (None: anonymous)."""
    started = []

    def start(login: tuple[str, str] | None = None):
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            port = s.getsockname()[1]
        access = "allow_anonymous true\n"
        if login:
            passwords = tmp_path / "passwords"
            subprocess.run([shutil.which("mosquitto_passwd"), "-b", "-c", str(passwords), *login], check=True,
                           capture_output=True)
            passwords.chmod(0o600)
            # mosquitto started by root reads its files as an unprivileged user unless told to stay
            access = f"user {pwd.getpwuid(os.getuid()).pw_name}\nallow_anonymous false\npassword_file {passwords}\n"
        conf = tmp_path / "mosquitto-ipv6.conf"
        conf.write_text(f"listener {port} ::1\n{access}persistence false\nlog_dest file {tmp_path / 'mosquitto.log'}\n")
        proc = subprocess.Popen([shutil.which("mosquitto"), "-c", str(conf)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)
        started.append(proc)
        deadline = time.monotonic() + 10
        while True:
            assert proc.poll() is None and time.monotonic() < deadline, "mosquitto did not listen on [::1]"
            with socket.socket(socket.AF_INET6) as probe:
                if probe.connect_ex(("::1", port)) == 0:
                    break
            time.sleep(0.05)
        return types.SimpleNamespace(host="::1", port=port, login=login)

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(10)
