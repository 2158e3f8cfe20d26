"""A loaded plug-in's folder lives as long as the plug-in: a plug-in loaded again replaces it, the
isolation servers take back what they replace, and nothing stays once the process has ended, a
kill included. Real archives, served by a real loopback file server."""

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from addonkit_plugins import make_archive, make_plugin, manifest
from blob_proxy import file_server, file_server_session  # noqa: F401  (fixtures)
from eventually import wait_until
from private_tmp import plugin_home  # noqa: F401  (fixture)
from small_disk import mounted_tmpfs

from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl
from nuvra_core.networking.remote_controller.isolation_server.server import IsolationServer as ControllerServer
from nuvra_core.networking.remote_perceptor.isolation_server.server import IsolationServer as PerceptorServer
from nuvra_core.utils import addonkit

LOADS = """
import asyncio, json, os, sys, time
from nuvra_core.utils import addonkit

archive, count, ending = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tmp = os.environ["TMPDIR"]

def folders():
    return sorted(os.path.relpath(os.path.join(d, n), tmp) for d, subs, _ in os.walk(tmp) for n in subs
                  if n.startswith("nuvra-plugin-"))

async def main():
    most = 0
    for _ in range(count):
        module, cls, deps = await addonkit.load_from_file(archive)  # the one before is dropped
        most = max(most, len(folders()))
    return module, most

module, most = asyncio.run(main())
print(json.dumps({"most": most, "served": folders(), "file": module.__file__}), flush=True)
if ending == "killed":
    time.sleep(600)
"""


@pytest.fixture(autouse=True)
def at_home(plugin_home):
    """The plug-in folders this test made in this process, none left after it (the folders of
    plug-ins that other tests of the worker still hold loaded stay theirs)."""
    before = set(plugin_home.iterdir())

    def ours():
        return sorted(set(plugin_home.iterdir()) - before)

    yield ours
    assert ours() == []


@pytest.mark.parametrize(("count", "ending"), [(1000, "exits"), (20, "killed")])
def test_many_loads_in_one_process_keep_one_folder_and_leave_none(tmp_path, count, ending):
    archive = make_archive(make_plugin(tmp_path / "src"), tmp_path / "p.tar.gz")
    with mounted_tmpfs(tmp_path / "tmp", "1m") as tmp:  # 128 folders of this plug-in would fill it
        before = sorted(os.listdir(tmp))
        child = subprocess.Popen([sys.executable, "-c", LOADS, str(archive), str(count), ending],
                                 env={**os.environ, "TMPDIR": str(tmp)}, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            seen = json.loads(line)
            # While it runs: the served plug-in's folder, in the process's own private folder.
            assert seen["most"] == 1 and len(seen["served"]) == 1
            private, plugins, folder = Path(seen["served"][0]).parts
            assert private.startswith("nuvra_core-") and plugins == "plugins" and folder.startswith("nuvra-plugin-")
            assert seen["file"].startswith(str(tmp / seen["served"][0]))
            if ending == "killed":
                child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert wait_until(lambda: sorted(os.listdir(tmp)) == before, timeout=30), os.listdir(tmp)
        assert before == []


FORKS = """
import asyncio, importlib, json, os, sys
from nuvra_core.utils import addonkit

archive, ending = sys.argv[1], sys.argv[2]
module, cls, deps = asyncio.run(addonkit.load_from_file(archive))
root = os.path.dirname(os.path.dirname(module.__file__))
child = os.fork()
if child == 0:
    if ending == "discards":
        addonkit._discard_plugin(module)
    sys.exit(0)  # an ordinary end: atexit, and the finalizers it runs
_, status = os.waitpid(child, 0)
late = importlib.import_module("pkg.late")  # first imported once the child has gone
print(json.dumps({"status": status, "root": os.path.isdir(root), "late": late.VALUE}), flush=True)
"""


# A forked child ran the finalizers of the plug-ins it inherited as it ended, and removed the
# parent's plug-in folders while the parent still used them.
@pytest.mark.parametrize("ending", ["exits", "discards"])
def test_a_forked_child_leaves_the_parents_plugin_folder_alone(tmp_path, ending):
    files = {"pkg/__init__.py": "", "pkg/mod.py": "class Thing:\n    pass\n", "pkg/late.py": "VALUE = 7\n"}
    archive = make_archive(make_plugin(tmp_path / "src", files=files), tmp_path / "p.tar.gz")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    done = subprocess.run([sys.executable, "-c", FORKS, str(archive), ending], env={**os.environ, "TMPDIR": str(tmp)},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"status": 0, "root": True, "late": 7}
    assert wait_until(lambda: os.listdir(tmp) == [], timeout=30), os.listdir(tmp)  # the parent's own end removes it


TEACHER = textwrap.dedent('''
    class Teacher:
        async def transform_action(self, transformed_sensors, action):
            return action
''')


def served_module(server):
    return getattr(server, "module", None) or getattr(server, "impl_cls_module", None)


async def make(server, url):
    if isinstance(server, ControllerServer):
        await server.make(url, "1.0")
    else:
        await server.make(url)


@pytest.mark.parametrize("make_server", [ServerImpl, PerceptorServer, ControllerServer],
                         ids=["agent", "perceptor", "controller"])
async def test_an_isolation_server_keeps_the_folder_of_the_plugin_it_serves_alone(
        tmp_path, file_server, at_home, make_server):
    toml = manifest(plugin_type="agent-teacher", entrypoint="pkg.mod:Teacher")
    good = make_archive(make_plugin(tmp_path / "good", toml, {"pkg/__init__.py": "", "pkg/mod.py": TEACHER}),
                        tmp_path / "good.tar.gz")
    broken = make_archive(make_plugin(tmp_path / "broken", toml, {"pkg/__init__.py": "", "pkg/mod.py": "raise ValueError('no')\n"}),
                          tmp_path / "broken.tar.gz")
    url = file_server.add("good.tar.gz", good.read_bytes())
    server = make_server()
    for _ in range(4):
        await make(server, url)
        assert len(at_home()) == 1  # the plug-in it replaced went with its folder
    served = served_module(server)
    with pytest.raises(Exception, match="no"):
        await make(server, file_server.add("broken.tar.gz", broken.read_bytes()))
    assert served_module(server) is served and [p.name for p in at_home()] == [Path(served.__file__).parents[2].name]
    addonkit._discard_plugin(served)
