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


# --- in-cluster access over HTTPS ------------------------------------------------------------
#
# ``serve_in_cluster(directory, monkeypatch)`` starts a RouteServer speaking HTTPS with a
# self-signed certificate for 127.0.0.1 (made with openssl) and sets up what the client's
# in-cluster loader reads: ``KUBERNETES_SERVICE_HOST``/``PORT``, and the loader's token and CA
# paths pointed at temporary files. The server records the bearer token in each request's headers.

IN_CLUSTER_TOKEN = "standin-service-account-token"


def self_signed_certificate(directory: Path) -> tuple[Path, Path]:
    import subprocess

    cert, key = directory / "standin.crt", directory / "standin.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def serve_in_cluster(directory: Path, monkeypatch):
    import ssl

    import kubernetes.config.incluster_config as incluster
    from http_routes import RouteServer

    cert, key = self_signed_certificate(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = RouteServer(tls=context)
    token = directory / "token"
    token.write_text(IN_CLUSTER_TOKEN)
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1")
    monkeypatch.setenv("KUBERNETES_SERVICE_PORT", str(server.port))
    monkeypatch.setattr(incluster, "SERVICE_TOKEN_FILENAME", str(token))
    monkeypatch.setattr(incluster, "SERVICE_CERT_FILENAME", str(cert))
    return server


def not_in_cluster(monkeypatch) -> None:
    for variable in ("KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"):
        monkeypatch.delenv(variable, raising=False)


def training_environment_path(group: str, namespace: str, name: str) -> str:
    return f"/apis/{group}/v1alpha1/namespaces/{namespace}/trainingenvironments/{name}"


def add_training_environment(server, group: str, namespace: str, name: str, body: dict) -> None:
    """Serves a TrainingEnvironment object; its keys reach the client in the order given."""
    server.add("GET", training_environment_path(group, namespace, name), 200, body)


# --- pods ------------------------------------------------------------------------------------

def pod_path(namespace: str, name: str = "") -> str:
    return f"/api/v1/namespaces/{namespace}/pods" + (f"/{name}" if name else "")


def pod(name: str, namespace: str, conditions: dict | None = None, pod_ip: str | None = None) -> dict:
    """A Pod as the API reports it; ``conditions`` maps condition types to "True"/"False"/"Unknown"."""
    status = {"phase": "Pending", "conditions": [{"type": t, "status": s} for t, s in (conditions or {}).items()]}
    if pod_ip:
        status["podIP"] = pod_ip
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "namespace": namespace}, "status": status}


def set_pod(server, namespace: str, name: str, conditions: dict | None = None, pod_ip: str | None = None) -> None:
    """What the next pod reads answer (replace it to script the pod's progress)."""
    server.add("GET", pod_path(namespace, name), 200, pod(name, namespace, conditions, pod_ip))


def serve_pod_create(server, namespace: str, name: str, exists: bool = False) -> None:
    """Pod creation: 201 with the new pod, or 409 AlreadyExists when ``exists``."""
    if exists:
        server.add("POST", pod_path(namespace), 409, {"kind": "Status", "reason": "AlreadyExists", "code": 409,
                                                      "message": f'pods "{name}" already exists'})
    else:
        server.add("POST", pod_path(namespace), 201, pod(name, namespace))


def set_pod_log(server, namespace: str, name: str, text: bytes) -> None:
    """The followed container log (the whole body, then the stream ends)."""
    server.add("GET", pod_path(namespace, name) + "/log", 200, text)
