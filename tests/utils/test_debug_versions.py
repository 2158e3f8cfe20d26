import sys
import time

import pytest

from nuvra_core.utils import debug

NI = "Not installed"


@pytest.mark.parametrize(
    "installed, expected",
    [
        ({}, NI),
        ({"nuvra-train": "1.4.2"}, "1.4.2"),
        ({"nuvra-train": "1.4.2", "nuvra-train-dev": "2.0.0rc1"}, "2.0.0rc1"),
        ({"nuvra-train": "0.0.0"}, "local"),
        ({"nuvra-train": "1.0.0", "nuvra-train-dev": "0.0.0"}, "local"),
        ({"nuvra-train-dev": "3.1"}, "3.1"),
    ],
    ids=["none", "main", "dev-wins", "zero-is-local", "dev-zero-is-local", "dev-only"],
)
def test_family_version(dists, installed, expected):
    for name, version in installed.items():
        dists(name, version)
    assert debug.get_nuvra_train_version() == expected
    assert debug.get_nuvra_version_generic(package_name="nuvra-train") == expected


def test_version_tuple_order_is_main_core_train_cli_api(dists):
    dists("nuvra", "5.0.1")
    dists("nuvra-core", "1.4.2")
    dists("nuvra-api-dev", "9.9")
    assert debug.get_nuvra_version_all() == ("5.0.1", "1.4.2", NI, NI, "9.9")


@pytest.mark.parametrize(
    "value, expected",
    [(None, "unknown"), ("", "unknown"), ("  \n\t", "unknown"), ("  v1.2.3 \n", "v1.2.3"), ("latest", "latest")],
)
def test_image_version(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("NUVRA_VERSION", raising=False)
    else:
        monkeypatch.setenv("NUVRA_VERSION", value)
    assert debug.get_nuvra_image_version() == expected


def test_ray_and_torch(dists):
    assert (debug.get_ray_version(), debug.get_torch_version()) == (NI, NI)
    dists("ray", "0.0.0")
    dists("torch", "2.3.1+cpu")
    assert (debug.get_ray_version(), debug.get_torch_version()) == ("0.0.0", "2.3.1+cpu")


def test_python_version():
    v = sys.version_info
    assert debug.get_python_version() == f"{v.major}.{v.minor}.{v.micro} ({sys.executable})"


def test_pip_version_of_the_running_interpreter():
    import pip

    version = debug.get_pip_version()
    assert version.startswith(pip.__version__ + " (") and version.endswith(")")


@pytest.mark.parametrize(
    "body, expected",
    [
        ('echo "pip 24.0 from /opt/my lib/pip (python 3.12)"', "24.0 (/opt/my)"),
        ('echo "pip 24.0 from"', "Unknown"),
        ('echo "pip 24.0 from /x (python 3.12)"; exit 2', "Unknown"),
    ],
    ids=["blank-in-path", "too-few-pieces", "failing"],
)
def test_pip_version_parsing(tools, monkeypatch, body, expected):
    monkeypatch.setattr(sys, "executable", str(tools("python", body)))
    assert debug.get_pip_version() == expected


@pytest.mark.parametrize(
    "probe, tool, body, expected",
    [
        ("get_docker_version", "docker", 'echo "Docker version 24.0.7, build afdd53b"', "24.0.7,"),
        ("get_docker_version", "docker", 'echo "Docker version"', NI),
        ("get_docker_version", "docker", "echo 'Docker version 1, x'; exit 1", NI),
        ("get_docker_version", "docker", "printf 'Docker version \\377\\n'", NI),
        ("get_docker_version", "docker", 'echo "noise" >&2; echo "Docker version 25.0.1, build x"', "25.0.1,"),
        ("get_kubernetes_version", "kubectl", """echo '{"clientVersion": {"gitVersion": "v1.29.0"}}'""", "1.29.0"),
        ("get_kubernetes_version", "kubectl", """echo '{"serverVersion": {"gitVersion": "v1"}}'""", NI),
        ("get_kubernetes_version", "kubectl", """echo '{"clientVersion": {}}'""", NI),
        ("get_kubernetes_version", "kubectl", "echo 'Client Version: v1.29.0'", NI),
        ("get_docker_version", None, None, NI),
        ("get_kubernetes_version", None, None, NI),
    ],
    ids=["docker", "docker-short", "docker-fails", "docker-not-utf8", "docker-stderr", "kubectl",
         "kubectl-no-client", "kubectl-no-git-version", "kubectl-not-json", "docker-missing", "kubectl-missing"],
)
def test_tool_versions(tools, capfd, probe, tool, body, expected):
    if tool:
        tools(tool, body)
    assert getattr(debug, probe)() == expected
    assert capfd.readouterr().err == ""


def test_kubectl_is_asked_for_its_client_version_only(tools, tmp_path):
    args = tmp_path / "args"
    tools("kubectl", f'echo "$@" > {args}; echo \'{{"clientVersion": {{"gitVersion": "v2"}}}}\'')
    assert debug.get_kubernetes_version() == "2"
    assert args.read_text().strip() == "version --client -o json"


def test_hung_tool_falls_back_after_the_time_out(tools, monkeypatch):
    monkeypatch.setattr(debug, "TOOL_TIMEOUT", 0.3)
    tools("docker", "exec sleep 30")
    start = time.monotonic()
    assert debug.get_docker_version() == NI
    assert time.monotonic() - start < 5
