"""What callers hand the orchestration, space, settings and historian callables: an interrupt raised by a
caller's value leaves the call unchanged, the value's ordinary errors are never half-raised, and text
or integers the kit cannot take are refused naming the argument, without the binding layer's words.
"""

from __future__ import annotations

import asyncio
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nuvra_core import _testing, settings
from nuvra_core import spaces as kit_spaces
from nuvra_core.drillcore import TrainerBase
from nuvra_core.orchestration.agent.choirbrain.brainswarm import AgentPopulation
from nuvra_core.orchestration.agent.choirbrain.choirset import AgentCoordinatedSet
from nuvra_core.orchestration.agent.farbrainstub import RemoteRPCMixin
from nuvra_core.orchestration.agent.goals import ApproachGoal, CoordinatedGoal
from nuvra_core.orchestration.orchestration import Orchestration
from nuvra_core.orchestration.scenario.knobspec import NuvraDiscrete
from nuvra_core.orchestration.sensors.evenprobe import NormalizeSensor, RunningMeanStd
from nuvra_core.singletons.telemetry import telemetry

# --- hostile values (a local form of the shared helper: each dunder raises and records its call) ---

BINDING_WORDS = ("Unable to cast", "PYBIND11", "Unable to convert call argument", "std::", "stol")


class Hostile:
    def __init__(self, error, dunders):
        object.__setattr__(self, "error", error)
        object.__setattr__(self, "dunders", dunders)
        object.__setattr__(self, "raised", [])

    def _raise(self, name):
        exc = self.error(f"hostile {name}")
        self.raised.append(exc)
        raise exc


def hostile(*dunders, error=KeyboardInterrupt):
    """An object whose named dunders raise `error` and keep what they raised."""

    def make(name):
        if name == "__getattr__":
            return lambda self, attr: self._raise(name)
        return lambda self, *args: self._raise(name)

    body = {name: make(name) for name in dunders}
    if "__len__" in dunders and "__getitem__" not in body:
        # Items of its own, so that NumPy takes it for a sequence and asks its length.
        body["__getitem__"] = lambda self, i: 0 if isinstance(i, int) and 0 <= i < 2 else [][i]
    if "__eq__" in body and "__hash__" not in body:
        body["__hash__"] = object.__hash__
    return type("Hostile_" + "_".join(d.strip("_") for d in dunders), (Hostile,), body)(error, dunders)


def outcome(call):
    try:
        result = call()
        if asyncio.iscoroutine(result):
            result = asyncio.run(result)
    except BaseException as exc:  # noqa: B036 - interrupts are what is looked at
        return exc
    return None


def assert_refusal_names(exc, argument):
    assert isinstance(exc, Exception), f"{exc!r} is no ordinary exception"
    text = f"{type(exc).__name__}: {exc}"
    for word in BINDING_WORDS:
        assert word not in text, f"binding-layer text {word!r} in {text!r}"
    assert argument in str(exc), f"{argument!r} not named in {text}"


# --- interrupts pass through ---

def rpc_timeout(value):
    return RemoteRPCMixin("http://127.0.0.1:1/", timeout=value)


# (id, dunders of the hostile value, call taking the value)
INTERRUPT_ROWS = [
    ("Box.expand_dims_of_batch", ("__getattr__",), lambda v: kit_spaces.Box(0, 1).expand_dims_of_batch(v)),
    ("Discrete.expand_dims_of_batch", ("__getattr__",), lambda v: kit_spaces.Discrete(3).expand_dims_of_batch(v)),
    ("MultiBinary.expand_dims_of_batch", ("__getattr__",), lambda v: kit_spaces.MultiBinary(2).expand_dims_of_batch(v)),
    ("MultiDiscrete.expand_dims_of_batch", ("__getattr__",),
     lambda v: kit_spaces.MultiDiscrete([2, 2]).expand_dims_of_batch([v])),
    ("MultiDiscrete.fit_mask", ("__len__",), lambda v: kit_spaces.MultiDiscrete([2, 2]).fit_mask(v)),
    ("MultiDiscrete.flatten_sample", ("__len__",), lambda v: kit_spaces.MultiDiscrete([2, 2]).flatten_sample(v)),
    ("Box.expand_dims_of_batch len", ("__len__",), lambda v: kit_spaces.Box(0, 1).expand_dims_of_batch(v)),
    ("Box.flatten_sample", ("__len__",), lambda v: kit_spaces.Box(0, 1, (2,)).flatten_sample(v)),
    ("Box.fit_mask", ("__len__",), lambda v: kit_spaces.Box(0, 1, (2,)).fit_mask(v)),
    ("Box.sample mask", ("__len__",), lambda v: kit_spaces.Box(0, 1, (2,)).sample(mask=v)),
    ("Discrete.fit_mask", ("__len__",), lambda v: kit_spaces.Discrete(2).fit_mask(v)),
    ("Discrete.coerce_sample", ("__len__",), lambda v: kit_spaces.Discrete(2).coerce_sample(v)),
    ("MultiBinary.expand_dims_of_batch len", ("__len__",),
     lambda v: kit_spaces.MultiBinary(2).expand_dims_of_batch(v)),
    ("NormalizeSensor.normalize", ("__len__",),
     lambda v: NormalizeSensor(obs_rms=RunningMeanStd(shape=(2,))).normalize(v)),
    ("RemoteRPCMixin timeout", ("__float__",), rpc_timeout),
    ("telemetry.track event", ("__str__",), lambda v: telemetry.track(v, {})),
    ("telemetry.track properties", ("__repr__",), lambda v: telemetry.track("event", v)),
    ("CoordinatedGoal goals", ("__iter__", "__len__"), lambda v: CoordinatedGoal(v)),
    ("RunningMeanStd batch_count", ("__int__",),
     lambda v: RunningMeanStd(shape=(2,)).update_from_moments(np.zeros(2), np.ones(2), v)),
    ("NuvraDiscrete choices", ("__iter__",), lambda v: NuvraDiscrete(v, format="String")),
]


def _real_hostile(dunders, error):
    import numbers

    value = hostile(*dunders, error=error)
    numbers.Real.register(type(value))
    return value


@pytest.fixture
def telemetry_debug(monkeypatch, caplog):
    monkeypatch.delenv("NUVRA_TELEMETRY_OPT_OUT", raising=False)
    caplog.set_level("DEBUG", logger="nuvra_core.singletons.telemetry")


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError], ids=["interrupt", "ordinary"])
@pytest.mark.parametrize("dunders,call", [(d, c) for _, d, c in INTERRUPT_ROWS], ids=[i for i, _, _ in INTERRUPT_ROWS])
def test_errors_of_caller_values_leave_unchanged(dunders, call, error, telemetry_debug):
    value = _real_hostile(dunders, error) if "__int__" in dunders else hostile(*dunders, error=error)
    left = outcome(lambda: call(value))
    assert not isinstance(left, SystemError), left
    if error is not KeyboardInterrupt:
        return  # an ordinary error may be handled, as the Python would; it is never half-raised
    assert value.raised, f"no dunder of {dunders} was called"
    assert any(left is exc for exc in value.raised), f"{value.raised[0]!r} raised, {left!r} left the call"


def test_version_read_lets_an_interrupt_pass(monkeypatch):
    import importlib.metadata

    def interrupted(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(importlib.metadata, "version", interrupted)
    with pytest.raises(KeyboardInterrupt):
        settings.get_nuvra_core_version()

    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert settings.get_nuvra_core_version() == "0.0.0"


def run_child(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("argument", ["moniker_mqtt", "run_id", "source"])
def test_historian_enable_lets_an_interrupt_of_its_arguments_pass(argument):
    # In a fresh interpreter: the historian lives once per process.
    result = run_child(f"""
        from nuvra_core.singletons.pulseledger import pulseledger

        class Moniker:
            def __bool__(self):
                raise KeyboardInterrupt("bool")
            def __str__(self):
                raise KeyboardInterrupt("str")

        arguments = dict(run_id="run", moniker_mqtt="mqtt://127.0.0.1:1", source="unit")
        arguments[{argument!r}] = Moniker()
        try:
            pulseledger.enable(**arguments)
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("returned")
    """)
    assert result.stdout.strip() == "interrupted", result.stderr[-3000:]


# --- text and integers the kit cannot take ---

def trainer_call(method, cycles):
    return getattr(TrainerBase, method)(object(), None, cycles)


# (id, call, argument the refusal names)
REFUSAL_ROWS = [
    ("Orchestration.load", lambda: Orchestration.load("\ud800"), "file"),
    ("Orchestration.export", lambda: Orchestration().export("\ud800"), "name"),
    ("Orchestration.export_inference", lambda: Orchestration().export_inference("a\udcffb"), "name"),
    ("Orchestration.restore_from_checkpoint", lambda: Orchestration().restore_from_checkpoint("\ud800"),
     "checkpoint_dir"),
    ("Orchestration.export_local", lambda: Orchestration().export_local("\ud800"), "output_dir"),
    ("Orchestration.set_active_directory", lambda: Orchestration().set_active_directory("\ud800"),
     "active_directory"),
    ("AgentPopulation.load_from_dir", lambda: AgentPopulation.load_from_dir("\ud800"), "directory"),
    ("AgentCoordinatedSet.load_from_dir", lambda: AgentCoordinatedSet.load_from_dir("\ud800"), "directory"),
    ("TrainerBase.init cycles", lambda: trainer_call("init", 2**63), "train_cycles"),
    ("TrainerBase.train cycles", lambda: trainer_call("train", 2**63), "train_cycles"),
    ("TrainerBase.train negative cycles", lambda: trainer_call("train", -(2**63) - 1), "train_cycles"),
    ("Counter.from_text empty", lambda: _testing.Counter.from_text(""), "text"),
    ("Counter.from_text words", lambda: _testing.Counter.from_text("twelve"), "text"),
    ("CoordinatedGoal strategy 2**63", lambda: CoordinatedGoal([ApproachGoal("x", target=1)],
                                                               goals_coordination_strategy=2**63),
     "goals_coordination_strategy"),
    ("RunningMeanStd batch_count 2**63",
     lambda: RunningMeanStd(shape=(2,)).update_from_moments(np.zeros(2), np.ones(2), 2**64), "batch_count"),
    ("RemoteRPCMixin huge timeout", lambda: rpc_timeout(10**400), "timeout"),
    ("Dict.generate_sensors key", lambda: kit_spaces.Dict({"\ud800": kit_spaces.Discrete(2)}).generate_sensors(),
     "key"),
    ("NuvraDiscrete format", lambda: NuvraDiscrete(["a"], format="\ud800"), "format"),
]


@pytest.mark.parametrize("call,argument", [(c, a) for _, c, a in REFUSAL_ROWS], ids=[i for i, _, _ in REFUSAL_ROWS])
def test_refusals_name_the_argument(call, argument, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    left = outcome(call)
    assert left is not None, "the call returned"
    assert_refusal_names(left, argument)


@pytest.mark.parametrize("text", ["\ud800", "a\udcffb"])
def test_space_forms_with_unencodable_text_give_an_ordinary_error(text):
    left = outcome(lambda: kit_spaces.from_json({"type": text}))
    assert isinstance(left, ValueError) and "Unknown space type" in str(left)
    assert_refusal_names(left, "space type")


def test_counter_reads_integer_text_as_int_does():
    assert _testing.Counter.from_text(" 12 ").value == 12
    assert _testing.Counter.from_text("-3").value == -3


def test_coordinated_goal_weights_one_per_goal():
    goals = [ApproachGoal("x", target=1), ApproachGoal("y", target=2)]
    assert CoordinatedGoal(goals).weights == [1, 1]
