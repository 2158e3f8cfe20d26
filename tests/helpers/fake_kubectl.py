"""A fake ``kubectl``, put first on PATH for one test, that the kit starts as a real child process.

It records its argument list (one JSON line per start in ``calls``), writes chosen bytes to its
standard error, and then either exits with a chosen code, holds until killed, or, as
``kubectl port-forward`` does, listens on the local port of its "LOCAL:REMOTE" argument (at the
host of its ``--address=`` option), reports "Forwarding from HOST:LOCAL -> REMOTE" on its standard
output and relays every connection to a loopback server standing for the cluster resource, until
it is killed. When the local port is taken it fails as kubectl does: "... bind: address already in
use" and "error: unable to listen on any of the requested ports: ..." on standard error, exit code 1.

Set its behaviour on the ``fake_kubectl`` fixture of ``tests/conftest.py`` before the child starts:
``stderr`` (bytes, invalid UTF-8 allowed), ``exit_code``, ``hold`` (stay until killed) and
``relay_to`` (a loopback port). The settings travel to the child as environment variables.
"""

from __future__ import annotations

import json
import os
import stat
import sys
from pathlib import Path

SCRIPT = r'''#!{python}
import json, os, socket, sys, threading, time
with open(os.environ["FAKE_KUBECTL_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
sys.stderr.buffer.write(bytes.fromhex(os.environ.get("FAKE_KUBECTL_STDERR", "")))
sys.stderr.flush()
target = os.environ.get("FAKE_KUBECTL_RELAY_TO")
if target:
    host = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--address=")), "localhost")
    local = int(next(a for a in sys.argv[2:] if ":" in a and not a.startswith("-")).split(":")[0])
    remote = next(a for a in sys.argv[2:] if ":" in a and not a.startswith("-")).split(":")[1]
    bound = "127.0.0.1" if host == "localhost" else host
    try:
        listener = socket.create_server((bound, local))
    except OSError as e:
        # kubectl's own words when the local port is taken, and its exit code
        sys.stderr.write(f"Unable to listen on port {local}: Listeners failed to create with the following "
                         f"errors: [unable to create listener: Error listen tcp4 {bound}:{local}: bind: "
                         f"{os.strerror(e.errno).lower()}]\n"
                         f"error: unable to listen on any of the requested ports: [{{{local} {remote}}}]\n")
        sys.exit(1)
    # kubectl reports each listener on its standard output once it is bound
    print(f"Forwarding from {bound}:{local} -> {remote}", flush=True)

    def pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        client, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", int(target)))
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
if os.environ.get("FAKE_KUBECTL_HOLD"):
    while True:
        time.sleep(60)
sys.exit(int(os.environ.get("FAKE_KUBECTL_EXIT", "0")))
'''


class FakeKubectl:
    def __init__(self, directory: Path, monkeypatch):
        self._monkeypatch = monkeypatch
        self.log = directory / "kubectl-calls.jsonl"
        self.log.touch()
        path = directory / "kubectl"
        path.write_text(SCRIPT.replace("{python}", sys.executable))
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ.get('PATH', '')}")
        monkeypatch.setenv("FAKE_KUBECTL_LOG", str(self.log))

    def _set(self, name, value):
        if value is None:
            self._monkeypatch.delenv(name, raising=False)
        else:
            self._monkeypatch.setenv(name, value)

    stderr = property(None, lambda self, data: self._set("FAKE_KUBECTL_STDERR", bytes(data).hex()))
    exit_code = property(None, lambda self, code: self._set("FAKE_KUBECTL_EXIT", str(code)))
    hold = property(None, lambda self, on: self._set("FAKE_KUBECTL_HOLD", "1" if on else None))
    relay_to = property(None, lambda self, port: self._set("FAKE_KUBECTL_RELAY_TO", None if port is None else str(port)))

    def calls(self) -> list[list[str]]:
        return [json.loads(line) for line in self.log.read_text().splitlines()]
