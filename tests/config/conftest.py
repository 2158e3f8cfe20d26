"""Environment isolation for configuration models, and stand-ins for neighbours not built yet."""

import os
import sys
import types

import pytest

TRAINER_FIELDS = {"env", "target", "active_working_directory", "flags", "trainer", "post_processing", "meta",
                  "orchestration"}


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """Removes variables the settings models would read, whatever their letter case."""
    for name in list(os.environ):
        if name.lower() in TRAINER_FIELDS or name.lower().startswith("nuvra_flags_"):
            monkeypatch.delenv(name)


@pytest.fixture
def stand_in(monkeypatch):
    """Registers a stand-in module under a dotted name: stand_in("a.b", Name=obj, ...)."""

    def register(name, **attrs):
        module = types.ModuleType(name)
        module.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, name, module)
        return module

    return register


@pytest.fixture
def scenario_module(stand_in):
    """The scenario class and its record, as far as the agent records use them."""
    from pydantic import BaseModel

    class ScenarioSchema(BaseModel):
        name: str = ""

        @staticmethod
        def build(data):
            items = data if isinstance(data, list) else [data]
            return [i if isinstance(i, ScenarioSchema) else ScenarioSchema(**dict(i)) for i in items]

    class Scenario:
        def __init__(self, name):
            self.name = name

        def to_json(self):
            return {"name": self.name}

    return stand_in("nuvra_core.orchestration.scenario.scenario", Scenario=Scenario, ScenarioSchema=ScenarioSchema)
