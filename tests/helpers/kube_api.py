"""A stand-in Kubernetes API server on loopback, with a kubeconfig for the real client.

The server is a ``RouteServer`` (tests/helpers/http_routes.py) answering the paths of the API
that the kit reads, e.g. ``add_deployment(server, "k8s-controller", "nuvra-train")`` makes
``GET /apis/apps/v1/namespaces/nuvra-train/deployments/k8s-controller`` answer a minimal
Deployment; any other path answers 404, which the client raises as ``ApiException``.

``write_kubeconfig(path, server)`` writes a kubeconfig whose current context reaches that
server over plain HTTP without credentials. The client reads ``KUBECONFIG`` once, when
``kubernetes.config`` is first imported, so the ``kube_api`` fixture of ``tests/conftest.py``
sets the variable and also points ``kubernetes.config.kube_config.KUBE_CONFIG_DEFAULT_LOCATION``
(the default that ``load_kube_config()`` reads at call time) at the file.
"""

from __future__ import annotations

from pathlib import Path

KUBECONFIG = """apiVersion: v1
kind: Config
clusters:
- name: standin
  cluster:
    server: {server}
contexts:
- name: standin
  context:
    cluster: standin
    user: standin
    namespace: default
current-context: standin
users:
- name: standin
  user: {{}}
"""


def write_kubeconfig(path: Path, server) -> Path:
    path.write_text(KUBECONFIG.format(server=server.base))
    return path


def deployment(name: str, namespace: str) -> dict:
    labels = {"app": name}
    return {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": name, "namespace": namespace},
            "spec": {"selector": {"matchLabels": labels}, "template": {"metadata": {"labels": labels}}}}


def add_deployment(server, name: str, namespace: str) -> None:
    server.add("GET", f"/apis/apps/v1/namespaces/{namespace}/deployments/{name}", 200, deployment(name, namespace))
