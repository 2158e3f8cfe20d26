"""Children started as nohup, a shell's background job or a limit would start them, without
preexec_fn: this process runs gRPC's threads, and Python run in a forked child before exec can
abort there (gRPC skips its fork handlers while other threads call into it) or hang on a lock a
thread held at the fork. The command goes through a short exec step instead: a fresh interpreter
sets what was asked and execs it, so nothing of this process runs in the child."""

from __future__ import annotations

import json
import sys

STEP = """
import json, os, resource, signal, sys
asked = json.loads(sys.argv[1])
# The interpreter ignores these for itself; a child of subprocess starts with them at default.
for sig in (signal.SIGPIPE, signal.SIGXFSZ, *asked["default"]):
    signal.signal(sig, signal.SIG_DFL)
for sig in asked["ignore"]:
    signal.signal(sig, signal.SIG_IGN)
if asked["leave"] is not None:
    os.chdir(asked["leave"])
    os.rmdir(asked["leave"])
if asked["real_user"] is not None:  # the uid the kernel counts processes for; files still root's
    os.setresuid(asked["real_user"], 0, 0)
if asked["user"] is not None:
    os.setgroups([])
    os.setgid(asked["user"])
    os.setuid(asked["user"])
for name, limit in asked["limits"].items():
    resource.setrlimit(getattr(resource, name), tuple(limit))
os.execvp(sys.argv[2], sys.argv[2:])
"""


def started_as(command, *, ignoring=(), default=(), limits=None, leave=None, user=None, real_user=None) -> list[str]:
    """``command`` run with the signals in ``ignoring`` ignored and those in ``default`` at their
    default, the resource limits ``limits`` ({"RLIMIT_NOFILE": (soft, hard)}) set, in the folder
    ``leave`` removed after entering it, and as the uid and gid ``user`` (or with the real uid
    ``real_user`` alone)."""
    asked = {"ignore": [int(s) for s in ignoring], "default": [int(s) for s in default],
             "limits": {name: list(limit) for name, limit in (limits or {}).items()},
             "leave": None if leave is None else str(leave), "user": user, "real_user": real_user}
    return [sys.executable, "-I", "-B", "-c", STEP, json.dumps(asked), *map(str, command)]
