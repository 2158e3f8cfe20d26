"""Least stand-ins for the client modules of the remote component kinds.

``nuvra_core.networking.remote_agent.client``, ``...remote_perceptor.client`` and
``...remote_controller.client`` come with the component server issues. What callers need of each
is ``make(**keywords)`` (builds a client without connecting) and the client's coroutine
``init()`` (connects, raising on failure). ``install(monkeypatch, failures=N, hang=False)`` puts
such modules into ``sys.modules`` for one test: each client's ``init()`` fails until N attempts
have failed in all (or never returns, with ``hang``). ``made`` lists the keywords of every
``make`` call; ``attempts`` counts ``init()`` calls. Extend this module, not copies of it, when
those issues land.
"""

from __future__ import annotations

import asyncio
import sys
import types

KINDS = ("remote_agent", "remote_perceptor", "remote_controller")


class Clients:
    def __init__(self, failures: int, hang: bool):
        self.failures, self.hang = failures, hang
        self.made: list[dict] = []
        self.attempts = 0

    def make(self, **keywords):
        self.made.append(keywords)
        clients = self

        class Client:
            def __init__(self):
                self.keywords = keywords
                self.connected = False

            async def init(self):
                clients.attempts += 1
                if clients.hang:
                    await asyncio.Event().wait()
                if clients.attempts <= clients.failures:
                    raise ConnectionError(f"connection refused ({clients.attempts})")
                self.connected = True

        return Client()


def install(monkeypatch, failures: int = 0, hang: bool = False) -> Clients:
    clients = Clients(failures, hang)
    for kind in KINDS:
        module = types.ModuleType(f"nuvra_core.networking.{kind}.client")
        module.make = clients.make
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return clients
