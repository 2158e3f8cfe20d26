"""A stand-in Docker engine: the Engine HTTP API on a unix socket, for the real docker SDK.

The SDK (``docker.from_env()``) reaches it through ``DOCKER_HOST=unix://<socket>``; every request
it sends is answered here as the engine would answer it, with or without the ``/v1.NN`` prefix
the SDK puts before every path once it has read ``/version``. Errors are ``{"message": ...}`` with
the engine's status codes, so the SDK raises its own ``NotFound``, ``ImageNotFound`` and
``APIError`` exactly as against a real daemon.

What it holds (read and change it from the test, under ``engine.lock`` when threads run):

- ``images``: reference ("repo:tag", always with a tag) -> image record (``Id``, ``RepoTags``).
  ``add_image(ref)`` makes one.
- ``registry``: references a pull can fetch; ``publish(ref)`` adds one. Pulling anything else
  answers 404 "repository does not exist", which the SDK raises as ``ImageNotFound``.
- ``containers``: id -> container record (the create body, ``State``, ``Name``, ``Logs``).
  ``created`` lists the create bodies in order (with ``"name"`` from the query), so a test reads
  exactly what the SDK sent: ``Env``, ``Tty``, ``HostConfig.PortBindings``, ``Links``,
  ``NetworkMode``, ``AutoRemove``.
- Listing honours ``all`` and the ``ancestor`` filter (the image reference, tag optional).
- ``requests``: every (method, path without version prefix, query dict) in arrival order.

Switches:

- ``ping_status``: the status ``/_ping`` answers (set 500 to play a daemon that went away).
- ``status_after_start``: the state a started container takes ("running"; "created" plays a
  container that never comes up).
- ``failures``: (method, path) -> (status, message), answered instead of the normal reply, e.g.
  ``engine.failures[("POST", "/networks/prune")] = (500, "refused")``.
- ``build_error``: when set, every build streams this error (the SDK raises ``BuildError``).
- ``exec_exit_code``: the exit code every command run inside a container ends with (0).

Commands run inside containers (``container.exec_run``): ``execs`` lists each as
``{"container": name, "Cmd": [...], "ExitCode": n}`` in order. The start answers as the engine
does, "101 UPGRADED" and then the raw output stream, closed at its end.

- ``start_delay``: seconds a container start takes before the engine answers (plays a slow engine).

Hooks, called on the handler's thread after the state changed and before the engine answers:
``on_start(record)`` when a container starts, ``on_stop(record)`` when it stops. A test runs the
container's program there: ``sim_process.SimContainers`` starts the real example simulator on the
container's published port 1337 and stops that child by its pid. ``create_times`` holds the
``time.monotonic()`` of every container create, in order.

Logs: ``set_logs(name_or_id, [b"line\\n", ...])``; a container without a TTY gets them as
multiplexed frames, one frame per piece (so ``logs(stream=True)`` yields one piece each), a
container with a TTY as raw bytes.

Use the ``docker_engine`` fixture of ``tests/conftest.py``: it starts a fresh engine, points
``DOCKER_HOST`` at it, and forgets the module-wide client of ``nuvra_core.utils.docker``.
"""

from __future__ import annotations

import hashlib
import http.server
import io
import itertools
import json
import os
import re
import shutil
import socketserver
import struct
import tarfile
import tempfile
import threading
import time
import urllib.parse

API_VERSION = "1.45"
_VERSIONED = re.compile(r"^/v\d+\.\d+(/.*)$")


def _digest(text: str) -> str:
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def with_tag(reference: str) -> str:
    """'repo' -> 'repo:latest'; a reference with its own tag or digest stays as it is."""
    last = reference.rsplit("/", 1)[-1]
    return reference if ":" in last or "@" in last else reference + ":latest"


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 64  # many components start containers at once


class DockerEngine:
    """The engine's state and its HTTP server on a unix socket (``url`` is the DOCKER_HOST)."""

    def __init__(self):
        self.lock = threading.RLock()
        self.images: dict[str, dict] = {}
        self.registry: set[str] = set()
        self.containers: dict[str, dict] = {}
        self.created: list[dict] = []
        self.requests: list[tuple[str, str, dict]] = []
        self.ping_status = 200
        self.status_after_start = "running"
        self.failures: dict[tuple[str, str], tuple[int, str]] = {}
        self.build_error: str | None = None
        self.exec_exit_code = 0
        self.execs: list[dict] = []

        self.start_delay = 0.0
        self.on_start = None
        self.on_stop = None
        self.create_times: list[float] = []
        self._ids = itertools.count(1)
        self._ports = itertools.count(49153)
        self._dir = tempfile.mkdtemp(prefix="dk")  # short: unix socket paths are limited
        self.socket_path = os.path.join(self._dir, "docker.sock")
        engine = self

        class Handler(_Handler):
            pass

        Handler.engine = engine
        self._server = _Server(self.socket_path, Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return "unix://" + self.socket_path

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        shutil.rmtree(self._dir, ignore_errors=True)

    # --- state a test sets up or reads -------------------------------------------------------
    def add_image(self, reference: str) -> dict:
        reference = with_tag(reference)
        with self.lock:
            image = {"Id": _digest(reference), "RepoTags": [reference]}
            self.images[reference] = image
            return image

    def publish(self, reference: str) -> None:
        with self.lock:
            self.registry.add(with_tag(reference))

    def container(self, name_or_id: str) -> dict | None:
        with self.lock:
            for c in self.containers.values():
                if name_or_id in (c["Id"], c["Name"].lstrip("/")) or (len(name_or_id) >= 6 and c["Id"].startswith(name_or_id)):
                    return c
        return None

    def add_container(self, name: str, image: str, status: str = "running", env=None, ports=None, mounts=None) -> dict:
        """A container made outside the kit, with inspect data as the engine reports it."""
        with self.lock:
            record = self._new_container(name, {"Image": image, "Env": list(env or []), "HostConfig": {}})
            record["State"]["Status"] = status
            record["NetworkSettings"]["Ports"] = ports or {}
            record["Mounts"] = list(mounts or [])
            return record

    def set_logs(self, name_or_id: str, pieces: list[bytes]) -> None:
        self.container(name_or_id)["Logs"] = list(pieces)

    def paths(self, method: str | None = None) -> list[str]:
        return [p for m, p, _ in self.requests if method in (None, m)]

    # --- behaviour ---------------------------------------------------------------------------
    def _find_image(self, name: str) -> dict | None:
        with self.lock:
            if name in self.images:
                return self.images[name]
            if with_tag(name) in self.images:
                return self.images[with_tag(name)]
            short = name.removeprefix("sha256:")
            for image in self.images.values():
                if len(short) >= 12 and image["Id"].removeprefix("sha256:").startswith(short):
                    return image
        return None

    def _new_container(self, name: str, body: dict) -> dict:
        cid = hashlib.sha256(f"container-{next(self._ids)}".encode()).hexdigest()
        image = self._find_image(body.get("Image", ""))
        host = body.get("HostConfig") or {}
        ports = {}
        for key, bindings in (host.get("PortBindings") or {}).items():
            ports[key] = [{"HostIp": b.get("HostIp", ""), "HostPort": b.get("HostPort") or str(next(self._ports))}
                          for b in bindings]
        record = {
            "Id": cid,
            "Name": "/" + name,
            "Image": image["Id"] if image else _digest(body.get("Image", "")),
            "Config": {"Image": body.get("Image"), "Env": body.get("Env") or [], "Tty": bool(body.get("Tty"))},
            "HostConfig": host,
            "State": {"Status": "created"},
            "NetworkSettings": {"Ports": {} if host.get("NetworkMode") == "host" else ports},
            "Mounts": [],
            "Logs": [],
        }
        self.containers[cid] = record
        return record


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    engine: DockerEngine

    def log_message(self, *args):  # unix sockets have no client address to log
        pass

    def _reply(self, status: int, body=b"", content_type="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _error(self, status: int, message: str):
        self._reply(status, {"message": message})

    def _stream(self, events: list[dict]):
        self._reply(200, b"".join(json.dumps(e).encode() + b"\r\n" for e in events))

    def _dispatch(self, method: str):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        match = _VERSIONED.match(path)
        if match:
            path = match.group(1)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        engine = self.engine
        with engine.lock:
            engine.requests.append((method, path, query))
            failure = engine.failures.get((method, path))
        if failure:
            return self._error(*failure)
        for pattern, handler in _ROUTES.get(method, []):
            m = re.fullmatch(pattern, path)
            if m:
                return handler(self, query, body, *m.groups())
        self._error(404, f"page not found: {method} {path}")

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_HEAD(self):
        self._dispatch("HEAD")

    # --- system -------------------------------------------------------------------------------
    def ping(self, query, body):
        status = self.engine.ping_status
        self._reply(status, b"OK" if status == 200 else b"engine down", "text/plain")

    def version(self, query, body):
        self._reply(200, {"ApiVersion": API_VERSION, "MinAPIVersion": "1.24", "Version": "26.1.0", "Os": "linux"})

    def prune(self, query, body, kind):
        key = {"images": "ImagesDeleted", "containers": "ContainersDeleted", "networks": "NetworksDeleted",
               "volumes": "VolumesDeleted"}[kind]
        deleted = []
        if kind == "containers":
            with self.engine.lock:
                for cid, c in list(self.engine.containers.items()):
                    if c["State"]["Status"] != "running":
                        deleted.append(cid)
                        del self.engine.containers[cid]
        self._reply(200, {key: deleted, "SpaceReclaimed": 0})

    # --- images -------------------------------------------------------------------------------
    def image_inspect(self, query, body, name):
        image = self.engine._find_image(urllib.parse.unquote(name))
        if image is None:
            return self._error(404, f"No such image: {urllib.parse.unquote(name)}")
        self._reply(200, image)

    def image_pull(self, query, body):
        repository, tag = query.get("fromImage", ""), query.get("tag") or "latest"
        reference = f"{repository}@{tag}" if tag.startswith("sha256:") else f"{repository}:{tag}"
        with self.engine.lock:
            if reference not in self.engine.registry:
                return self._error(404, f"pull access denied for {repository}, repository does not exist or "
                                        "may require 'docker login'")
            self.engine.images[reference] = {"Id": _digest(reference), "RepoTags": [reference]}
        self._stream([{"status": f"Pulling from {repository}", "id": tag}, {"status": f"Downloaded {reference}"}])

    def image_build(self, query, body):
        dockerfile = query.get("dockerfile") or "Dockerfile"
        with tarfile.open(fileobj=io.BytesIO(body)) as context:
            names = context.getnames()
        if self.engine.build_error:
            msg = self.engine.build_error
            return self._stream([{"stream": "Step 1/1 : FROM scratch\n"}, {"errorDetail": {"message": msg}, "error": msg}])
        if dockerfile not in names:
            msg = f"Cannot locate specified Dockerfile: {dockerfile}"
            return self._stream([{"errorDetail": {"message": msg}, "error": msg}])
        image = self.engine.add_image(query.get("t") or "unnamed")
        image["BuildArgs"] = json.loads(query.get("buildargs") or "{}")
        self._stream([{"stream": "Step 1/1 : FROM scratch\n"}, {"aux": {"ID": image["Id"]}},
                      {"stream": f"Successfully built {image['Id'][7:19]}\n"}])

    # --- containers ---------------------------------------------------------------------------
    def _container_or_404(self, name):
        container = self.engine.container(urllib.parse.unquote(name))
        if container is None:
            self._error(404, f"No such container: {urllib.parse.unquote(name)}")
        return container

    def container_create(self, query, body):
        spec = json.loads(body or b"{}")
        name = query.get("name") or f"auto_{next(self.engine._ids)}"
        with self.engine.lock:
            if self.engine.container(name) is not None:
                return self._error(409, f'Conflict. The container name "/{name}" is already in use')
            if self.engine._find_image(spec.get("Image", "")) is None:
                return self._error(404, f"No such image: {spec.get('Image')}")
            self.engine.created.append({"name": name, **spec})
            self.engine.create_times.append(time.monotonic())
            record = self.engine._new_container(name, spec)
        self._reply(201, {"Id": record["Id"], "Warnings": []})

    def container_start(self, query, body, name):
        container = self._container_or_404(name)
        if container is not None:
            if self.engine.start_delay:
                time.sleep(self.engine.start_delay)
            container["State"]["Status"] = self.engine.status_after_start
            if self.engine.on_start is not None:
                self.engine.on_start(container)
            self._reply(204)

    def container_stop(self, query, body, name):
        container = self._container_or_404(name)
        if container is None:
            return
        with self.engine.lock:
            container["State"]["Status"] = "exited"
            if container["HostConfig"].get("AutoRemove"):
                self.engine.containers.pop(container["Id"], None)
        if self.engine.on_stop is not None:
            self.engine.on_stop(container)
        self._reply(204)

    def container_inspect(self, query, body, name):
        container = self._container_or_404(name)
        if container is not None:
            self._reply(200, {k: v for k, v in container.items() if k != "Logs"})

    def container_delete(self, query, body, name):
        container = self._container_or_404(name)
        if container is not None:
            if container["State"]["Status"] == "running" and query.get("force") not in ("1", "true", "True"):
                return self._error(409, f"You cannot remove a running container {container['Id']}. Stop the "
                                        "container before attempting removal or force remove")
            with self.engine.lock:
                self.engine.containers.pop(container["Id"], None)
            self._reply(204)

    def container_logs(self, query, body, name):
        container = self._container_or_404(name)
        if container is None:
            return
        pieces = container["Logs"]
        if container["Config"]["Tty"]:
            return self._reply(200, b"".join(pieces), "application/vnd.docker.raw-stream")
        frames = b"".join(struct.pack(">BxxxL", 1, len(p)) + p for p in pieces)
        self._reply(200, frames, "application/vnd.docker.multiplexed-stream")

    def exec_create(self, query, body, name):
        container = self._container_or_404(name)
        if container is None:
            return
        spec = json.loads(body or b"{}")
        with self.engine.lock:
            if container["State"]["Status"] != "running":
                return self._error(409, f"Container {container['Id']} is not running")
            self.engine.execs.append({"container": container["Name"].lstrip("/"), "Cmd": spec.get("Cmd"),
                                      "ExitCode": self.engine.exec_exit_code})
            exec_id = f"exec-{len(self.engine.execs)}"
        self._reply(201, {"Id": exec_id})

    def _exec_record(self, exec_id):
        index = int(exec_id.removeprefix("exec-")) - 1
        with self.engine.lock:
            return self.engine.execs[index] if 0 <= index < len(self.engine.execs) else None

    def exec_start(self, query, body, exec_id):
        if self._exec_record(exec_id) is None:
            return self._error(404, f"No such exec instance: {exec_id}")
        # The SDK reads the output from the socket itself once the headers are in; the pause keeps
        # the output out of the buffer that reads the headers, as a real engine's stream is.
        self.send_response(101, "UPGRADED")
        self.send_header("Content-Type", "application/vnd.docker.raw-stream")
        self.send_header("Connection", "Upgrade")
        self.send_header("Upgrade", "tcp")
        self.end_headers()
        self.wfile.flush()
        time.sleep(0.05)
        output = b"ok\n"
        self.wfile.write(struct.pack(">BxxxL", 1, len(output)) + output)
        self.wfile.flush()
        self.close_connection = True

    def exec_inspect(self, query, body, exec_id):
        record = self._exec_record(exec_id)
        if record is None:
            return self._error(404, f"No such exec instance: {exec_id}")
        self._reply(200, {"ID": exec_id, "Running": False, "ExitCode": record["ExitCode"]})

    def container_list(self, query, body):
        with self.engine.lock:
            listed = [c for c in self.engine.containers.values()
                      if query.get("all") in ("1", "true", "True") or c["State"]["Status"] == "running"]
            # The "ancestor" filter: containers made from that image, the reference with or without its tag.
            ancestors = json.loads(query.get("filters") or "{}").get("ancestor", [])
            if ancestors:
                wanted = {with_tag(a) for a in ancestors}
                listed = [c for c in listed if with_tag(c["Config"]["Image"]) in wanted]
            self._reply(200, [{"Id": c["Id"], "Names": [c["Name"]], "Image": c["Config"]["Image"],
                               "State": c["State"]["Status"]} for c in listed])


_ROUTES = {
    "GET": [
        (r"/_ping", _Handler.ping),
        (r"/version", _Handler.version),
        (r"/images/(.+)/json", _Handler.image_inspect),
        (r"/containers/json", _Handler.container_list),
        (r"/containers/([^/]+)/json", _Handler.container_inspect),
        (r"/containers/([^/]+)/logs", _Handler.container_logs),
        (r"/exec/([^/]+)/json", _Handler.exec_inspect),
    ],
    "HEAD": [(r"/_ping", _Handler.ping)],
    "POST": [
        (r"/(images|containers|networks|volumes)/prune", _Handler.prune),
        (r"/images/create", _Handler.image_pull),
        (r"/build", _Handler.image_build),
        (r"/containers/create", _Handler.container_create),
        (r"/containers/([^/]+)/start", _Handler.container_start),
        (r"/containers/([^/]+)/stop", _Handler.container_stop),
        (r"/containers/([^/]+)/exec", _Handler.exec_create),
        (r"/exec/([^/]+)/start", _Handler.exec_start),
    ],
    "DELETE": [(r"/containers/([^/]+)", _Handler.container_delete)],
}
