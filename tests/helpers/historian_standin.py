"""The least stand-in for the historian-container module ``nuvra_core.utils.crateledger``.

The Docker helpers import that module at call time for two things: ``is_running()`` (whether the
local broker and historian containers exist) and ``CONTAINER_EMQX_NAME`` (the broker container's
name). ``install(monkeypatch, running=...)`` puts a module with exactly those into
``sys.modules`` for one test; ``calls`` counts the ``is_running`` questions. Replace its uses by
the real module once the historian has landed.
"""

from __future__ import annotations

import sys
import types

CONTAINER_EMQX_NAME = "brevantic-emqx"
CONTAINER_HISTORIAN_NAME = "brevantic-historian"


def install(monkeypatch, running: bool) -> types.ModuleType:
    module = types.ModuleType("nuvra_core.utils.crateledger")
    module.CONTAINER_EMQX_NAME = CONTAINER_EMQX_NAME
    module.CONTAINER_HISTORIAN_NAME = CONTAINER_HISTORIAN_NAME
    module.calls = 0

    def is_running() -> bool:
        module.calls += 1
        return running

    module.is_running = is_running
    monkeypatch.setitem(sys.modules, "nuvra_core.utils.crateledger", module)
    return module
