"""A recording goal and factory, for the tests that watch the order in which the teacher awaits its goals."""

import sys
import types

import pytest


class StandInGoal:
    """The least goal: answers from its entry, counts steps and resets, records every awaited hook."""

    log = []

    def __init__(self, entry):
        self.entry, self.steps = entry, 0

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        self.log.append(("reward", self.entry["name"]))
        self.steps += 1
        return self.entry.get("reward", 0.0)

    async def compute_success_criteria(self, transformed_sensors, action):
        self.log.append(("success", self.entry["name"]))
        return self.entry.get("success", True)

    async def compute_termination(self, transformed_sensors, action):
        self.log.append(("termination", self.entry["name"]))
        return self.entry.get("termination", False)

    async def reset(self):
        self.log.append(("reset", self.entry["name"]))
        self.steps = 0

    def to_json(self):
        return {"type": "MaximizeGoal", "sensor_name": "x", "name": self.entry["name"]}


@pytest.fixture
def goal_factory(monkeypatch):
    """Installs the stand-in factory as nuvra_core.orchestration.agent.goals.utils.from_json."""
    StandInGoal.log = []
    entries = []

    def from_json(entry):
        entries.append(entry)
        return StandInGoal(entry)

    module = types.ModuleType("nuvra_core.orchestration.agent.goals.utils")
    module.from_json = from_json
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return types.SimpleNamespace(entries=entries, log=StandInGoal.log)


def goal(name, **answers):
    return {"type": "MaximizeGoal", "sensor_name": "x", "name": name, **answers}
