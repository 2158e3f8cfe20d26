"""Members, coach classes and recorded usage events for the coordinated-agent tests."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.singletons.telemetry import telemetry

from .coaches import Skill


@pytest.fixture
def events(monkeypatch):
    seen = []
    monkeypatch.setattr(telemetry, "track", lambda name, properties: seen.append((name, properties)))
    return seen


class Recorded(Agent):
    """The real agent base, instrumented only to record when its init starts and ends."""

    journal: list

    async def init(self):
        self.journal.append(("start", self.get_name()))
        await asyncio.sleep(0)  # hands the loop on: a parallel start would show here
        await super().init()
        self.journal.append(("end", self.get_name()))


@pytest.fixture
def journal():
    return []


@pytest.fixture
def member(journal):
    def make(name, impl=Skill):
        agent = Recorded(name, impl)
        agent.journal = journal
        return agent

    return make
