import platform
import socket
import subprocess
import types
import uuid

import pytest

from nuvra_core.utils import debug

KEYS = [
    "nuvra_version", "nuvra_core_version", "nuvra_train_version", "nuvra_api_version", "nuvra_cli_version",
    "platform", "memory", "cpu", "mac", "ip", "model_info", "kernel_version", "git_commit_sha", "python_version",
    "pip_version", "torch_version", "docker_version", "kubernetes_version", "ray_version", "nvidia_smi",
    "nvidia_cuda", "is_tty",
]

SMI = """index, name, driver_version, memory.total [MiB], memory.used [MiB], memory.free [MiB]
0, NVIDIA A100, 535.104.05, 40960 MiB, 1 MiB, 40959 MiB
1, NVIDIA T4, 535.104.05, 15360 MiB, 0 MiB, 15360 MiB"""


@pytest.fixture
def host(tools):
    for name in ("git", "uname", "awk"):
        tools.link(name)
    return tools


def test_report_has_the_fixed_keys_in_order(host, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    host("nvidia-smi", "printf '" + SMI.replace("\n", "\\n") + "\\n'")
    host("nvcc", "printf 'nvcc: NVIDIA (R) Cuda compiler driver\\nCuda compilation tools, release 12.2\\n'")
    host("docker", 'echo "Docker version 24.0.7, build afdd53b"')
    report = debug.get_debug_info()
    assert list(report) == KEYS
    assert [k for k, v in report.items() if not isinstance(v, str)] == ["is_tty"]
    assert report["is_tty"] is False
    assert report["platform"] == f"Linux ({platform.machine()})"
    assert report["model_info"] == "Unknown"
    assert report["git_commit_sha"] == "Unknown"
    assert report["kernel_version"] == subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()
    assert report["nvidia_smi"] == (
        "index: 0, name: NVIDIA A100, driver_version: 535.104.05, memory.total [MiB]: 40960 MiB, "
        "memory.used [MiB]: 1 MiB, memory.free [MiB]: 40959 MiB"
    )
    assert report["nvidia_cuda"] == "nvcc: NVIDIA (R) Cuda compiler driver\nCuda compilation tools, release 12.2"
    assert report["docker_version"] == "24.0.7,"
    assert report["kubernetes_version"] == "Not installed"
    assert report["cpu"].endswith(" cores") and report["memory"].endswith(" GB")


def test_missing_nvidia_tools_give_their_fallbacks(tools):
    assert debug.get_nvidia_smi() == "Unknown, `nvidia-smi` was not found"
    assert debug.get_nvidia_cuda() == "Unknown, `nvcc` was not found"
    tools("nvidia-smi", "echo 'index, name'")
    assert debug.get_nvidia_smi() == "Unknown, `nvidia-smi` was not found"


def test_hung_nvidia_smi_falls_back(tools, monkeypatch):
    monkeypatch.setattr(debug, "TOOL_TIMEOUT", 0.3)
    tools("nvidia-smi", "exec sleep 30")
    assert debug.get_nvidia_smi() == "Unknown, `nvidia-smi` was not found"


@pytest.mark.parametrize("total, shown", [(16 * 2**30, "16.0 GB"), (8_000_000_000, "7.45 GB"), (7.5 * 2**30, "7.5 GB")])
def test_memory_in_gib(monkeypatch, tools, total, shown):
    import psutil

    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(total=total))
    assert debug.get_debug_info()["memory"] == shown


def test_host_identity(monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0A0B0C0D0E0F)
    assert debug.get_mac_address() == "0a:0b:0c:0d:0e:0f"

    def unresolvable(name):
        raise socket.gaierror("no such host")

    monkeypatch.setattr(socket, "gethostbyname", unresolvable)
    assert debug.get_ip_address() == "127.0.0.1"


def test_git_commit_of_the_working_directory(host, monkeypatch, tmp_path, capfd):
    monkeypatch.chdir(tmp_path)
    assert debug.get_git_commit_sha() == "Unknown"
    env = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@x", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@x",
           "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    subprocess.run(["git", "init", "-q"], check=True, env=env)
    assert debug.get_git_commit_sha() == "Unknown"
    subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "x"], check=True, env=env)
    head = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True, env=env).stdout.strip()
    assert debug.get_git_commit_sha() == head
    assert capfd.readouterr().err == ""


DEFAULTS = 'case "$3" in ProductVersion) echo 14.2.1;; ProductBuildVersion) echo 23C71;; *) exit 1;; esac'
PROFILER = "printf '    Model Name: MacBook Pro\\n    Model Identifier: MacBookPro18,3\\n    Model Number: Z15G\\n'"


@pytest.mark.parametrize(
    "system, defaults, expected_os, expected_model",
    [
        ("Darwin", DEFAULTS, "macOS 14.2.1 23C71 (arm64)", "MacBookPro18,3 (Z15G)"),
        ("Darwin", "exit 1", "Unknown (arm64)", "MacBookPro18,3 (Z15G)"),
        ("Windows", DEFAULTS, "Windows (arm64)", "Unknown"),
        ("Plan9", DEFAULTS, "Unknown (arm64)", "Unknown"),
    ],
)
def test_os_name_and_model(host, monkeypatch, system, defaults, expected_os, expected_model):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: "arm64")
    host("defaults", defaults)
    host("system_profiler", PROFILER)
    assert debug.get_os_name() == expected_os
    assert debug.get_model_info() == expected_model


def test_os_name_without_fallback_for_the_system_name(monkeypatch):
    def broken():
        raise OSError("cannot ask")

    monkeypatch.setattr(platform, "system", broken)
    with pytest.raises(OSError):
        debug.get_debug_info()


def test_is_dev_and_tty(dists, monkeypatch):
    assert debug.get_is_dev() is False
    dists("nuvra-dev", "0.0.0")
    assert debug.get_is_dev() is True

    class Terminal:
        def isatty(self):
            return True

        def write(self, text):
            return len(text)

    monkeypatch.setattr("sys.stdout", Terminal())
    assert debug.get_debug_info()["is_tty"] is True
