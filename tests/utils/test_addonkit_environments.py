"""Plug-in environments: a plug-in's dependencies never change the kit's own environment, environments
are shared by the plug-ins and processes that need the same, bounded, safe to make from two processes
at once and after a kill, and work on noexec mounts and beside a read-only site-packages. Real pip and
venvs, with packages from local wheels or a loopback package index."""

import asyncio
import importlib.metadata
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import packaging
import pytest
from addonkit_plugins import (  # noqa: F401  (clean_imports: fixture)
    ENTRY, clean_imports, make_archive, make_plugin, make_wheel, manifest, serve_index)
from eventually import wait_until
from http_routes import RouteServer
from small_disk import mounted_tmpfs

from nuvra_core.utils import addonkit
from nuvra_core.utils.addonkit import create_venv_and_install, load_from_path, validate_plugin_code, validate_structure

KIT_PACKAGING = importlib.metadata.version("packaging")


@pytest.fixture(autouse=True)
def imports_as_found(clean_imports):
    """Leaves sys.path and sys.modules as each test found them."""


@pytest.fixture
def store(tmp_path, monkeypatch):
    """Installs on, from local wheels only, into the test's own cache; gives (store, wheels folder)."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    monkeypatch.setenv("NUVRA_DISABLE_INSTALL_PACKAGES", "false")
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "nuvra_core" / "plugin-venvs", wheels


def environments(store: Path) -> list[str]:
    return sorted(p.name for p in store.iterdir() if p.is_dir()) if store.exists() else []


def locks(store: Path) -> list[str]:
    return sorted(p.name.removesuffix(".lock") for p in store.glob("*.lock"))


def kit_packaging_untouched():
    return importlib.metadata.version("packaging") == KIT_PACKAGING and Path(packaging.__file__).is_relative_to(
        Path(sys.prefix))


# --- what the kit's own environment serves, and what conflicts with it ----------------------------


def test_what_the_kit_serves_makes_no_environment(tmp_path, store):
    root = make_plugin(tmp_path / "p", manifest(deps=["packaging>=1", "tomli; python_version < '3'", "nuvra-core"]))
    assert validate_structure(str(root))[0] is True
    assert not store[0].exists()


def test_a_requirement_the_kit_holds_another_version_of_is_refused_before_any_install(tmp_path, store):
    line = f"Plugin requirement 'packaging==0.1' conflicts with the kit's own packaging {KIT_PACKAGING}"
    root = make_plugin(tmp_path / "p", manifest(deps=["packaging==0.1"]))
    assert validate_structure(str(root)) == (False, [line], None, None)
    assert validate_plugin_code(str(root), ENTRY, ["packaging==0.1"]) == (False, [line])
    with pytest.raises(Exception) as caught:
        load_from_path(str(root))
    assert str(caught.value) == f"Invalid plugin structure, could not initialize, errors: {line}"
    assert environments(store[0]) == [] and kit_packaging_untouched()


def test_a_dependency_that_brings_another_version_of_a_kit_package_is_refused(tmp_path, store):
    _, wheels = store
    make_wheel(wheels, "packaging", "0.1", code="SHADOW = True\n")
    make_wheel(wheels, "nk_pulls", requires=("packaging==0.1",))
    root = make_plugin(tmp_path / "p", manifest(deps=["nk_pulls"]))
    with pytest.raises(Exception) as caught:
        validate_structure(str(root))
    assert str(caught.value) == (
        f"Plugin requirement 'nk_pulls' conflicts with the kit's own packaging {KIT_PACKAGING}: it brings packaging 0.1")
    assert list(store[0].iterdir()) == []  # the environment it began went, lock file and all
    assert kit_packaging_untouched() and not hasattr(packaging, "SHADOW")


# --- reuse and bounds ------------------------------------------------------------------------------


def plugin_with(tmp_path: Path, wheels: Path, name: str, *, code: str = "") -> Path:
    make_wheel(wheels, name)
    files = {"pkg/__init__.py": "", "pkg/mod.py": f"import {name}\n{code}class Thing:\n    value = {name}.VALUE\n"}
    return make_plugin(tmp_path / f"plugin-{name}", manifest(deps=[name]), files)


def test_plugins_that_need_the_same_share_one_environment_while_loaded(tmp_path, store):
    path, wheels = store
    first = plugin_with(tmp_path, wheels, "nk_shared")
    second = make_plugin(tmp_path / "second", manifest(entrypoint="other.mod:Thing", deps=["nk_shared"]),
                         {"other/__init__.py": "", "other/mod.py": "import nk_shared\nclass Thing:\n    pass\n"})
    module, cls, _ = load_from_path(str(first))
    (env,) = environments(path)
    site = next((path / env / "lib").glob("python*/site-packages"))
    assert cls.value == 1 and sys.path[-1] == str(site)  # after the kit's own folders
    made = (path / env).stat().st_ino
    other, _, _ = load_from_path(str(second))
    assert environments(path) == [env] and (path / env).stat().st_ino == made  # reused, not made again
    addonkit._discard_plugin(module)
    assert str(site) in sys.path  # the other plug-in still uses it
    addonkit._discard_plugin(other)
    assert str(site) not in sys.path and "nk_shared" not in sys.modules


def test_at_most_eight_environments_stay_and_one_in_use_is_never_removed(tmp_path, store):
    path, wheels = store
    held, _, _ = load_from_path(str(plugin_with(tmp_path, wheels, "nk_bound_0")))
    (in_use,) = environments(path)
    made = []
    for n in range(1, 10):
        root = plugin_with(tmp_path, wheels, f"nk_bound_{n}")
        assert validate_structure(str(root))[0] is True
        made.append(set(environments(path)) - {in_use} - set(made))
        made[-1] = made[-1].pop()
    # The oldest went first; the one the loaded plug-in uses stayed although it is the oldest of all.
    assert environments(path) == sorted([in_use, *made[-7:]]) and locks(path) == environments(path)
    assert held.Thing.value == 1
    addonkit._discard_plugin(held)


# --- two processes, and a killed one -----------------------------------------------------------------

MAKER = """
import json, sys
from nuvra_core.utils.addonkit import load_from_path
module, cls, deps = load_from_path(sys.argv[1])
print(json.dumps([cls.value, [p for p in sys.path if "plugin-venvs" in p]]), flush=True)
"""


def maker(root: Path, env: dict) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", MAKER, str(root)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


@pytest.fixture
def index(tmp_path):
    server = RouteServer()
    wheels = tmp_path / "index-wheels"
    env = {**os.environ, "NUVRA_DISABLE_INSTALL_PACKAGES": "false", "XDG_CACHE_HOME": str(tmp_path / "cache")}
    env.pop("PIP_NO_INDEX", None)
    yield server, wheels, env
    server.close()


def test_two_processes_making_the_same_environment_make_it_once(tmp_path, index):
    server, wheels, env = index
    env["PIP_INDEX_URL"] = serve_index(server, [make_wheel(wheels, "nk_both")], stall=1.0)
    root = plugin_with(tmp_path, tmp_path / "unused", "nk_both")
    children = [maker(root, env) for _ in range(2)]
    answers = [child.communicate(timeout=300) for child in children]
    assert [child.returncode for child in children] == [0, 0], answers
    (value_a, sites_a), (value_b, sites_b) = (json.loads(out.splitlines()[-1]) for out, _ in answers)
    assert value_a == value_b == 1 and sites_a == sites_b and len(sites_a) == 1
    downloads = [r for r in server.requests if r[1].startswith("/wheels/")]
    assert len(downloads) == 1  # the second waited for the first and took its environment


def test_an_environment_a_killed_process_left_half_made_is_made_again(tmp_path, index):
    server, wheels, env = index
    wheel = make_wheel(wheels, "nk_killed")
    env["PIP_INDEX_URL"] = serve_index(server, [wheel], stall=600)
    root = plugin_with(tmp_path, tmp_path / "unused", "nk_killed")
    store = tmp_path / "cache" / "nuvra_core" / "plugin-venvs"
    child = maker(root, env)
    try:
        assert wait_until(lambda: any(r[1].startswith("/wheels/") for r in server.requests), timeout=120)
        os.killpg(child.pid, signal.SIGKILL)  # pip too: the whole session
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    (half,) = environments(store)
    assert not (store / half / ".nuvra-whole").exists()
    serve_index(server, [wheel])  # the index answers now
    again = maker(root, env)
    out, err = again.communicate(timeout=300)
    assert again.returncode == 0, err
    value, sites = json.loads(out.splitlines()[-1])
    assert value == 1 and environments(store) == [half] and (store / half / ".nuvra-whole").exists()


# --- hardened hosts -------------------------------------------------------------------------------------

NOEXEC = """
import asyncio, json, os, subprocess, sys
from nuvra_core.utils.addonkit import create_venv_and_install, load_from_file
env = asyncio.run(create_venv_and_install([sys.argv[1]], "pkg.mod"))
done = subprocess.run([os.path.join(env, "bin", "python"), "-c", "import nk_noexec_a; print(nk_noexec_a.VALUE)"],
                      capture_output=True, text=True)
try:
    subprocess.run([os.path.join(env, "bin", "pip"), "--version"], capture_output=True)
    pip_runs = True
except PermissionError:
    pip_runs = False
module, cls, deps = asyncio.run(load_from_file(sys.argv[2]))
print(json.dumps([env, done.stdout.strip(), pip_runs, cls.value, module.__file__]), flush=True)
"""


def test_environments_install_and_run_on_a_noexec_cache_and_temporary_folder(tmp_path):
    wheels = tmp_path / "wheels"
    first = make_wheel(wheels, "nk_noexec_a")
    root = plugin_with(tmp_path, wheels, "nk_noexec_b")
    archive = make_archive(root, tmp_path / "p.tar.gz")
    with mounted_tmpfs(tmp_path / "noexec", "256m", "noexec") as mount:
        env = {**os.environ, "NUVRA_DISABLE_INSTALL_PACKAGES": "false", "PIP_NO_INDEX": "1",
               "PIP_FIND_LINKS": str(wheels), "XDG_CACHE_HOME": str(mount / "cache"), "TMPDIR": str(mount / "tmp")}
        (mount / "tmp").mkdir()
        done = subprocess.run([sys.executable, "-c", NOEXEC, f"nk_noexec_a @ {first.as_uri()}", str(archive)],
                              env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        venv, value, pip_runs, plugin_value, plugin_file = json.loads(done.stdout.splitlines()[-1])
        assert venv.startswith(str(mount)) and value == "1" and plugin_value == 1
        assert pip_runs is False  # the mount is noexec indeed: its scripts cannot run, python -m pip does
        assert plugin_file.startswith(str(mount / "tmp"))


READ_ONLY = """
import asyncio, json, sys
from nuvra_core.utils.addonkit import load_from_file
module, cls, deps = asyncio.run(load_from_file(sys.argv[1]))
import nk_readonly
print(json.dumps([cls.value, nk_readonly.__file__]), flush=True)
"""


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare for a mount namespace")
def test_plugins_with_dependencies_load_beside_a_read_only_site_packages(tmp_path):
    wheels = tmp_path / "wheels"
    archive = make_archive(plugin_with(tmp_path, wheels, "nk_readonly"), tmp_path / "p.tar.gz")
    site = Path(packaging.__file__).parents[1]
    script = (f'mount --bind "{site}" "{site}" && mount -o remount,bind,ro "{site}" && '
              f'! touch "{site}/nk-probe" 2>/dev/null && exec "$0" -c "$1" "$2"')
    env = {**os.environ, "NUVRA_DISABLE_INSTALL_PACKAGES": "false", "PIP_NO_INDEX": "1",
           "PIP_FIND_LINKS": str(wheels), "XDG_CACHE_HOME": str(tmp_path / "cache")}
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, sys.executable, READ_ONLY, str(archive)], env=env,
                          capture_output=True, text=True, timeout=300)
    if "unshare failed" in done.stderr or "permission denied" in done.stderr.lower() and done.returncode != 0:
        pytest.skip(f"no mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    value, where = json.loads(done.stdout.splitlines()[-1])
    assert value == 1 and where.startswith(str(tmp_path / "cache" / "nuvra_core" / "plugin-venvs"))
    assert not (site / "nk_readonly.py").exists()


# --- pip's version check ------------------------------------------------------------------------------

def test_no_pip_the_kit_runs_checks_for_a_newer_pip(tmp_path, index, monkeypatch):
    server, wheels, env = index
    url = serve_index(server, [make_wheel(wheels, "nk_quiet")])
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("PIP_NO_INDEX", raising=False)
    monkeypatch.setenv("PIP_INDEX_URL", url)
    monkeypatch.delenv("PIP_DISABLE_PIP_VERSION_CHECK", raising=False)
    root = plugin_with(tmp_path, tmp_path / "unused", "nk_quiet")
    assert validate_structure(str(root))[0] is True
    asyncio.run(create_venv_and_install(["nk_quiet"], "m"))
    assert [r[1] for r in server.requests if r[1].startswith("/simple/")] == ["/simple/nk-quiet/"] * 2
    # The same index is asked for pip itself when the check is on: the assertion above can fail.
    subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "-d", str(tmp_path / "got"), "nk_quiet"],
                   capture_output=True, timeout=300)
    assert "/simple/pip/" in [r[1] for r in server.requests]

