"""ServerImpl with teacher plug-ins built by the test and served from a loopback HTTP server."""

import json
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import nuvra_core
from addonkit_plugins import make_archive, make_plugin, make_wheel, manifest
from hostile_archives import bomb, symlink_chain
from private_tmp import plugin_home  # noqa: F401  (fixture)
from nuvra_core.networking import RemoteAgentServerNuvra
from nuvra_core.networking.remote_agent.hostroot import ServerBase
from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl
from nuvra_core.utils import addonkit

TEACHER = textwrap.dedent('''
    class Teacher:
        """A plain teacher with the hooks of the teacher interface."""
        made = 0

        def __init__(self):
            Teacher.made += 1
            self.seen = []

        async def compute_reward(self, transformed_sensors, action, sim_reward):
            self.seen.append(("reward", transformed_sensors, action, sim_reward))
            return self.seen

        async def compute_action_mask(self, transformed_sensors, action):
            return [transformed_sensors, action]

        async def compute_success_criteria(self, transformed_sensors, action):
            return True

        async def compute_termination(self, transformed_sensors, action):
            return False

        async def transform_sensors(self, sensors, action):
            return sensors

        async def transform_action(self, transformed_sensors, action):
            return action

        async def filtered_sensor_space(self):
            return ["a"]
    ''')


def teacher_archive(tmp_path, deps=None, code=TEACHER, name="teacher.tar.gz"):
    files = {"pkg/__init__.py": "", "pkg/mod.py": code}
    toml = manifest(plugin_type="agent-teacher", entrypoint="pkg.mod:Teacher", deps=deps)
    return make_archive(make_plugin(tmp_path / name.split(".")[0], toml, files), tmp_path / name)


@pytest.fixture
def teacher_url(tmp_path, file_server):
    return file_server.add("teacher.tar.gz", teacher_archive(tmp_path).read_bytes())


async def test_fresh_object_state():
    impl = ServerImpl(1, 2, key="ignored")
    assert isinstance(impl, RemoteAgentServerNuvra)
    assert [impl.remote_url, impl.impl_cls_module, impl.impl_cls, impl.impl_cls_instance, impl.deps] == [None] * 5
    assert await impl.get_custom_action_space() is None
    with pytest.raises(AttributeError, match="compute_reward"):
        await impl.compute_reward(1, 2, 3)
    with pytest.raises(TypeError):
        await impl.reset()
    with pytest.raises(TypeError, match="remote_url"):
        impl.make(None)


def test_a_server_base_accepts_it():
    class Server(ServerBase):
        async def init(self): ...
        async def start(self): ...
        async def stop(self): ...

    for name in ("make", "reset", "close", "compute_reward", "compute_action_mask", "compute_success_criteria",
                 "compute_termination", "transform_sensors", "transform_action", "filtered_sensor_space",
                 "get_custom_action_space"):
        setattr(Server, name, getattr(ServerBase, name))
    Server.__abstractmethods__ = frozenset()
    assert isinstance(Server(ServerImpl, "127.0.0.1", 0, {}, None, "extra").hostbody, ServerImpl)


async def test_make_loads_the_plugin_and_forwards_every_hook(teacher_url):
    impl = ServerImpl()
    await impl.make(teacher_url)
    assert impl.remote_url == teacher_url and impl.deps == [] and impl.impl_cls.__name__ == "Teacher"
    first = impl.impl_cls_instance
    seen = await impl.compute_reward({"s": 1}, 2, 0.5)
    assert seen is first.seen and seen == [("reward", {"s": 1}, 2, 0.5)]
    assert await impl.compute_action_mask("s", "a") == ["s", "a"]
    assert await impl.compute_success_criteria(1, 2) is True and await impl.compute_termination(1, 2) is False
    sensors = {"x": [1]}
    assert await impl.transform_sensors(sensors, 0) is sensors
    assert await impl.transform_action(0, 9) == 9 and await impl.filtered_sensor_space() == ["a"]
    assert await impl.get_custom_action_space() is None  # the teacher has no such hook
    await impl.reset()
    assert impl.impl_cls_instance is not first and impl.impl_cls_instance.seen == []
    await impl.close()
    assert impl.impl_cls_instance is None and impl.impl_cls is not None
    with pytest.raises(AttributeError):
        await impl.transform_action(0, 1)
    await impl.reset()
    assert await impl.transform_action(0, 3) == 3


async def test_a_failed_make_keeps_the_previous_agent_whole(teacher_url, tmp_path, file_server):
    impl = ServerImpl()
    await impl.make(teacher_url)
    before = (impl.remote_url, impl.impl_cls_module, impl.impl_cls, impl.impl_cls_instance, impl.deps)
    broken = TEACHER.replace("Teacher.made += 1", "raise RuntimeError('constructor failed')")
    bad_url = file_server.add("broken.tar.gz", teacher_archive(tmp_path, code=broken, name="broken.tar.gz").read_bytes())
    for url, error in ((file_server.add("missing.tar.gz", b"", status=404), Exception), (bad_url, RuntimeError)):
        with pytest.raises(error):
            await impl.make(url)
        assert (impl.remote_url, impl.impl_cls_module, impl.impl_cls, impl.impl_cls_instance, impl.deps) == before
    assert await impl.transform_action(0, 4) == 4


CHILD = """
import asyncio, json, sys, time
from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl

async def main():
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    task = asyncio.create_task(ticker())
    impl = ServerImpl()
    await impl.make(sys.argv[1])
    task.cancel()
    import nk_hb_a, nk_hb_b
    venvs = [p for p in sys.path if "plugin-venvs" in p]
    print(json.dumps({"deps": impl.deps, "ticks": ticks, "venvs": venvs, "a": nk_hb_a.VALUE,
                      "reward": await impl.compute_reward(1, 2, 3) is impl.impl_cls_instance.seen}))

asyncio.run(main())
"""


@pytest.mark.no_preloaded_sanitizer(reason="its child starts with a fresh environment, so without the sanitizer "
                                           "runtime that sanitized modules must load first")
def test_dependencies_install_into_a_venv_on_the_search_path(tmp_path, file_server, monkeypatch):
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
    site = next((env / "lib").glob("python*/site-packages"))
    (site / "kit.pth").write_text(str(Path(nuvra_core.__file__).parents[1]) + "\n")
    deps = [f"{n} @ {make_wheel(tmp_path / 'wheels', n).as_uri()}" for n in ("nk_hb_a", "nk_hb_b")]
    url = file_server.add("deps.tar.gz", teacher_archive(tmp_path, deps=deps, name="deps.tar.gz").read_bytes())
    out = subprocess.run([str(env / "bin" / "python"), "-c", CHILD, url], capture_output=True, text=True, timeout=300,
                         env={"PATH": "/usr/bin:/bin", "PIP_NO_INDEX": "1", "XDG_CACHE_HOME": str(tmp_path / "cache"),
                              "HOME": str(tmp_path), "URL_API": file_server.base})
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["deps"] == deps and result["a"] == 1 and result["reward"]
    assert len(result["venvs"]) == 1 and result["venvs"][0].endswith("site-packages")
    assert result["venvs"][0].startswith(str(tmp_path / "cache" / "nuvra_core" / "plugin-venvs"))
    assert result["ticks"] > 5  # the installs awaited their children; the loop kept running
    # The server's own environment is as it was: the plug-in's dependencies are in the plug-in's.
    assert not list(site.glob("nk_hb_*"))


async def test_refused_or_failing_plugins_leave_no_folder(teacher_url, tmp_path, file_server, monkeypatch,
                                                          plugin_home):
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(system_tmp))
    impl = ServerImpl()
    await impl.make(teacher_url)
    kept = sorted([*system_tmp.iterdir(), *plugin_home.iterdir()])
    assert len(kept) == 1 and kept[0].name.startswith("nuvra-plugin-")  # the served plug-in's own
    broken = TEACHER.replace("Teacher.made += 1", "raise RuntimeError('constructor failed')")
    failing = {
        "bomb": (file_server.add("bomb.tar.gz", bomb(1 << 28)), "NUVRA_MAX_UNPACK_RATIO"),
        "escape": (file_server.add("chain.tar.gz", symlink_chain(tmp_path / "outside")), "lies below the link"),
        "constructor": (file_server.add("broken.tar.gz", teacher_archive(tmp_path, code=broken, name="broken.tar.gz")
                                        .read_bytes()), "constructor failed"),
    }
    for url, message in failing.values():
        with pytest.raises(Exception, match=message):
            await impl.make(url)
    assert sorted([*system_tmp.iterdir(), *plugin_home.iterdir()]) == kept
    assert await impl.transform_action(0, 5) == 5  # the served agent stays whole
    addonkit._discard_plugin(impl.impl_cls_module)
    assert list(plugin_home.iterdir()) == []
