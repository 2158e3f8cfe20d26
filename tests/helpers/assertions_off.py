"""A Docker target's availability check in a child interpreter run with assertions disabled (-O).

The child makes the docker module's client while the stand-in engine answers, then, once the test
has taken the engine down, calls ``<cls>.ensure_is_available()``. ``refused_with_assertions_off``
returns whether that call still raised AssertionError. The child is stopped by its own handle.
"""

from __future__ import annotations

import subprocess
import sys


def refused_with_assertions_off(docker_engine, module: str, cls: str) -> bool:
    code = ("import sys\nfrom nuvra_core.utils import docker\n"
            f"from {module} import {cls} as T\n"
            "docker.get_client()\nprint('ready', flush=True)\nsys.stdin.readline()\n"
            "try:\n    T.ensure_is_available()\nexcept AssertionError:\n    print('refused')\n")
    child = subprocess.Popen([sys.executable, "-O", "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        docker_engine.ping_status = 500
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return out.strip() == "refused"
