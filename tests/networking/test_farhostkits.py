"""The server utilities of the remote agent, remote controller and remote perceptor kinds:
servers as real child processes, clients by address and by path over real gRPC on loopback,
the benchmark, and the demo containers against the Docker stand-in."""

import asyncio
import importlib
import inspect
import logging
import os
import sys

import psutil
import pytest

import server_scripts
from loopback import free_port, port_open
from remote_components import CONTROLLER, PERCEPTOR

import nuvra_core
from nuvra_core.networking.exception import NuvraException

KITS = {
    "farbrainhostkit": ("remote_agent", 1706, "my-sim-id", "nuvrainc/remote-agent-cicd"),
    "farhelmhostkit": ("remote_controller", 1708, "my-controller-id", "nuvrainc/remote-controller-cicd"),
    "farsighthostkit": ("remote_perceptor", 1707, "my-sim-id", "nuvra/sim-cicd"),
}
PACKAGE_ROOT = os.path.dirname(os.path.dirname(nuvra_core.__file__))


def kit(name):
    return importlib.import_module(f"nuvra_core.networking.{KITS[name][0]}.{name}")


@pytest.fixture(params=sorted(KITS))
def each(request, tmp_path, monkeypatch):
    module = kit(request.param)
    return request.param, module


def test_loading_binds_the_kinds_modules_and_starts_nothing(each):
    name, module = each
    kind, port, _, _ = KITS[name]
    before = psutil.Process().children()
    module = importlib.reload(module)
    assert psutil.Process().children() == before
    assert module.logger.name == f"nuvra_core.networking.{kind}.{name}"
    assert module.Client is importlib.import_module(f"nuvra_core.networking.{kind}.client").Client
    assert module.ServerNuvra is importlib.import_module(f"nuvra_core.networking.{kind}.hostnative").ServerNuvra
    assert module.make_in_process is importlib.import_module(f"nuvra_core.networking.{kind}.server").make_in_process
    script = inspect.signature(module.create_server).parameters["path_to_server"].default
    assert script == os.path.join(os.path.dirname(module.__file__), "isolation_server/server.py")
    assert os.path.isfile(script)
    assert inspect.signature(module.create_server).parameters["port"].default == port
    assert hasattr(module, "Dict") == (name == "farsighthostkit")
    names = list(vars(module))
    order = ["client_make", "wirekit"] if name == "farbrainhostkit" else ["wirekit", "client_make"]
    assert names.index(order[0]) < names.index(order[1])


@pytest.mark.parametrize("protocol, prefix", [("grpc", ""), ("http", "http://"), ("HTTP", "")])
def test_create_client_targets_the_kinds_port(each, protocol, prefix):
    name, module = each
    _, port, sim_id, _ = KITS[name]
    client = module.create_client(protocol if protocol != "HTTP" else "grpc")
    assert isinstance(client, module.Client)
    assert (client.run_id, client.sim_id, client.env_id, client.remote_url) == ("my-run-id", sim_id, "my-env-id", "")
    made = []
    module.client_make.make, real = (lambda **kw: made.append(kw) or "c"), module.client_make.make
    try:
        module.create_client(protocol, remote_url="http://u")
    finally:
        module.client_make.make = real
    assert made == [{"run_id": "my-run-id", "sim_id": sim_id, "env_id": "my-env-id",
                     "address": f"{prefix}localhost:{port}", "remote_url": "http://u", "protocol": protocol}]
    with pytest.raises(TypeError, match="remote_url"):
        module.create_client(remote_url=5)


def test_server_child_gets_its_command_line_and_environment(each, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    name, module = each
    monkeypatch.setenv("PYTHONPATH", "/a")
    script = server_scripts.write(tmp_path, "listens")
    port = free_port()

    async def main():
        process = await module.create_server("grpc", "127.0.0.1", float(port) + 0.7, script)
        await module.stop_sim(process, cleanup=False)
        return process

    process = asyncio.run(main())
    seen = server_scripts.recorded(script)
    assert seen["executable"] == sys.executable
    assert seen["argv"][1:] == ["--host", "127.0.0.1", "--port", str(port)]
    wanted = "/a" if name == "farsighthostkit" else PACKAGE_ROOT + os.pathsep + "/a"
    assert seen["pythonpath"] == wanted
    assert process.returncode is not None and not port_open(port)


def test_an_unset_pythonpath_becomes_the_package_root(tmp_path, monkeypatch):
    module = kit("farhelmhostkit")
    monkeypatch.delenv("PYTHONPATH", raising=False)
    script = server_scripts.write(tmp_path, "listens")

    async def main():
        await module.stop_sim(await module.create_server(port=free_port(), path_to_server=script), cleanup=False)

    asyncio.run(main())
    assert server_scripts.recorded(script)["pythonpath"] == PACKAGE_ROOT


@pytest.mark.parametrize("bad, argument", [({"protocol": None}, "protocol"), ({"host": 1}, "host"),
                                           ({"port": "1400"}, "port")])
def test_create_server_checks_its_arguments(each, bad, argument):
    _, module = each
    with pytest.raises(TypeError, match=argument):
        asyncio.run(module.create_server(**bad))


def test_a_taken_port_starts_nothing(each, listener):
    _, module = each
    before = psutil.Process().children()
    with pytest.raises(Exception, match=f"Port '{listener}' is already in use, could not start the server"):
        asyncio.run(module.create_server(port=listener, path_to_server="/nonexistent.py"))
    assert psutil.Process().children() == before


def test_the_agents_start_notices_an_early_exit(tmp_path):
    module = kit("farbrainhostkit")
    script = server_scripts.write(tmp_path, "exits")
    before = psutil.Process().children()
    with pytest.raises(Exception, match="Server process exited unexpectedly with code 3"):
        asyncio.run(module.create_server(port=free_port(), path_to_server=script))
    assert psutil.Process().children() == before


def test_the_controllers_start_gives_up_after_its_budget_and_leaves_nothing(tmp_path, counted_sleeps):
    module = kit("farhelmhostkit")
    script = server_scripts.write(tmp_path, "silent")
    before = psutil.Process().children()
    with pytest.raises(Exception, match="Server did not start within the given timeout"):
        asyncio.run(module.create_server(port=free_port(), path_to_server=script))
    assert counted_sleeps.count(0.05) == 101
    assert psutil.Process().children() == before


def test_stop_servers_takes_a_list_only(each):
    _, module = each
    with pytest.raises(TypeError, match="server_tasks"):
        asyncio.run(module.stop_servers(()))
    asyncio.run(module.stop_servers([]))


@pytest.mark.parametrize("name, call, message", [
    ("farsighthostkit", ("perceive", None, {"a": 1}), "No perceptor loaded"),
    ("farhelmhostkit", ("compute_action", {"a": 1}), "No controller loaded"),
])
def test_the_shipped_isolation_server_serves_over_grpc(name, call, message, tmp_path, monkeypatch):
    module = kit(name)
    port = free_port()

    async def main():
        process = await module.create_server(host="127.0.0.1", port=port)
        try:
            client = await module.get_client(f"127.0.0.1:{port}")
            await client.init()
            with pytest.raises(NuvraException) as failure:
                await getattr(client, call[0])(*call[1:])
            await client.disconnect()
            return failure.value
        finally:
            await module.stop_sim(process)

    failure = asyncio.run(main())
    assert failure.error_type == "RuntimeError" and message in failure.error_message
    assert not port_open(port)


def test_the_shipped_agent_isolation_server_starts_and_stops(tmp_path, monkeypatch):
    module = kit("farbrainhostkit")
    port = free_port()

    async def main():
        process = await module.create_server(host="127.0.0.1", port=port)
        client = await module.get_client(f"127.0.0.1:{port}")
        await client.init()
        await client.disconnect()
        await module.stop_sim(process)

    asyncio.run(main())
    assert not port_open(port)


def test_get_client_routes(monkeypatch):
    module = kit("farsighthostkit")
    made = []
    monkeypatch.setattr(module.client_make, "make", lambda **kw: made.append(kw) or "client")
    own = module.Client("r", "s", "e", "h:1")
    assert asyncio.run(module.get_client(own, "grpc", None)) is own and made == []
    assert asyncio.run(module.get_client("C:\\x:1", "http", "http://plugin")) == "client"
    assert made == [{"run_id": "sim-validation-run-id", "sim_id": "sim-validation-sim-id",
                     "env_id": "sim-validation-env-id", "address": "C:\\x:1", "remote_url": "http://plugin",
                     "protocol": "http"}]
    helm = kit("farhelmhostkit")
    monkeypatch.setattr(helm.client_make, "make", lambda **kw: made.append(kw) or "client")
    asyncio.run(helm._get_client_by_address("h:2"))
    assert made[-1]["env_init"] == {} and "remote_url" not in made[-1]
    for module in (kit("farsighthostkit"), helm):
        with pytest.raises(TypeError, match="protocol"):
            asyncio.run(module.get_client("h:1", None))
    with pytest.raises(TypeError, match="remote_url"):
        asyncio.run(kit("farsighthostkit")._get_client_by_address("h:1", "grpc", 3))


def test_a_missing_path_takes_no_port(each, monkeypatch, tmp_path):
    _, module = each
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(module.wirekit, "get_free_port", lambda: pytest.fail("no port may be taken"))
    with pytest.raises(Exception, match=f"Path '{tmp_path}/gone.py' does not exist"):
        asyncio.run(module.get_client("gone.py"))


@pytest.mark.parametrize("name, path, step", [("farsighthostkit", PERCEPTOR, {"total": 3.0}),
                                              ("farhelmhostkit", CONTROLLER, 1)])
async def test_the_path_route_serves_in_process_and_stops_with_the_client(name, path, step):
    module = kit(name)
    client = await module.get_client(path)
    await client.init()
    sample = await client.action_space_sample()
    result = await client.step(sample[0])
    assert result == step or result["total"] == step["total"]
    port = int(client.address.rsplit(":", 1)[1])
    assert port_open(port)
    await client.disconnect()
    assert not port_open(port)


@pytest.mark.parametrize("name, path", [("farsighthostkit", PERCEPTOR), ("farhelmhostkit", CONTROLLER)])
async def test_benchmark_through_the_path_route(name, path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    module = kit(name)
    ports = []
    monkeypatch.setattr(module.wirekit, "get_free_port", lambda: ports.append(free_port()) or ports[-1])
    rate = await module.benchmark(path, samples=200.9)
    assert rate > 0
    assert not port_open(ports[0])  # the server it started from the path is stopped
    lines = [r.getMessage() for r in caplog.records if r.name == module.logger.name]
    assert [line.split(" @ ")[0] for line in lines] == ["Benchmarking the sim: 100/200", "Benchmarking the sim: 200/200"]
    with pytest.raises(TypeError, match="samples"):
        await module.benchmark(path, samples="5")


async def test_benchmark_of_a_kind_without_the_step_exchange_says_so():
    module = kit("farbrainhostkit")
    with pytest.raises(NotImplementedError, match="no action_space_sample/step exchange"):
        await module.benchmark(f"127.0.0.1:{free_port()}", samples=5)


@pytest.fixture
def demo(docker_engine, monkeypatch):
    import nuvra_core.utils.docker as docker_util

    builds, sleeps = [], []

    def build_image(image, *args, **kwargs):
        builds.append((image, args, kwargs))
        docker_engine.add_image(f"{image}:latest")

    monkeypatch.setattr(docker_util, "build_image", build_image)
    monkeypatch.setattr("time.sleep", lambda s: sleeps.append(s))
    return docker_engine, builds, sleeps


@pytest.mark.parametrize("name, dockerfile, context, build_args, line", [
    ("farbrainhostkit", "isolation_server/Dockerfile", "isolation_server", None,
     "Building the remote agent image 'nuvrainc/remote-agent-cicd'"),
    ("farhelmhostkit", "isolation_server/Dockerfile", "isolation_server", None,
     "Building the remote controller image 'nuvrainc/remote-controller-cicd'"),
    ("farsighthostkit", "../../tests/config/docker/sim-demo/Dockerfile", "../../../../",
     {"DIR_SIM": "nuvra_core/tests/config/docker/sim-demo"}, "Building the sim image 'sim-cicd'"),
])
def test_demo_build_start_and_stop(demo, monkeypatch, caplog, name, dockerfile, context, build_args, line):
    caplog.set_level(logging.INFO)
    engine, builds, sleeps = demo
    module = kit(name)
    here = os.path.dirname(module.__file__)
    probes = []
    monkeypatch.setattr(module.wirekit, "is_port_in_use", lambda port: probes.append(port) or True)
    container_id = module.start_demo_container()
    keywords = {"context_path": os.path.join(here, context)}
    if build_args:
        keywords["build_args"] = build_args
    assert builds == [(KITS[name][3], (os.path.join(here, dockerfile),), keywords)]
    assert line in caplog.messages and probes == [1337] and sleeps == []
    assert engine.containers[container_id]["State"]["Status"] == "running"
    with pytest.raises(AssertionError):
        module.stop_demo_container(container_id)  # port 1337 still answers
    assert sleeps == [2.0]
    monkeypatch.setattr(module.wirekit, "is_port_in_use", lambda port: False)
    module.stop_demo_container(container_id)
    with pytest.raises(TypeError, match="container_id"):
        module.stop_demo_container(1)


PERCEPTOR_PLUGIN = '''
class Doubler:
    made = 0

    def __init__(self):
        Doubler.made += 1
        self.calls = 0

    async def compute(self, obs_spec, obs):
        self.calls += 1
        return {"double": obs["x"] * 2, "calls": self.calls, "made": Doubler.made}
'''


async def test_the_shipped_perceptor_server_runs_a_fetched_plugin(tmp_path, file_server):
    from addonkit_plugins import make_archive, make_plugin, manifest

    toml = manifest(plugin_type="perceptor", entrypoint="pkg.mod:Doubler")
    folder = make_plugin(tmp_path / "doubler", toml, {"pkg/__init__.py": "", "pkg/mod.py": PERCEPTOR_PLUGIN})
    url = file_server.add("doubler.tar.gz", make_archive(folder, tmp_path / "doubler.tar.gz").read_bytes())
    module = kit("farsighthostkit")
    script = inspect.signature(module.create_server).parameters["path_to_server"].default
    # As the perceptor component reaches a cluster perceptor: the remote URL goes to the client,
    # whose init() has the server fetch the plug-in.
    client = await module.get_client(script, "grpc", url)
    await client.init()
    assert await client.perceive(None, {"x": 2.0}) == {"double": 4.0, "calls": 1, "made": 1}
    await client.reset()
    assert await client.perceive(None, {"x": 1.0}) == {"double": 2.0, "calls": 1, "made": 2}
    await client.disconnect()
