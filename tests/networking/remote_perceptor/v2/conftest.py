"""Perceptors of the perceptor-node tests: small implementation classes, real plug-in folders and
archives, the real gRPC perceptor server behind the remote roads and a fake ``docker`` command line."""

from __future__ import annotations

import asyncio
import json
import os
import stat
import sys
from pathlib import Path

import pytest
from addonkit_plugins import make_archive, make_plugin, manifest
from aiohttp import web
from remote_components import PERCEPTOR

from nuvra_core.networking.farcrate import RemoteContainer
from nuvra_core.networking.remote_perceptor import server as perceptor_server
from nuvra_core.orchestration.perceptor import Perceptor, PerceptorOptions

PLUGIN_CODE = (
    "class Doubler:\n"
    "    async def compute(self, obs_spec, obs):\n"
    "        return {'doubled': [2 * v for v in obs.get('a', [])]}\n"
)


class Adds:
    """Adds fixed keys; counts its instances' resets through the class."""

    output: dict = {}
    delay = 0.0

    async def compute(self, obs_spec, obs):
        if self.delay:
            await asyncio.sleep(self.delay)
        return dict(self.output)


def adding(output: dict, delay: float = 0.0) -> type:
    return type("Adds", (Adds,), {"output": output, "delay": delay})


class Fails:
    async def compute(self, obs_spec, obs):
        raise ValueError("perceptor broke")


class Returns:
    value: object = None

    async def compute(self, obs_spec, obs):
        return self.value


def returning(value) -> type:
    return type("Returns", (Returns,), {"value": value})


class Records:
    """Remembers every (obs_spec, obs) it was given."""

    seen: list = []

    async def compute(self, obs_spec, obs):
        type(self).seen.append((obs_spec, obs))
        return {}


def local(name: str, impl, remote_address: str | None = None) -> Perceptor:
    return Perceptor(perceptor_name=name, impl_cls=impl, config=PerceptorOptions(remote_address=remote_address))


async def ready(name: str, impl) -> Perceptor:
    p = local(name, impl)
    await p.init()
    return p


@pytest.fixture
def plugin_folder(tmp_path, monkeypatch):
    """A real perceptor plug-in folder; nothing is pip-installed into the kit's environment."""
    monkeypatch.setenv("NUVRA_DISABLE_INSTALL_PACKAGES", "true")
    path, modules = list(sys.path), dict(sys.modules)
    folder = make_plugin(tmp_path / "doubler", manifest(entrypoint="dbl.mod:Doubler", deps=[]),
                         {"dbl/__init__.py": "", "dbl/mod.py": PLUGIN_CODE})
    yield folder
    sys.path[:] = path
    for name in set(sys.modules) - set(modules):
        del sys.modules[name]


@pytest.fixture
async def plugin_url(plugin_folder, tmp_path, monkeypatch):
    """The plug-in's archive served by a real aiohttp server on loopback."""
    archive = make_archive(plugin_folder, tmp_path / "doubler.tar.gz").read_bytes()
    requests = []

    async def serve(request):
        requests.append(request.path)
        return web.Response(body=archive)

    app = web.Application()
    app.router.add_get("/{tail:.*}", serve)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    base = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
    monkeypatch.setenv("URL_API", base)
    yield f"{base}/plugins/doubler.tar.gz", requests
    await runner.cleanup()


@pytest.fixture
def no_broker(monkeypatch):
    for name in ("NUVRA_COMPUTE_URL", "NUVRA_JOB_ID", "NUVRA_SIM_ID"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
async def sum_server():
    """The real remote-perceptor gRPC server (tests/helpers/remote_scripts/perceptor.py: adds the
    "total" of the observation's numbers and the plug-in "url" it was made with) on a free
    loopback port; the component reaches it through the real host kit and client."""
    server = await perceptor_server.make_in_process(PERCEPTOR, "127.0.0.1", 0, {}, protocol="grpc")
    server.address = f"127.0.0.1:{server.port}"
    yield server
    await server.stop()


@pytest.fixture
def broker(container_broker, sum_server, monkeypatch):
    """The broker stand-in; every container it spawns answers at the real perceptor server."""
    monkeypatch.setenv("NUVRA_COMPUTE_URL", container_broker.url)
    monkeypatch.setenv("NUVRA_JOB_ID", "job-7")
    monkeypatch.delenv("NUVRA_SIM_ID", raising=False)
    monkeypatch.setattr(RemoteContainer, "_broker_client", None)
    monkeypatch.setattr(RemoteContainer, "_spawned", {})
    container_broker.spawn_address = sum_server.address
    container_broker.server = sum_server
    return container_broker


class FakeDocker:
    """A ``docker`` executable first on PATH: it appends its argv to a log and exits with the
    status that ``statuses`` gives for "<verb> <name>" (0 otherwise); a status of -1 makes it
    hang for a minute instead."""

    def __init__(self, folder: Path):
        self.log = folder / "docker.log"
        self.statuses = folder / "statuses.json"
        self.statuses.write_text("{}")
        script = folder / "docker"
        script.write_text(
            f"#!{sys.executable}\n"
            "import json, sys\n"
            f"open({str(self.log)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n"
            f"status = json.load(open({str(self.statuses)!r})).get(' '.join(sys.argv[1:]), 0)\n"
            "if status == -1:\n    __import__('time').sleep(60)\n"
            "sys.stderr.write('no such container' if status else '')\n"
            "sys.exit(status)\n")
        script.chmod(script.stat().st_mode | stat.S_IEXEC)

    def fail(self, command: str, status: int = 1):
        table = json.loads(self.statuses.read_text())
        table[command] = status
        self.statuses.write_text(json.dumps(table))

    def calls(self) -> list[list[str]]:
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []


@pytest.fixture
def fake_docker(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    folder.mkdir()
    docker = FakeDocker(folder)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return docker


class Counting:
    """A ready perceptor (no Perceptor record): adds {name: <call count>}, counts inits and resets
    across threads, and waits `init_delay` seconds in init. With `fail_reset` its reset fails; a
    `name_error` set later makes get_name fail too, so the component's reset fails as a whole."""

    def __init__(self, name: str = "count", init_delay: float = 0.0, fail_reset: bool = False, output=None):
        self.name, self.init_delay, self.fail_reset, self.output = name, init_delay, fail_reset, output
        self.inits = self.resets = self.calls = 0
        self.name_error = None
        self.lock = __import__("threading").Lock()

    async def init(self):
        with self.lock:
            self.inits += 1
        if self.init_delay:
            await asyncio.sleep(self.init_delay)

    def is_remote(self):
        return False

    def get_name(self):
        if self.name_error is not None:
            raise self.name_error
        return self.name

    async def perceive(self, obs_spec, obs):
        self.calls += 1
        return dict(self.output) if self.output is not None else {self.name: self.calls}

    async def reset(self):
        if self.fail_reset:
            raise RuntimeError("reset refused")
        self.resets += 1
