"""Validation with real pip, packaging, archive and URL loading, and isolated environments."""

import asyncio
import functools
import gc
import gzip
import hashlib
import json
import logging
import lzma
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import threading
import time
from pathlib import Path
from urllib.parse import quote, urlsplit

import pytest
from addonkit_plugins import ENTRY, clean_imports, make_archive, make_plugin, make_wheel, manifest  # noqa: F401
from hostile_archives import bomb, crafted_headers, member, pax_member, pax_tar_of, small_files, symlink_chain, tar_of
from aiohttp import web
from loop_ticks import LoopTicks
from private_tmp import plugin_home, system_tmp  # noqa: F401  (fixtures)

import nuvra_core
from nuvra_core.networking import wirekit
from nuvra_core.utils import addonkit
from nuvra_core.utils.addonkit import (
    create_venv_and_install,
    get_nuvra_version,
    load_from_file,
    load_from_path,
    load_from_url,
    package,
    python_install_package,
    validate_plugin_code,
    validate_structure,
)

DASH = "': a requirement must not begin with '-', pip would read it as an option"


@pytest.fixture(autouse=True)
def imports_as_found(clean_imports):
    """Leaves sys.path and sys.modules as each test found them."""


# The plug-in folders in this process's folder of them as a test starts: those of plug-ins other
# tests of the worker still hold loaded, which stay as long as they are, and are not this test's.
_EARLIER: set[str] = set()


@pytest.fixture(autouse=True)
def unpacked(plugin_home):
    """What is left of unpacked plug-ins: this process's folder of them, made before a test moves
    the temporary folder (the download folders stay in the temporary folder itself)."""
    gc.collect()  # a plug-in nothing holds any more takes its folder with it
    _EARLIER.clear()
    _EARLIER.update(p.name for p in plugin_home.iterdir())
    return plugin_home


def left(system_tmp: Path, unpacked: Path) -> list[str]:
    return sorted(p.name for p in [*system_tmp.iterdir(), *unpacked.iterdir()] if p.name not in _EARLIER)


@pytest.fixture(autouse=True)
def no_install(monkeypatch, tmp_path):
    """Installs off unless a test is about them; plug-in environments in the test's own cache."""
    monkeypatch.setenv("NUVRA_DISABLE_INSTALL_PACKAGES", "true")
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def environments(store: Path) -> list[Path]:
    """The plug-in environments in the store (each beside its lock file)."""
    return sorted(p for p in store.iterdir() if p.is_dir()) if store.exists() else []


@pytest.fixture(scope="session")
def pip_venv(tmp_path_factory):
    """A real environment that sees the installed kit through a .pth file; pip installs land in it."""
    env = tmp_path_factory.mktemp("pip") / "env"
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
    site = next((env / "lib").glob("python*/site-packages"))
    (site / "kit.pth").write_text(str(Path(nuvra_core.__file__).parents[1]) + "\n")
    return env


def run_in_venv(env: Path, code: str, *args) -> object:
    """Runs code with the environment's interpreter, installs switched on; returns its last line as JSON."""
    done = subprocess.run(
        [env / "bin" / "python", "-c", textwrap.dedent(code), *map(str, args)],
        env={**os.environ, "NUVRA_DISABLE_INSTALL_PACKAGES": "false"}, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


VALIDATE = """
    import json, sys
    from nuvra_core.utils.addonkit import validate_plugin_code, validate_structure
    root = sys.argv[1]
    out = {"structure": validate_structure(root),
           "registered": "pkg.mod" in sys.modules or root in sys.path or any("plugin-venvs" in p for p in sys.path)}
    if len(sys.argv) > 2:
        out["code"] = validate_plugin_code(root, "pkg.mod:Thing", json.loads(sys.argv[2]))
    print(json.dumps(out))
"""


def installed(env: Path, name: str) -> str | None:
    code = f"import importlib.metadata as m\ntry: print(m.version({name!r}))\nexcept m.PackageNotFoundError: pass"
    out = subprocess.run([env / "bin" / "python", "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.strip() or None


def wheel_requirement(tmp_path: Path, name: str) -> str:
    return f"{name} @ {make_wheel(tmp_path / 'wheels', name).as_uri()}"


# --- validation ---------------------------------------------------------------------------


def test_dependencies_go_into_an_environment_of_the_plugins_own(tmp_path, pip_venv, cache_home):
    dep = wheel_requirement(tmp_path, "nk_valid_dep")
    root = make_plugin(tmp_path / "p", manifest(deps=[dep, "nuvra-core"]))
    out = run_in_venv(pip_venv, VALIDATE, root)
    assert out == {"structure": [True, [], ENTRY, [dep, "nuvra-core"]], "registered": False}
    assert installed(pip_venv, "nk_valid_dep") is None  # the kit's own environment is as it was
    (env,) = environments(cache_home)
    assert installed(env, "nk_valid_dep") == "1.0"


def test_bad_type_installs_nothing(tmp_path, pip_venv, cache_home):
    dep = wheel_requirement(tmp_path, "nk_never_dep")
    root = make_plugin(tmp_path / "p", manifest(plugin_type="teacher", deps=[dep]))
    ok, errors, entrypoint, deps = run_in_venv(pip_venv, VALIDATE, root)["structure"]
    assert (ok, entrypoint, deps) == (False, None, None) and errors[0].startswith("Invalid type 'teacher'")
    assert installed(pip_venv, "nk_never_dep") is None and environments(cache_home) == []


@pytest.mark.parametrize("dep", ["--index-url=http://evil.example/simple", "  -r other.txt", "-e ."])
def test_pip_options_are_refused(tmp_path, pip_venv, cache_home, dep):
    good = wheel_requirement(tmp_path, "nk_option_dep")
    root = make_plugin(tmp_path / "p", manifest(deps=[good, dep]))
    out = run_in_venv(pip_venv, VALIDATE, root, json.dumps([good, dep]))
    assert out["structure"] == [False, [f"Invalid dependency '{dep}{DASH}"], None, None]
    assert out["code"] == [False, [f"Invalid dependency '{dep}{DASH}"]]
    assert environments(cache_home) == []


def test_trial_import_errors_are_collected(tmp_path):
    root = make_plugin(tmp_path / "p", manifest(entrypoint="no_colon", deps=["nk_anything==1"]))
    assert validate_structure(str(root)) == (
        False, ["module_path is invalid, got 'no_colon' but require format 'module_path:class_name'"], "no_colon",
        ["nk_anything==1"],
    )
    make_plugin(root, manifest(), {"pkg/__init__.py": "", "pkg/mod.py": "raise RuntimeError('boom')\n"})
    assert validate_structure(str(root)) == (False, ["boom"], ENTRY, [])
    assert validate_plugin_code(str(root), ENTRY, []) == (False, ["boom"])
    assert "pkg.mod" not in sys.modules and str(root) not in sys.path


def test_trial_import_takes_out_only_what_it_added(tmp_path):
    import json as host_json

    root = make_plugin(tmp_path / "p", manifest(entrypoint="json:Thing"), {"json.py": "class Thing:\n    pass\n"})
    sys.path.append(str(root))  # already on the path before the trial: it stays
    assert validate_plugin_code(str(root), "json:Thing", []) == (False, ["module 'json' has no attribute 'Thing'"])
    assert sys.modules["json"] is host_json and str(root) in sys.path
    sys.path.remove(str(root))

    helper = make_plugin(tmp_path / "q", manifest(), {
        "pkg/__init__.py": "", "pkg/mod.py": "import pkg_helper\nclass Thing:\n    pass\n", "pkg_helper.py": "",
    })
    for name in ("pkg", "pkg.mod", "pkg_helper"):  # left by earlier plug-in loads in this interpreter
        sys.modules.pop(name, None)
    assert validate_plugin_code(str(helper), ENTRY, []) == (True, [])
    assert not {"pkg", "pkg.mod", "pkg_helper"} & set(sys.modules) and str(helper) not in sys.path


def test_failed_install_propagates(tmp_path, pip_venv, cache_home):
    gone = f"nk_gone @ {(tmp_path / 'nk_gone-1.0-py3-none-any.whl').as_uri()}"
    root = make_plugin(tmp_path / "p", manifest(deps=[gone]))
    code = """
        import json, subprocess, sys
        from nuvra_core.utils.addonkit import validate_structure
        try:
            validate_structure(sys.argv[1])
        except subprocess.CalledProcessError as e:
            print(json.dumps(e.returncode))
    """
    assert run_in_venv(pip_venv, code, root) != 0
    assert list(cache_home.iterdir()) == []  # the environment it began went with the failure, lock and all


def test_python_install_package_uses_the_running_interpreter(tmp_path, pip_venv):
    wheel = make_wheel(tmp_path, "nk_four")
    code = """
        import json, sys
        from nuvra_core.utils.addonkit import python_install_package
        print(json.dumps(python_install_package(sys.argv[1])))
    """
    assert run_in_venv(pip_venv, code, f"nk_four[extra] @ {wheel.as_uri()}") is None
    assert installed(pip_venv, "nk_four") == "1.0"
    with pytest.raises(TypeError, match="'package_name' must be str"):
        python_install_package(b"x")


# --- packaging ----------------------------------------------------------------------------


def test_package_names_and_lays_out_the_archive(tmp_path, monkeypatch):
    monkeypatch.setattr("time.time", lambda: 1700000000.9)
    root = make_plugin(tmp_path / "renamed-folder")
    (root / "pkg" / "__pycache__").mkdir()
    (root / "pkg" / "__pycache__" / "mod.cpython-312.pyc").write_bytes(b"\0")
    (root / "pkg" / "old.pyc").write_bytes(b"\0")
    path, stem, name, description, plugin_type, version = package(str(root))
    assert Path(path).name == "nuvra-perceptor-90015098-1700000000-0.1.0.tar.gz"
    assert (stem, name, description, plugin_type, version) == (
        "nuvra-perceptor-90015098-1700000000-0.1.0", "abc", "", "perceptor", "0.1.0")
    with tarfile.open(path, "r:gz") as tar:
        names = set(tar.getnames())
    assert {stem, f"{stem}/pyproject.toml", f"{stem}/pkg/mod.py"} <= names
    assert all(n == stem or n.startswith(stem + "/") for n in names)
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]  # compiled caches stay behind
    again = package(str(root))
    assert Path(again[0]).name == Path(path).name and Path(again[0]).parent != Path(path).parent


def test_a_package_that_meets_a_full_disk_leaves_no_archive_and_no_folder(tmp_path, monkeypatch):
    import tempfile

    from small_disk import fill, mounted_tmpfs

    root = make_plugin(tmp_path / "p")
    (root / "pkg" / "weights.bin").write_bytes(os.urandom(300_000))  # no compression makes it smaller
    with mounted_tmpfs(tmp_path / "tmp", size="256k") as disk:
        monkeypatch.setattr(tempfile, "tempdir", str(disk))
        fill(disk / "filler", leave=64 * 1024)
        with pytest.raises(OSError) as caught:
            package(str(root))
        assert caught.value.errno == 28 and caught.value.filename.endswith(".tar.gz")
        assert os.listdir(disk) == ["filler"]


def test_package_maps_legacy_types_and_refuses_bad_plugins(tmp_path):
    root = make_plugin(tmp_path / "p", manifest(plugin_type="skill-coach"))
    assert Path(package(str(root))[0]).name.startswith("nuvra-agent-coach-")
    make_plugin(root, "[project]\n[nuvra]\ntype = 'sim'\nentrypoint = 'a:B'\n")
    with pytest.raises(Exception) as caught:
        package(str(root))
    assert str(caught.value) == (
        "Invalid plugin structure, could not package, errors: "
        "pyproject.toml is missing required key 'name' under the [project] section, "
        "pyproject.toml is missing required key 'version' under the [project] section"
    )


# --- folder and file loading ----------------------------------------------------------------


def test_load_from_path(tmp_path):
    import copy

    root = make_plugin(tmp_path / "p", manifest(deps=["nuvra-core"]))
    module, cls, deps = load_from_path(str(root))
    assert cls.__name__ == "Thing" and deps == ["nuvra-core"]
    assert copy.deepcopy(module).__path__ is module.__path__
    make_plugin(root, '[project]\nname = "a"\n')
    with pytest.raises(Exception, match="^Invalid plugin structure, could not initialize, errors: "):
        load_from_path(str(root))


async def test_load_from_file(tmp_path):
    archive = make_archive(make_plugin(tmp_path / "src"), tmp_path / "p.tar.gz")
    module, cls, deps = await load_from_file(str(archive))
    assert cls.origin == "default" and module.__file__.startswith(tempfile.gettempdir())
    plain = make_archive(tmp_path / "src", tmp_path / "plain.tar.gz", mode="w")
    assert (await load_from_file(str(plain)))[1].__name__ == "Thing"


async def test_file_errors(tmp_path, caplog):
    with pytest.raises(Exception, match=f"^File not found: '{tmp_path}/none.tar.gz'$"):
        await load_from_file(str(tmp_path / "none.tar.gz"))
    empty = tmp_path / "empty.tar.gz"
    empty.write_bytes(b"")
    with caplog.at_level(logging.ERROR, logger="nuvra_core"), pytest.raises(Exception) as caught:
        await load_from_file(str(empty))
    assert str(caught.value) == (
        "Invalid file, it is not a correctly formed .tar.gz file (size=0 bytes, starts with: ). "
        "The server may have returned an error page instead of the file."
    )
    assert caplog.records[-1].getMessage() == (
        "Downloaded file is not a valid .tar.gz. Size: 0 bytes, first bytes (hex): , preview: ")
    page = tmp_path / "page.tar.gz"
    page.write_text("<html>" + "x" * 600)
    with caplog.at_level(logging.ERROR, logger="nuvra_core"), pytest.raises(Exception, match="size=606 bytes"):
        await load_from_file(str(page))
    assert caplog.records[-1].getMessage().endswith("preview: <html>" + "x" * 250)
    assert "first bytes (hex): " + b"<html>xxxxxxxxxx".hex() in caplog.records[-1].getMessage()
    with pytest.raises(TypeError, match="'tar_gz_path' must be str"):
        load_from_file(Path(page))


def hostile_archives(outside):
    """Archives that would write, link or read outside their folder, and the refusal each gets."""
    top = member("plugin", tarfile.DIRTYPE, mode=0o755)
    return {
        "symlink-chain": (symlink_chain(outside), "/llll", "it lies below the link '"),
        "climbing": (tar_of([top, member("plugin/../../escaped.txt", data=b"x")]), "plugin/../../escaped.txt",
                     "it climbs out of the folder"),
        "absolute": (tar_of([top, member(f"{outside}/abs.txt", data=b"x")]), f"{outside}/abs.txt",
                     "it is an absolute path"),
        "link-out": (tar_of([top, member("plugin/link", tarfile.SYMTYPE, linkname="../../../../escaped.txt")]),
                     "plugin/link", "its target '../../../../escaped.txt' lies outside the folder"),
        # Lexically "x/up/../.." stays inside; through the link x/up the kernel climbs out.
        "link-through-a-link": (tar_of([top, member("plugin/x", tarfile.DIRTYPE, mode=0o755),
                                        member("plugin/x/up", tarfile.SYMTYPE, linkname=".."),
                                        member("plugin/esc", tarfile.SYMTYPE, linkname="x/up/../..")]),
                                "plugin/esc", "its target 'x/up/../..' lies outside the folder"),
        "hardlink-out": (tar_of([top, member("plugin/h", tarfile.LNKTYPE, linkname=f"{outside}/secret")]),
                         "plugin/h", f"its target '{outside}/secret' is an absolute path"),
        "fifo": (tar_of([top, member("plugin/pipe", tarfile.FIFOTYPE)]), "plugin/pipe", "it is a fifo"),
        # A NUL ends the name where the system reads it: "..\0/escaped.txt" would be "../escaped.txt".
        "nul-climbing": (pax_tar_of([top, pax_member("..\0/escaped.txt", data=b"x")]), "..\\x00/escaped.txt",
                         "its name holds a NUL byte"),
        "nul-in-a-link": (pax_tar_of([top, pax_member("plugin/up", tarfile.SYMTYPE, linkname="..\0")]), "plugin/up",
                          "its target holds a NUL byte"),
        "nul-in-a-hard-link": (pax_tar_of([top, pax_member("plugin/h", tarfile.LNKTYPE, linkname=f"{outside}\0")]),
                               "plugin/h", "its target holds a NUL byte"),
        "nul-shortening": (pax_tar_of([top, pax_member("plugin/x\0y/escaped.txt", data=b"x")]),
                           "plugin/x\\x00y/escaped.txt", "its name holds a NUL byte"),
        "nul-in-the-top": (pax_tar_of([pax_member("..\0/escaped.txt", data=b"x")]), "..\\x00/escaped.txt",
                           "its name holds a NUL byte"),
        "long-link": (tar_of([top, member("plugin/l", tarfile.SYMTYPE, linkname="a/" * 100_000)]), "plugin/l",
                      "its target is longer than 4095 bytes"),
        "long-part": (tar_of([top, member("plugin/" + "n" * 256, data=b"x")]), "n" * 256,
                      "its name has a part longer than 255 bytes"),
        # A refusal shows what it quotes: bytes UTF-8 cannot hold and control characters escaped.
        "target-not-utf8": (tar_of([top, member("plugin/link", tarfile.SYMTYPE, linkname="/\udcff")]), "plugin/link",
                            "its target '/\\xff' is an absolute path"),
        "control-characters": (tar_of([top, member("plugin/\x1b[2J\n/../../../escaped.txt", data=b"x")]),
                               "plugin/\\x1b[2J\\x0a/../../../escaped.txt", "it climbs out of the folder"),
    }


ROUTES = ["load_from_file", "load_from_url", "get_nuvra_version#sha256", "download_and_extract_archive"]


async def run_route(route, archive: Path, server, dest: Path):
    if route == "load_from_file":
        return await load_from_file(str(archive))
    url = server.put("/files/p.tar.gz", archive)
    if route == "load_from_url":
        return await load_from_url(url)
    if route == "get_nuvra_version#sha256":
        return await get_nuvra_version(f"{url}#sha256={hashlib.sha256(archive.read_bytes()).hexdigest()}")
    return await wirekit.download_and_extract_archive(url, str(dest), strip_top_level=False)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", sorted(hostile_archives("/x")))
async def test_no_member_lands_outside_on_any_route(tmp_path, archive_server, system_tmp, unpacked, route, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("not for plug-ins")
    data, name, reason = hostile_archives(outside)[case]
    archive = tmp_path / "hostile.tar.gz"
    archive.write_bytes(data)
    dest = tmp_path / "dest"
    with pytest.raises(ValueError) as caught:
        await run_route(route, archive, archive_server, dest)
    text = str(caught.value)
    assert text.startswith("Refusing archive member '") and name in text and reason in text
    assert sorted(os.listdir(outside)) == ["secret"] and not list(tmp_path.glob("**/escaped.txt"))
    assert left(system_tmp, unpacked) == []  # no plug-in or download folder left behind
    assert not dest.exists() or list(dest.iterdir()) == []  # refused before anything was written


@pytest.fixture(scope="module")
def gigabyte_bomb():
    return bomb(1 << 30)  # about 1.0 MB


@pytest.mark.parametrize("route", ROUTES)
async def test_an_archive_that_unpacks_far_beyond_its_size_is_refused_at_once(
        tmp_path, archive_server, system_tmp, unpacked, route, gigabyte_bomb):
    archive = tmp_path / "bomb.tar.gz"
    archive.write_bytes(gigabyte_bomb)
    with pytest.raises(ValueError) as caught:
        await run_route(route, archive, archive_server, tmp_path / "dest")
    assert str(caught.value).endswith(
        f"it unpacks to more than 100 times its size of {len(gigabyte_bomb)} bytes (NUVRA_MAX_UNPACK_RATIO)")
    assert left(system_tmp, unpacked) == []


LONG_NAME = """
import asyncio, resource, sys
from nuvra_core.utils.addonkit import load_from_file
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    asyncio.run(load_from_file(sys.argv[1]))
except ValueError as e:
    print(e)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_a_header_that_unpacks_far_beyond_its_size_is_never_read_whole(tmp_path):
    archive = tmp_path / "long-name.tar.gz"
    archive.write_bytes(bomb(512 << 20, long_name=True))  # a 512 MiB member name
    done = subprocess.run([sys.executable, "-c", LONG_NAME, str(archive)], capture_output=True, text=True, timeout=120)
    refusal, grown_mib = done.stdout.splitlines()
    assert refusal.endswith("(NUVRA_MAX_UNPACK_RATIO)") and int(grown_mib) < 100, done.stderr


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["name", "link"])
async def test_a_name_of_a_hundred_thousand_parts_is_refused_at_once(tmp_path, archive_server, system_tmp, unpacked, route, kind):
    parts = "a/" * 100_000
    entry = (pax_member(parts + "f", data=b"x") if kind == "name" else
             pax_member("plugin/l", tarfile.SYMTYPE, linkname=parts))
    archive = tmp_path / "long.tar.gz"
    archive.write_bytes(pax_tar_of([member("plugin", tarfile.DIRTYPE, mode=0o755), entry]))
    started = time.monotonic()
    with pytest.raises(ValueError, match="is longer than 4095 bytes$"):
        await run_route(route, archive, archive_server, tmp_path / "dest")
    assert time.monotonic() - started < 1.0
    assert left(system_tmp, unpacked) == []


class ThreadTicks:
    """A thread that wakes every 5 ms while the block runs: the longest gap between its wake-ups
    is the longest time the call held the GIL (or the machine was too busy to run it)."""

    def __enter__(self):
        self.longest, self._stop = 0.0, threading.Event()

        def tick():
            last = time.monotonic()
            while not self._stop.wait(0.005):
                now = time.monotonic()
                self.longest, last = max(self.longest, now - last), now

        self._thread = threading.Thread(target=tick, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# The kit reads each crafted header in time linear in its size, a few milliseconds here, where the
# interpreter's tarfile took seconds to minutes on some (CVE-2024-6232 before CPython 3.12.6) and
# held the GIL throughout. A second is a bound a busy machine meets: a hang check, not a speed test.
ANSWERED_WITHIN_S = 1.0
CRAFTED = functools.cache(crafted_headers)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", sorted(CRAFTED()))
async def test_a_crafted_header_is_refused_at_once_while_other_threads_run(
        tmp_path, archive_server, system_tmp, unpacked, route, case):
    data, message = CRAFTED()[case]
    archive = tmp_path / "crafted.tar.gz"
    archive.write_bytes(data)
    with ThreadTicks() as ticks, pytest.raises(ValueError) as caught:
        started = time.monotonic()
        try:
            await run_route(route, archive, archive_server, tmp_path / "dest")
        finally:
            elapsed = time.monotonic() - started
    assert str(caught.value) == message
    assert elapsed < ANSWERED_WITHIN_S and ticks.longest < ANSWERED_WITHIN_S, (elapsed, ticks.longest)
    assert left(system_tmp, unpacked) == []


def gnu_tar() -> str | None:
    tar = shutil.which("tar")
    return tar if tar and b"GNU tar" in subprocess.run([tar, "--version"], capture_output=True).stdout else None


GNU_TAR = gnu_tar()


def named_twice(folder: Path, archive: Path, first: str, second: str) -> None:
    """`tar czf archive <first> <second>` in `folder`, which holds plugin/: GNU tar stores the second
    naming of plugin/pyproject.toml as a hard link to the first. Without GNU tar, tarfile writes the
    same members."""
    if GNU_TAR:
        subprocess.run([GNU_TAR, "czf", str(archive), first, second], cwd=folder, check=True)
        return
    with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        tar.add(folder / "plugin", arcname=first.rstrip("/"))
        info = tar.gettarinfo(folder / "plugin" / "pyproject.toml", arcname=second)
        info.type, info.size = tarfile.LNKTYPE, 0
        info.linkname = first.rstrip("/") + "/pyproject.toml"
        tar.addfile(info)


@pytest.mark.parametrize(("first", "second"), [
    ("plugin", "plugin/pyproject.toml"),
    ("./plugin", "plugin/pyproject.toml"),
    ("plugin", "plugin//pyproject.toml"),
    ("plugin/", "./plugin/pyproject.toml"),
], ids=["same-spelling", "dot-slash", "double-slash", "trailing-slash"])
async def test_a_file_named_twice_loads(tmp_path, system_tmp, unpacked, first, second):
    make_plugin(tmp_path / "src" / "plugin")
    archive = tmp_path / "p.tar.gz"
    named_twice(tmp_path / "src", archive, first, second)
    module, cls, _ = await load_from_file(str(archive))
    assert cls.origin == "default"
    assert (Path(module.__file__).parents[1] / "pyproject.toml").read_text() == manifest()
    addonkit._discard_plugin(module)
    assert left(system_tmp, unpacked) == []


def legitimate_folder(root: Path) -> Path:
    """A plug-in as people pack them: sources, an inner link, a hard link, a name that is not ASCII,
    a sparse file of 4 MiB with two islands of data, and the manifest named twice."""
    make_plugin(root / "plugin")
    (root / "plugin" / "pkg" / "alias.py").symlink_to("mod.py")
    (root / "plugin" / "data").mkdir()
    (root / "plugin" / "data" / "naïve é.txt").write_text("text\n")
    with open(root / "plugin" / "data" / "sparse.bin", "wb") as sparse:
        sparse.truncate(4 << 20)
        for at in (1 << 20, 3 << 20):
            sparse.seek(at)
            sparse.write(os.urandom(5000))
    os.link(root / "plugin" / "data" / "sparse.bin", root / "plugin" / "data" / "copy.bin")
    return root


def gnu_archive(root: Path, archive: Path, options: list[str]) -> None:
    subprocess.run([GNU_TAR, "czf", str(archive), *options, "plugin", "plugin/pyproject.toml"], cwd=root, check=True)


def git_archive(root: Path, archive: Path) -> None:
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", str(root / "plugin")]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-qm", "plug-in"], check=True)
    subprocess.run([*git, "archive", "--format=tar.gz", "--prefix=plugin/", "-o", str(archive), "HEAD"], check=True)


def tarfile_archive(root: Path, archive: Path, format: int) -> None:
    with tarfile.open(archive, "w:gz", format=format) as tar:
        tar.add(root / "plugin", arcname="plugin")


PACKERS = {f"tarfile-{name}": functools.partial(tarfile_archive, format=f)
           for name, f in [("gnu", tarfile.GNU_FORMAT), ("pax", tarfile.PAX_FORMAT), ("ustar", tarfile.USTAR_FORMAT)]}
if shutil.which("git"):
    PACKERS["git-archive"] = git_archive  # a global pax header with the commit
if GNU_TAR:
    PACKERS |= {f"gnu-tar-{name}": functools.partial(gnu_archive, options=options) for name, options in [
        ("gnu", ["--format=gnu"]), ("oldgnu", ["--format=oldgnu"]), ("ustar", ["--format=ustar"]),
        ("posix", ["--format=posix"]), ("gnu-sparse", ["--format=gnu", "--sparse"]),
        ("posix-sparse-0.0", ["--format=posix", "--sparse", "--sparse-version=0.0"]),
        ("posix-sparse-0.1", ["--format=posix", "--sparse", "--sparse-version=0.1"]),
        ("posix-sparse-1.0", ["--format=posix", "--sparse", "--sparse-version=1.0"]),
    ]}


def tree_of(root: Path) -> dict:
    out = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        out[rel] = (("link", os.readlink(path)) if path.is_symlink() else ("folder",) if path.is_dir()
                    else ("file", hashlib.sha256(path.read_bytes()).hexdigest()))
    return out


@pytest.mark.parametrize("packer", sorted(PACKERS))
async def test_legitimate_archives_unpack_as_tarfiles_data_filter_unpacks_them(tmp_path, system_tmp, packer):
    root = legitimate_folder(tmp_path / "src")
    archive = tmp_path / "p.tar.gz"
    PACKERS[packer](root, archive)
    with tarfile.open(archive) as tar:
        tar.extractall(tmp_path / "reference", filter="data")
    module, _, _ = await load_from_file(str(archive))
    unpacked = Path(module.__file__).parents[1]
    assert tree_of(unpacked) == tree_of(tmp_path / "reference" / "plugin")
    assert (unpacked / "data" / "sparse.bin").read_bytes() == (root / "plugin" / "data" / "sparse.bin").read_bytes()
    addonkit._discard_plugin(module)


PLUGIN_FILES = {"pyproject.toml": manifest().encode(), "pkg/__init__.py": b"",
                "pkg/mod.py": b"class Thing:\n    origin = 'many'\n"}


async def test_a_plugin_of_many_small_files_loads(tmp_path, system_tmp, unpacked):
    # 70,000 JSON files, 12:1 packed: the tar stream is 290 times the archive, what is written 150 times
    # less than the bound's floor.
    archive = tmp_path / "many.tar.xz"
    archive.write_bytes(lzma.compress(small_files(70_000, files=PLUGIN_FILES), preset=1))
    module, cls, _ = await load_from_file(str(archive))
    assert cls.origin == "many"
    assert sum(len(files) for _, _, files in os.walk(Path(module.__file__).parents[1] / "data")) == 70_000
    addonkit._discard_plugin(module)
    assert left(system_tmp, unpacked) == []


@pytest.mark.parametrize(("setting", "files", "refused"), [
    ("1048576", 1000, False),  # 1,000 members of 512 bytes each and their contents fit
    ("262144", 1000, True),    # and not in a quarter of it: empty files still count
])
async def test_every_member_counts_against_the_bound(tmp_path, system_tmp, unpacked, monkeypatch, setting, files, refused):
    archive = tmp_path / "p.tar.gz"
    archive.write_bytes(gzip.compress(small_files(files, files=PLUGIN_FILES)))
    monkeypatch.setenv("NUVRA_MAX_UNPACKED_BYTES", setting)
    if refused:
        with pytest.raises(ValueError, match=f"it unpacks to more than {setting} bytes"):
            await load_from_file(str(archive))
        assert left(system_tmp, unpacked) == []
    else:
        module, _, _ = await load_from_file(str(archive))
        addonkit._discard_plugin(module)


@pytest.mark.parametrize(
    ("setting", "value", "message"),
    [
        ("NUVRA_MAX_UNPACKED_BYTES", "1000", "it unpacks to more than 1000 bytes (NUVRA_MAX_UNPACKED_BYTES)"),
        ("NUVRA_MAX_UNPACK_RATIO", "many", "NUVRA_MAX_UNPACK_RATIO must be a positive whole number, got 'many'"),
        ("NUVRA_MAX_UNPACKED_BYTES", "-5", "NUVRA_MAX_UNPACKED_BYTES must be a positive whole number, got '-5'"),
    ],
)
async def test_unpacking_bounds_are_settings(tmp_path, system_tmp, unpacked, monkeypatch, setting, value, message):
    archive = make_archive(make_plugin(tmp_path / "src"), tmp_path / "p.tar.gz")
    monkeypatch.setenv(setting, value)
    with pytest.raises(ValueError) as caught:
        await load_from_file(str(archive))
    assert str(caught.value).endswith(message)
    assert left(system_tmp, unpacked) == []


async def test_a_plugin_that_fails_to_load_leaves_no_folder(tmp_path, archive_server, system_tmp, unpacked):
    broken = make_plugin(tmp_path / "src", files={"pkg/__init__.py": "", "pkg/mod.py": "raise RuntimeError('broken')\n"})
    archive = make_archive(broken, tmp_path / "p.tar.gz")
    url = archive_server.put("/files/p.tar.gz", archive)
    before = list(sys.path)
    for load in (load_from_file(str(archive)), load_from_url(url)):
        with pytest.raises(Exception, match="broken"):
            await load
    assert left(system_tmp, unpacked) == [] and sys.path == before
    module, _, _ = await load_from_file(str(make_archive(make_plugin(tmp_path / "ok"), tmp_path / "ok.tar.gz")))
    assert len(left(system_tmp, unpacked)) == 1  # a loaded plug-in keeps its folder
    addonkit._discard_plugin(module)
    assert left(system_tmp, unpacked) == [] and module.__name__ not in sys.modules


FLAT = "Invalid plugin archive: it must hold one folder with the plug-in's pyproject.toml and code, but it holds no folder"


async def test_an_archive_of_top_level_files_alone_is_refused_in_one_line(tmp_path, archive_server, system_tmp, unpacked):
    src = make_plugin(tmp_path / "src", files={"mod.py": "class Thing:\n    pass\n"})
    with tarfile.open(tmp_path / "flat.tar.gz", "w:gz") as tar:
        for name in ("pyproject.toml", "mod.py"):
            tar.add(src / name, arcname=name)
    url = archive_server.put("/flat.tar.gz", tmp_path / "flat.tar.gz")
    for call in (load_from_file(str(tmp_path / "flat.tar.gz")), load_from_url(url), get_nuvra_version(url)):
        with pytest.raises(Exception) as caught:
            await call
        assert type(caught.value) is Exception and str(caught.value) == FLAT
    assert left(system_tmp, unpacked) == []


def test_install_does_not_block_the_loop(tmp_path, pip_venv, cache_home):
    dep = wheel_requirement(tmp_path, "nk_loop_dep")
    archive = make_archive(make_plugin(tmp_path / "src", manifest(deps=[dep])), tmp_path / "p.tar.gz")
    code = """
        import asyncio, json, sys
        from nuvra_core.utils.addonkit import load_from_file

        async def main():
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            task = asyncio.create_task(ticker())
            _, cls, _ = await load_from_file(sys.argv[1])
            task.cancel()
            return [ticks, cls.__name__]

        print(json.dumps(asyncio.run(main())))
    """
    ticks, name = run_in_venv(pip_venv, code, archive)
    assert name == "Thing" and ticks > 5
    (env,) = environments(cache_home)
    assert installed(env, "nk_loop_dep") == "1.0" and installed(pip_venv, "nk_loop_dep") is None


# --- URLs ------------------------------------------------------------------------------------


class ArchiveServer:
    """A loopback HTTP server holding archives by path; /v1/proxy/blob serves the inner URL's path."""

    def __init__(self):
        self.files: dict[str, bytes] = {}
        self.requests: list[tuple[str, dict]] = []
        self.base = ""

    def put(self, path: str, archive: Path) -> str:
        self.files[path] = archive.read_bytes()
        return self.base + path


@pytest.fixture
async def archive_server(monkeypatch):
    server = ArchiveServer()

    async def serve(request):
        server.requests.append((str(request.rel_url), dict(request.headers)))
        path = urlsplit(request.query["url"]).path if request.path == "/v1/proxy/blob" else request.path
        if path not in server.files:
            return web.Response(status=404, text="missing")
        return web.Response(body=server.files[path])

    app = web.Application()
    app.router.add_get("/{tail:.*}", serve)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    server.base = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
    monkeypatch.setenv("URL_API", server.base)
    yield server
    await runner.cleanup()


@pytest.fixture
def plugin_archive(tmp_path):
    return make_archive(make_plugin(tmp_path / "src", manifest(deps=["nuvra_core==1.4.2"])), tmp_path / "p.tar.gz")


async def test_load_from_url_through_the_blob_proxy(archive_server, plugin_archive):
    url = archive_server.put("/files/plugin.tar.gz", plugin_archive)
    module, cls, deps = await load_from_url(url, {"X-Token": "t"})
    assert cls.__name__ == "Thing" and deps == ["nuvra_core==1.4.2"]
    path, headers = archive_server.requests[-1]
    assert path == "/v1/proxy/blob?url=" + quote(url, safe="") and headers["X-Token"] == "t"
    proxied = f"{archive_server.base}/v1/proxy/blob?url={quote(url, safe='')}"
    assert (await load_from_url(proxied))[1].__name__ == "Thing"


@pytest.mark.parametrize("url", ["https://h.example/p.zip", "https://h.example/files/", "not a url"])
async def test_names_that_are_no_tar_gz(url, caplog):
    with caplog.at_level(logging.ERROR, logger="nuvra_core"), pytest.raises(Exception) as caught:
        await load_from_url(url)
    assert str(caught.value) == "Invalid URL, the file must be a .tar.gz file"
    assert caplog.records[-1].getMessage().startswith(f"Invalid URL {url}, the file must be a .tar.gz file ")
    with pytest.raises(Exception, match="^Invalid URL, the file must be a .tar.gz file$"):
        await get_nuvra_version(url)


def test_url_argument_types():
    with pytest.raises(TypeError, match="'headers' must be dict"):
        load_from_url("https://h.example/p.tar.gz", [])
    with pytest.raises(TypeError, match="'url' must be str"):
        get_nuvra_version(None)


async def test_sha256_fragment(archive_server, plugin_archive):
    url = archive_server.put("/p.tar.gz", plugin_archive)
    digest = hashlib.sha256(plugin_archive.read_bytes()).hexdigest()
    assert (await load_from_url(f"{url}#sha256={digest.upper()}"))[1].__name__ == "Thing"
    assert "sha256" not in archive_server.requests[-1][0]
    wrong = "0" * 64
    with pytest.raises(Exception) as caught:
        await load_from_url(f"{url}#sha256={wrong}")
    assert str(caught.value) == (
        f"SHA-256 mismatch for plugin archive '{url}': expected {wrong}, got {digest}; refusing to load it")
    with pytest.raises(Exception, match="Invalid sha256 digest"):
        await load_from_url(f"{url}#sha256=abc")
    assert await get_nuvra_version(f"{url}#sha256={digest}") == "1.4.2"
    inner = quote(f"{url}#sha256={wrong}", safe="")
    with pytest.raises(Exception, match="^SHA-256 mismatch"):
        await load_from_url(f"{archive_server.base}/v1/proxy/blob?url={inner}")


async def test_tokens_in_urls_reach_no_log_line_and_no_error(archive_server, plugin_archive, caplog):
    url = archive_server.put("/p.tar.gz", plugin_archive) + "?token=s3cret"
    caplog.set_level(logging.DEBUG, logger="nuvra_core")
    failing = [
        load_from_url(f"{url}#sha256={'0' * 64}"),
        load_from_url(f"{url}#sha256=abc"),
        load_from_url("http://user:s3cret@h.example/p.tar.gz?token=s3cret"),
        load_from_url(url.replace(".tar.gz", ".zip")),
    ]
    errors = []
    for call in failing:
        with pytest.raises(Exception) as caught:
            await call
        errors.append(str(caught.value))
    assert await get_nuvra_version(url) == "1.4.2"
    shown = errors + [record.getMessage() for record in caplog.records]
    assert any("p.tar.gz?<redacted>" in text for text in shown)
    assert [text for text in shown if "s3cret" in text] == []


async def test_plain_http_only_to_loopback(archive_server, plugin_archive, monkeypatch):
    archive_server.put("/remote/p.tar.gz", plugin_archive)
    count = len(archive_server.requests)
    with pytest.raises(Exception, match="^Refusing to download a plugin over plain http from 'http://h.example"):
        await load_from_url("http://h.example/remote/p.tar.gz")
    monkeypatch.setenv("URL_API", "http://api.example")
    with pytest.raises(Exception, match="^Refusing to download a plugin over plain http from 'http://api.example"):
        await load_from_url("https://h.example/remote/p.tar.gz")
    assert len(archive_server.requests) == count
    monkeypatch.setenv("URL_API", archive_server.base)
    monkeypatch.setenv("NUVRA_ALLOW_HTTP_PLUGINS", "true")
    assert (await load_from_url("http://h.example/remote/p.tar.gz"))[1].__name__ == "Thing"


# --- kit version of a plug-in ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("deps", "version"),
    [
        (None, "latest"),
        (["numpy"], "latest"),
        (["nuvra_core==1.4.2"], "1.4.2"),
        (["Nuvra-Core == 2.0 ; python_version >= '3'"], "2.0"),
        (["nuvra-core>=1.2,<2"], "<2,>=1.2"),
        (["nuvra-core"], "latest"),
        (["nuvra-core==9; python_version < '3'", "nuvra_core==3.1"], "3.1"),
    ],
)
async def test_get_nuvra_version(tmp_path, archive_server, deps, version):
    archive = make_archive(make_plugin(tmp_path / "src", manifest(deps=deps)), tmp_path / "p.tar.gz")
    url = archive_server.put("/v.tar.gz", archive)
    before = set(Path(tempfile.gettempdir()).glob("nuvra-plugin-version-*"))
    assert await get_nuvra_version(url) == version
    assert set(Path(tempfile.gettempdir()).glob("nuvra-plugin-version-*")) == before


async def test_get_nuvra_version_cleans_up_after_failures(tmp_path, archive_server):
    archive = make_archive(make_plugin(tmp_path / "src", '[project]\nname = "x"\n'), tmp_path / "p.tar.gz")
    url = archive_server.put("/bad.tar.gz", archive)
    before = set(Path(tempfile.gettempdir()).glob("nuvra-plugin-version-*"))
    with pytest.raises(Exception, match="^Invalid plugin structure, could not initialize"):
        await get_nuvra_version(url)
    with pytest.raises(Exception, match="status: 404"):
        await get_nuvra_version(archive_server.base + "/missing.tar.gz")
    assert set(Path(tempfile.gettempdir()).glob("nuvra-plugin-version-*")) == before


# --- isolated environments --------------------------------------------------------------------


@pytest.fixture
def cache_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    return tmp_path / "cache" / "nuvra_core" / "plugin-venvs"


async def test_create_venv_and_install(tmp_path, cache_home):
    deps = [wheel_requirement(tmp_path, "nk_iso_a"), wheel_requirement(tmp_path, "nk_iso_b")]
    async with LoopTicks(0.01) as ticks:
        env = Path(await create_venv_and_install(deps, "pkg.mod"))
    assert env.parent == cache_home and (cache_home / f"{env.name}.lock").is_file()
    assert cache_home.stat().st_mode & 0o777 == 0o700 and env.stat().st_mode & 0o777 == 0o700
    assert installed(env, "nk_iso_a") == "1.0" and installed(env, "nk_iso_b") == "1.0"
    assert ticks.count > 5
    # The same dependencies with the same interpreter: the same environment, not made again.
    made = env.stat().st_ino
    again = Path(await create_venv_and_install(list(deps), "other.mod"))
    assert again == env and again.stat().st_ino == made
    other = Path(await create_venv_and_install([], "pkg.mod"))
    assert other != env and installed(other, "nk_iso_a") is None


async def test_venv_failures(tmp_path, cache_home):
    explicit = tmp_path / "explicit"
    missing = f"nk_missing @ {(tmp_path / 'nk_missing-1.0-py3-none-any.whl').as_uri()}"
    with pytest.raises(subprocess.CalledProcessError) as caught:
        await create_venv_and_install([missing, wheel_requirement(tmp_path, "nk_after")], "m", str(explicit))
    assert caught.value.returncode != 0 and caught.value.cmd == [str(explicit / "bin" / "python"), "-m", "pip",
                                                                   "install", missing]
    assert installed(explicit, "nk_after") is None
    with pytest.raises(Exception, match=f"^Invalid dependency '-r x{DASH}$"):
        await create_venv_and_install(["-r x"], "m2")
    assert not cache_home.exists()
    with pytest.raises(Exception, match="must not contain a path separator"):
        await create_venv_and_install([], "../escape")


async def test_planted_link_is_refused(tmp_path, cache_home):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    cache_home.parent.mkdir(parents=True)
    cache_home.symlink_to(elsewhere, target_is_directory=True)
    with pytest.raises(Exception, match="it is not a plain folder"):
        await create_venv_and_install([], "m")
    assert not any(elsewhere.iterdir())


async def test_a_folder_of_another_user_is_refused_and_a_failed_install_leaves_none(tmp_path, cache_home):
    cache_home.mkdir(parents=True)
    os.chown(cache_home, 65534, 65534)  # as if another user (nobody) made it first
    with pytest.raises(Exception, match=f"^Refusing the folder '{cache_home}': it belongs to another user$"):
        await create_venv_and_install([], "m")
    os.chown(cache_home, os.getuid(), os.getgid())
    missing = f"nk_gone @ {(tmp_path / 'nk_gone-1.0-py3-none-any.whl').as_uri()}"
    with pytest.raises(subprocess.CalledProcessError):
        await create_venv_and_install([missing], "m")
    assert list(cache_home.iterdir()) == []  # the environment it made went with the failure


@pytest.mark.parametrize(
    ("args", "name"),
    [(((), "m"), "deps"), (([], b"m"), "module_name"), (([], "m", Path("/x")), "venv_path")],
)
def test_venv_argument_types(args, name):
    with pytest.raises(TypeError, match=f"'{name}' must be"):
        create_venv_and_install(*args)
