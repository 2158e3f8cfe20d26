import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from nuvra_core.networking import wirekit
from nuvra_core.utils import addonkit


def make_wheel(folder, name, version="1.0"):
    """A minimal pure-Python wheel of a module `name` holding VERSION = version."""
    dist = f"{name}-{version}.dist-info"
    files = {
        f"{name}.py": f"VERSION = {version!r}\n",
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    records = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        records.append(f"{path},sha256={digest},{len(text.encode())}")
    files[f"{dist}/RECORD"] = "\n".join(records + [f"{dist}/RECORD,,"]) + "\n"
    path = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for member, text in files.items():
            wheel.writestr(member, text)
    return path


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheels")
    for name in ("wkt_alpha", "wkt_beta", "wkt_gamma"):
        make_wheel(folder, name)
    return folder


@pytest.fixture
def venv(tmp_path, wheels):
    """A real virtual environment whose interpreter runs the kit from this environment's
    site-packages and installs with pip from the local wheels only (never a registry)."""
    root = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    python = root / "bin" / "python"
    env = dict(os.environ)
    env.update(
        PYTHONPATH=os.pathsep.join(p for p in sys.path if "site-packages" in p),
        PIP_NO_INDEX="1",
        PIP_FIND_LINKS=str(wheels),
        NUVRA_DISABLE_INSTALL_PACKAGES="false",
        PATH=str(tmp_path / "empty-bin"),  # no python3 on PATH: the running interpreter must be used
    )

    def run(code):
        return subprocess.run([str(python), "-c", code], env=env, capture_output=True, text=True, timeout=120)

    def installed():
        out = run("import importlib.metadata as m; print(sorted(d.name for d in m.distributions(path=[__import__('site').getsitepackages()[0]])))")
        return out.stdout.strip()

    return run, installed


def install_in(run, dependencies):
    return run(
        "import logging, sys; logging.basicConfig(stream=sys.stdout, level=logging.INFO, format='%(message)s');"
        f"from nuvra_core.networking.wirekit import install_dependencies; install_dependencies({dependencies!r})"
    )


def test_installs_into_the_running_interpreters_environment(venv):
    run, installed = venv
    result = install_in(run, ["  wkt_alpha>=1.0 ; python_version >= '3'  ", "nuvra-core", "wkt_beta"])
    assert result.returncode == 0, result.stderr
    assert "Skipping runtime install of bundled dependency: 'nuvra-core'" in result.stdout
    assert installed() == "['wkt_alpha', 'wkt_beta']"


def test_first_failure_stops_the_loop(venv):
    run, installed = venv
    result = install_in(run, ["wkt_alpha", "wkt_missing", "wkt_gamma"])
    assert result.returncode == 1 and "CalledProcessError" in result.stderr
    assert "wkt_missing" in result.stderr
    assert installed() == "['wkt_alpha']"


@pytest.mark.parametrize("text", ["-r requirements.txt", "--index-url=http://evil/simple", "-e ."])
def test_option_like_texts_are_refused(text, monkeypatch):
    monkeypatch.setattr(subprocess, "run", None)  # nothing may start
    refusal = f"Invalid dependency '{text}': a requirement must not begin with '-', pip would read it as an option"
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        wirekit.python_install_package(text)
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        addonkit.python_install_package(text)
    with pytest.raises(ValueError, match="must not begin with '-'"):
        wirekit.install_dependencies(["  " + text])


@pytest.fixture
def no_process(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a process was started")

    monkeypatch.setattr(subprocess, "run", refuse)


def test_switch_off_installs_nothing(monkeypatch, no_process, wirekit_log):
    monkeypatch.setenv("NUVRA_DISABLE_INSTALL_PACKAGES", "true")
    monkeypatch.setenv("PATH", "")
    wirekit.install_dependencies(["numpy==1.26", "nuvra-core"])
    assert wirekit_log() == [
        ("INFO", "Skipping installation of numpy==1.26 because NUVRA_DISABLE_INSTALL_PACKAGES is set"),
        ("INFO", "Skipping runtime install of bundled dependency: 'nuvra-core'"),
    ]


def test_null_entry_is_skipped_by_the_rule(no_process, wirekit_log):
    wirekit.install_dependencies([None])
    assert wirekit_log() == [("INFO", "Skipping runtime install of bundled dependency: None")]


def test_empty_list_does_nothing(no_process, wirekit_log):
    wirekit.install_dependencies([])
    assert wirekit_log() == []


@pytest.mark.parametrize(
    ("dependencies", "message"),
    [
        (("numpy",), "'dependencies' must be list, not tuple"),
        (type("Deps", (list,), {})(["numpy"]), "'dependencies' must be list, not Deps"),
        (["x", 3], "dependencies must hold str or None entries, not int"),
    ],
)
def test_argument_types(monkeypatch, no_process, dependencies, message):
    monkeypatch.setenv("NUVRA_DISABLE_INSTALL_PACKAGES", "1")
    with pytest.raises(TypeError, match=message):
        wirekit.install_dependencies(dependencies)


def test_package_name_must_be_text():
    with pytest.raises(TypeError, match="'package_name' must be str"):
        wirekit.python_install_package(["numpy"])


def test_executable_is_the_running_interpreter(monkeypatch):
    monkeypatch.setenv("PATH", "")
    assert wirekit.get_python_executable() == sys.executable


@pytest.fixture
def path_dir(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    monkeypatch.setattr(sys, "executable", "")

    def add(name):
        os.symlink(sys.__dict__.get("_base_executable") or shutil.which("python3"), folder / name)
        return str(folder / name)

    return add


def test_path_is_the_fallback(path_dir):
    python = path_dir("python")
    assert wirekit.get_python_executable() == python
    python3 = path_dir("python3")
    assert wirekit.get_python_executable() == python3


def test_frozen_programs_use_the_path(path_dir, monkeypatch):
    monkeypatch.setattr(sys, "executable", "/opt/app/frozen-app")
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    python3 = path_dir("python3")
    assert wirekit.get_python_executable() == python3


def test_no_interpreter_at_all(path_dir):
    with pytest.raises(RuntimeError, match="^Could not find Python interpreter in PATH$"):
        wirekit.get_python_executable()
