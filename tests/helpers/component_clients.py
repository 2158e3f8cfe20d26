"""Least stand-ins for the client modules of the remote component kinds.

``nuvra_core.networking.remote_agent.client``, ``...remote_perceptor.client`` and
``...remote_controller.client`` come with the component server issues. What callers need of each
is ``make(**keywords)`` (builds a client without connecting) and the client's coroutine
``init()`` (connects, raising on failure). ``install(monkeypatch, failures=N, hang=False)`` puts
such modules into ``sys.modules`` for one test: each client's ``init()`` fails until N attempts
have failed in all (or never returns, with ``hang``). ``made`` lists the keywords of every
``make`` call; ``attempts`` counts ``init()`` calls. Extend this module, not copies of it, when
those issues land.

A remote-perceptor client also offers the coroutines ``perceive(obs_spec, obs)`` and ``reset()``:
``perceive`` answers ``Clients.answer(keywords, obs_spec, obs)`` (by default ``{"remote": <the
sorted observation keys>}``), ``reset`` counts in ``resets``; both are listed in ``calls`` as
(address, operation). ``install_perceptor_host_kit(monkeypatch, clients=None)`` adds the least
``remote_perceptor.farsighthostkit``: ``get_client(sim, protocol="grpc", remote_url=None)``
returns a client object unchanged and otherwise makes and connects one for the address ``sim``:
a stand-in client of ``clients``, or without them the real ``remote_perceptor.client``.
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
        self.calls: list[tuple[object, str]] = []
        self.resets = 0
        self.answer = lambda keywords, obs_spec, obs: {"remote": sorted(obs)}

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

            async def perceive(self, obs_spec, obs):
                clients.calls.append((keywords.get("address"), "perceive"))
                return clients.answer(keywords, obs_spec, obs)

            async def reset(self):
                clients.calls.append((keywords.get("address"), "reset"))
                clients.resets += 1

        return Client()


def install(monkeypatch, failures: int = 0, hang: bool = False) -> Clients:
    clients = Clients(failures, hang)
    for kind in KINDS:
        module = types.ModuleType(f"nuvra_core.networking.{kind}.client")
        module.make = clients.make
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return clients


def install_perceptor_host_kit(monkeypatch, clients: Clients | None = None) -> list[tuple]:
    """The least ``farsighthostkit``; returns the list of its ``get_client`` calls."""
    calls: list[tuple] = []

    async def get_client(sim, protocol="grpc", remote_url=None):
        calls.append((sim, protocol, remote_url))
        if not isinstance(sim, str):
            return sim
        if clients is None:
            from nuvra_core.networking.remote_perceptor.client import make

            client = make("v2-cluster", "perceptor", "v2-perceptor", sim, remote_url=remote_url or "",
                          protocol=protocol, init_client=False)
        else:
            client = clients.make(address=sim, remote_url=remote_url, protocol=protocol)
        await client.init()
        return client

    module = types.ModuleType("nuvra_core.networking.remote_perceptor.farsighthostkit")
    module.get_client = get_client
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return calls
