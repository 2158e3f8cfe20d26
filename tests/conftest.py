"""Real services for the tests: redis-server and mosquitto on free loopback ports."""

from __future__ import annotations

import asyncio
import dataclasses
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from child_stop import stop_child


def pytest_configure(config):
    # A suite started as a shell's background job (`scripts/test.sh &`) inherits SIGINT ignored, and
    # every child would too: the kit rightly keeps such a signal ignored, so the tests that send
    # SIGINT would see nothing happen. The tests that mean an ignored signal set it themselves.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # Under pytest-xdist each worker has a temporary folder of its own (children inherit TMPDIR):
    # tests that look at what the kit left in the temporary folder see only their own worker's.
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker and not hasattr(config, "worker_tmpdir"):
        config.worker_tmpdir = tempfile.mkdtemp(prefix=f"nuvra-{worker}-")
        os.environ["TMPDIR"] = tempfile.tempdir = config.worker_tmpdir


def pytest_unconfigure(config):
    if hasattr(config, "worker_tmpdir"):
        shutil.rmtree(config.worker_tmpdir, ignore_errors=True)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_binary(name: str, package: str) -> str:
    path = shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/usr/bin/{name}") if os.access(p, os.X_OK)), None
    )
    if path is None:
        pytest.fail(f"{name} is not installed: install the Debian package '{package}'", pytrace=False)
    return path


def wait_for_port(port: int, proc: subprocess.Popen, log: Path, timeout: float = 60.0) -> None:
    # Waits while the service lives: the bound stands for a hang, a busy machine starts it late.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"service exited with {proc.returncode}: {log.read_text(errors='replace')}", pytrace=False)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"service did not listen on port {port} within {timeout}s", pytrace=False)


@dataclasses.dataclass
class Service:
    """A service process started for the tests; stopped by its own pid."""

    host: str
    port: int
    proc: subprocess.Popen
    directory: Path

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    scheme: str = ""

    def stop(self) -> None:
        stop_child(self.proc)


def start_redis(directory: Path, port: int | None = None) -> Service:
    binary = require_binary("redis-server", "redis-server")
    port = port or free_port()
    log = directory / f"redis-{port}.log"
    args = [binary, "--port", str(port), "--bind", "127.0.0.1", "--dir", str(directory),
            "--save", "", "--appendonly", "no", "--logfile", str(log)]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_for_port(port, proc, log)
    return Service("127.0.0.1", port, proc, directory, scheme="redis")


def start_mosquitto(directory: Path, settings: str = "allow_anonymous true\n") -> Service:
    """A mosquitto on a free loopback port; `settings` are its access lines (anonymous by default)."""
    binary = require_binary("mosquitto", "mosquitto")
    port = free_port()
    conf = directory / "mosquitto.conf"
    log = directory / "mosquitto.log"
    conf.write_text(f"listener {port} 127.0.0.1\n{settings}persistence false\nlog_dest file {log}\n")
    proc = subprocess.Popen([binary, "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_for_port(port, proc, log)
    return Service("127.0.0.1", port, proc, directory, scheme="mqtt")


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A real redis-server for the whole session."""
    service = start_redis(tmp_path_factory.mktemp("redis"))
    yield service
    service.stop()


@pytest.fixture
async def client(redis_server):
    """A redis.asyncio client of the session's redis-server."""
    import redis.asyncio as aioredis

    c = aioredis.from_url(redis_server.url)
    yield c
    await c.aclose()


@pytest.fixture(scope="session")
def mqtt_broker(tmp_path_factory):
    """A real mosquitto broker for the whole session."""
    service = start_mosquitto(tmp_path_factory.mktemp("mosquitto"))
    yield service
    service.stop()


@pytest.fixture
def start_own_redis(tmp_path):
    """Starts redis-servers of the test's own (start_own_redis(port=None)), which the test may stop
    by their pid and start again on the same port; all are stopped after the test."""
    services = []

    def start(port: int | None = None) -> Service:
        services.append(start_redis(tmp_path, port))
        return services[-1]

    yield start
    for service in services:
        service.stop()


@pytest.fixture
def own_mqtt_broker(tmp_path):
    """A mosquitto broker of the test's own, which the test may stop (by its pid)."""
    service = start_mosquitto(tmp_path)
    yield service
    service.stop()


MQTT_LOGIN = ("telemetry", "s3cret@word")


@pytest.fixture
def login_mqtt_broker(tmp_path):
    """A mosquitto of the test's own that accepts only the user and password in its `login`."""
    passwords = tmp_path / "passwords"
    tool = require_binary("mosquitto_passwd", "mosquitto")
    subprocess.run([tool, "-b", "-c", str(passwords), *MQTT_LOGIN], check=True, capture_output=True)
    passwords.chmod(0o600)
    service = start_mosquitto(tmp_path, own_user_setting() + f"allow_anonymous false\npassword_file {passwords}\n")
    service.login = MQTT_LOGIN
    yield service
    service.stop()


def own_user_setting() -> str:
    # mosquitto started by root reads its files as an unprivileged user unless told to stay.
    return f"user {pwd.getpwuid(os.getuid()).pw_name}\n"


def make_tls_certificates(directory: Path) -> None:
    """ca.crt, and server.crt with server.key for 127.0.0.1 signed by it, in `directory`."""
    tool = require_binary("openssl", "openssl")

    def openssl(*args):
        subprocess.run([tool, *args], check=True, capture_output=True, cwd=directory)

    # The extensions a CA and a server certificate must have for strict verification (CPython 3.13's
    # default context sets VERIFY_X509_STRICT): key usage on both, key identifiers linking them.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "1",
            "-subj", "/CN=nuvra-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext", "subjectKeyIdentifier=hash")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (directory / "san.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                       "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
                                       "authorityKeyIdentifier=keyid,issuer\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "1", "-extfile", "san.ext")


@pytest.fixture
def tls_mqtt_broker(tmp_path):
    """A mosquitto of the test's own that speaks only TLS, with a certificate for 127.0.0.1 from a CA
    made here; the CA's file is the broker's `ca_file`."""
    make_tls_certificates(tmp_path)
    settings = (own_user_setting() + f"allow_anonymous true\ncafile {tmp_path / 'ca.crt'}\n"
                f"certfile {tmp_path / 'server.crt'}\nkeyfile {tmp_path / 'server.key'}\n")
    service = start_mosquitto(tmp_path, settings)
    service.ca_file = str(tmp_path / "ca.crt")
    yield service
    service.stop()


@pytest.fixture
def tls_redis(tmp_path):
    """A redis-server of the test's own that speaks only TLS, with a certificate for 127.0.0.1 from a
    CA made here (the service's `ca_file`); clients show no certificate of their own."""
    make_tls_certificates(tmp_path)
    binary = require_binary("redis-server", "redis-server")
    port = free_port()
    log = tmp_path / f"redis-tls-{port}.log"
    proc = subprocess.Popen([binary, "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1",
                             "--tls-cert-file", str(tmp_path / "server.crt"),
                             "--tls-key-file", str(tmp_path / "server.key"),
                             "--tls-ca-cert-file", str(tmp_path / "ca.crt"), "--tls-auth-clients", "no",
                             "--dir", str(tmp_path), "--save", "", "--appendonly", "no", "--logfile", str(log)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_for_port(port, proc, log)
    service = Service("127.0.0.1", port, proc, tmp_path, scheme="rediss")
    service.ca_file = str(tmp_path / "ca.crt")
    yield service
    service.stop()


# --- stand-ins for platform interfaces that cannot run here (tests/helpers) -----------------

@pytest.fixture
def docker_engine(monkeypatch):
    """A fresh stand-in Docker engine (tests/helpers/docker_engine.py) that DOCKER_HOST points at.

    The module-wide client of nuvra_core.utils.docker is forgotten before and after the test, so
    each test talks to its own engine.
    """
    from docker_engine import DockerEngine

    import nuvra_core.utils.docker as docker_util

    engine = DockerEngine()
    monkeypatch.setenv("DOCKER_HOST", engine.url)
    for variable in ("DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_CONTEXT"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(docker_util, "_docker_client", None)
    yield engine
    engine.close()


@pytest.fixture
def route_server():
    """A loopback HTTP server answering registered routes (tests/helpers/http_routes.py)."""
    from http_routes import RouteServer

    server = RouteServer()
    yield server
    server.close()


@pytest.fixture
def container_broker():
    """A stand-in container broker on loopback (tests/helpers/container_broker.py)."""
    from container_broker import ContainerBroker

    broker = ContainerBroker()
    yield broker
    broker.close()


@pytest.fixture
def fake_kubectl(tmp_path, monkeypatch):
    """A fake kubectl first on PATH (tests/helpers/fake_kubectl.py)."""
    from fake_kubectl import FakeKubectl

    directory = tmp_path / "fake-bin"
    directory.mkdir()
    return FakeKubectl(directory, monkeypatch)


@pytest.fixture
def kube_api(route_server, tmp_path, monkeypatch):
    """A stand-in Kubernetes API server with a kubeconfig for the real client (tests/helpers/kube_api.py)."""
    import kubernetes.config.kube_config as kube_config
    from kube_api import write_kubeconfig

    path = write_kubeconfig(tmp_path / "kubeconfig", route_server)
    monkeypatch.setenv("KUBECONFIG", str(path))
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(path))
    return route_server


@pytest.fixture
def kube_in_cluster(tmp_path, monkeypatch):
    """A stand-in Kubernetes API server over HTTPS that the client reaches through its in-cluster
    loader (tests/helpers/kube_api.py, serve_in_cluster)."""
    from kube_api import serve_in_cluster

    server = serve_in_cluster(tmp_path, monkeypatch)
    yield server
    server.close()


@pytest.fixture
def training_controller(monkeypatch):
    """A stand-in training controller on loopback; the stand-in nuvra_api is importable meanwhile."""
    from http_routes import RouteServer
    from training_controller import STANDIN_PACKAGES, serve_controller

    monkeypatch.syspath_prepend(str(STANDIN_PACKAGES))
    server = RouteServer()
    serve_controller(server)
    yield server
    server.close()
    forget_nuvra_api()


def forget_nuvra_api() -> None:
    """Unloads the stand-in nuvra_api, so later tests see the package as not installed."""
    for name in [n for n in sys.modules if n == "nuvra_api" or n.startswith("nuvra_api.")]:
        del sys.modules[name]


@pytest.fixture
def direct_mode_controller(fake_kubectl, training_controller, monkeypatch):
    """The direct mode's forward (on a free local port, not 8080) relayed by the fake kubectl to the
    stand-in training controller, with the stand-in APIController bound in podstraightkit."""
    import nuvra_core.networking.podstraightkit as podstraightkit
    from nuvra_api.controller.main import APIController

    monkeypatch.setattr(podstraightkit, "_CONTROLLER_PORT", free_port())
    monkeypatch.setattr(podstraightkit, "APIController", APIController)
    fake_kubectl.relay_to = training_controller.port
    return training_controller


@pytest.fixture
def job_api(monkeypatch):
    """A stand-in job API on loopback (tests/helpers/job_api.py) that URL_API points at; the stand-in
    nuvra_api is importable meanwhile."""
    from job_api import JobApi
    from training_controller import STANDIN_PACKAGES

    monkeypatch.syspath_prepend(str(STANDIN_PACKAGES))
    api = JobApi()
    monkeypatch.setenv("URL_API", api.base)
    yield api
    api.close()
    forget_nuvra_api()


# --- child-server tests ------------------------------------------------------------------

@pytest.fixture
def counted_sleeps(monkeypatch):
    """asyncio.sleep that only yields, counting the sleeps asked for."""
    calls = []
    real = asyncio.sleep

    async def fake(delay, result=None):
        calls.append(delay)
        return await real(0, result)

    monkeypatch.setattr(asyncio, "sleep", fake)
    return calls


@pytest.fixture
def listener():
    """A port that another party keeps open, accepting (and dropping) every connection."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen()

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    yield sock.getsockname()[1]
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()


