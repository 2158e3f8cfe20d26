"""Stand-ins for the agent node's tests: a per-lane component class, and an agent and orchestration
assigned to a context after construction (assignments are not checked again).

The component is the interface the node relies on: construction with the context and the bundle
keyword, `init`, `policy`, `update_model`, `set_observation_schema_bundle`, `compute_step`,
`reset`, `is_done` and the plain queries. Each class records the calls it gets in `calls`.
"""

from __future__ import annotations

import asyncio

import numpy as np
import pytest

from nuvra_core import spaces
from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
from nuvra_core.networking.tidecore import EventMessage
from nuvra_core.orchestration.sensors.sensor import Sensor

SEVEN = ("act", "filtered", "obs", 1.5, False, False, False)


class Component:
    """A lane component. Class attributes shape what every instance does."""

    result = SEVEN  # what compute_step returns (a callable is called with the keywords)
    fail_init = False
    fail_update = {}  # model_uri -> error text
    gate: asyncio.Event | None = None  # compute_step waits on it when set
    done = False
    calls: list = []

    def __init__(self, context, observation_schema_bundle=None):
        self.context, self.bundle, self.policy = context, observation_schema_bundle, None
        self.calls.append(("new", observation_schema_bundle))

    async def init(self):
        if self.fail_init:
            raise RuntimeError("init failed")
        self.calls.append(("init",))

    async def update_model(self, model_uri):
        self.calls.append(("update_model", model_uri))
        if model_uri in self.fail_update:
            raise RuntimeError(self.fail_update[model_uri])
        self.policy = model_uri

    async def set_observation_schema_bundle(self, bundle):
        self.bundle = bundle

    async def compute_step(self, **kw):
        self.calls.append(("compute_step", kw))
        if self.gate is not None:
            await self.gate.wait()
        return self.result(**kw) if callable(self.result) else self.result

    async def reset(self):
        self.calls.append(("reset", self))

    def is_done(self):
        self.calls.append(("is_done", self))
        return self.done

    def get_name(self):
        return "lane-name"

    def get_agent_name(self):
        return "lane-agent"

    def get_action_space(self):
        return "lane-action-space"

    def get_agent_sensor_space(self):
        return "lane-sensor-space"

    def get_brevantic_sensor_space(self):
        return "lane-full-space"

    def get_teacher(self):
        return "lane-teacher"

    def get_agent(self):
        return "lane-agent-object"


class StandInAgent:
    """The served agent: its spaces, name, and a local implementation naming its sensors."""

    def __init__(self, sim_space=None, action_space=None, filter_keys=None, remote=False):
        self.sim_space, self.action_space, self.filter_keys, self.remote = sim_space, action_space, filter_keys, remote

    def get_name(self):
        return "pilot"

    def get_sim_sensor_space(self):
        return self.sim_space

    def set_sim_sensor_space(self, space):
        self.sim_space = space

    def get_action_space(self):
        return self.action_space

    def set_action_space(self, space):
        self.action_space = space

    def is_remote(self):
        return self.remote

    def get_impl_cls_instance(self):
        agent = self

        class Impl:
            async def filtered_sensor_space(self):
                if isinstance(agent.filter_keys, Exception):
                    raise agent.filter_keys
                return agent.filter_keys

        return Impl()


class StandInOrchestration:
    def __init__(self, sensors=(), perceptors=()):
        self.sensors, self.perceptors = list(sensors), list(perceptors)


def sensors(*names):
    return [Sensor(sensor_name=n) for n in names]


@pytest.fixture
def component_cls():
    """A fresh subclass per test, so class-level settings never leak."""
    return type("LaneComponent", (Component,), {"calls": [], "fail_update": {}})


@pytest.fixture
def make_processor(component_cls):
    def make(agent=None, orchestration=None, cls=None, initialized=True, **kw):
        context = AgentProcessorContext()
        context.agent = agent if agent is not None else StandInAgent()
        context.orchestration = orchestration if orchestration is not None else StandInOrchestration()
        processor = EventAgentProcessor(context, cls or component_cls, **kw)
        processor._is_initialized = initialized
        return processor

    return make


_ids = iter(range(1, 10**9))


def message(type_=None, unique_id="sim-1", correlation_id="c-1", **data):
    if type_ is not None:
        data["type"] = type_
    return EventMessage(message_id=f"1-{next(_ids)}", timestamp=0.0, data=data, correlation_id=correlation_id,
                        unique_id=unique_id)


def step(unique_id="sim-1", **result):
    result.setdefault("sim_sensors", {"x": 1})
    return message("step", unique_id=unique_id, result=result)


SIM_SPACE = spaces.Dict({"x": spaces.Discrete(3), "y": spaces.Discrete(2)})
__all__ = ["np"]
