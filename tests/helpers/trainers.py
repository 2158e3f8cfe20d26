"""The least concrete trainer on TrainerBase, a real orchestration to hand it, and the fixtures its
tests share.

``Trainer`` implements the ten abstract hooks, ``init_simulator`` and ``_close``; every call of a
hook is recorded in ``calls`` as (name, arguments). ``_init_env_mgr`` answers ``("env", wirewarden)``
and ``_close`` answers "closed". A test replaces a hook by subclassing or by setting it on the
instance.

Constructing a trainer installs process-wide SIGTERM/SIGINT handlers and ``init_system`` replaces
``sys.stdout``; ``trainer_process`` puts both back after the test. ``lines`` is a capturing handler
on the trainer module's logger: ``lines.texts`` / ``lines.pairs`` (level name, text).
"""

from __future__ import annotations

import logging
import signal
import sys

import pytest

from nuvra_core.drillcore import TrainerBase
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.orchestration import Orchestration

LOGGER = "nuvra_core.drillcore"


class GoodTeacher(AgentTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def transform_action(self, transformed_sensors, action): ...
    async def filtered_sensor_space(self): ...


class HalfTeacher(AgentTeacher):
    """Misses two hooks: an orchestration holding it is invalid with two problems."""

    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...


def orchestration(*teachers) -> Orchestration:
    """A real orchestration of one agent per teacher class (one GoodTeacher by default)."""
    o = Orchestration()
    for i, cls in enumerate(teachers or (GoodTeacher,)):
        o.add_agent(Agent(f"agent{i}", cls))
    return o


class Trainer(TrainerBase):
    def __init__(self, config: dict = {}):
        self.calls = []
        TrainerBase.__init__(self, config)

    def _record(self, name, *args):
        self.calls.append((name, args))

    def train(self, orchestration, train_cycles):
        self._record("train", orchestration, train_cycles)

    async def _train(self, orchestration, train_cycles):
        self._record("_train", orchestration, train_cycles)

    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        self._record("init_cluster", trainer_custom_modules, trainer_custom_dependencies)

    def _init_wirewarden(self, config):
        self._record("_init_wirewarden", config)

    def _init_env_mgr(self, actor_wirewarden):
        self._record("_init_env_mgr", actor_wirewarden)
        return ("env", actor_wirewarden)

    async def _create_executable_orchestration(self, orchestration, top_agent):
        self._record("_create_executable_orchestration", orchestration, top_agent)

    def is_running(self):
        return False

    def close(self):
        self._record("close")

    def _handle_signal_interrupt(self, signal, frame):
        self._record("_handle_signal_interrupt", signal)

    def postprocess(self, orchestration, postprocess_config):
        self._record("postprocess", orchestration, postprocess_config)

    async def init_simulator(self):
        self._record("init_simulator")

    async def _close(self):
        self._record("_close")
        return "closed"

    def hook_names(self):
        return [name for name, _ in self.calls]


ABSTRACT = ["train", "_train", "init_cluster", "_init_wirewarden", "_init_env_mgr",
            "_create_executable_orchestration", "is_running", "close", "_handle_signal_interrupt", "postprocess"]


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def texts(self):
        return [r.getMessage() for r in self.records]

    @property
    def pairs(self):
        return [(r.levelname, r.getMessage()) for r in self.records]


@pytest.fixture
def lines():
    logger = logging.getLogger(LOGGER)
    handler, level = Lines(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture(autouse=True)
def trainer_process(monkeypatch, tmp_path):
    """Signal handlers and sys.stdout as they were; settings that make runs repeatable; the
    working and dry-run directories under the test's own folder."""
    handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    monkeypatch.setattr(sys, "stdout", sys.stdout)
    monkeypatch.setenv("NUVRA_RUN_ID", "run-test")
    for name in ("NUVRA_PRINTS_ENABLED", "NUVRA_TELEMETRY_OPT_OUT", "NUVRA_HISTORIAN_MONIKER", "NUVRA_HISTORIAN_TOPIC",
                 "NUVRA_ENV"):
        monkeypatch.delenv(name, raising=False)
    yield
    for s, handler in handlers.items():
        signal.signal(s, handler)


def config(target=None, **flags) -> dict:
    """A configuration dictionary: a local target unless another is named, and the given flags."""
    return {"target": target or {"local": {"address": "localhost:1"}}, "flags": flags}
