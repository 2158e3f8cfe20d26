"""The remote nodes (agent, controller, historian, perceptor, policy) under hostile arguments: an
interrupt raised by an argument's dunder leaves the call unchanged, an argument's ordinary error is
never turned into a SystemError, text UTF-8 cannot carry and integers out of range are refused naming
the argument, and values that hold themselves or nest very deep end in an error, never a crash."""

from __future__ import annotations

import asyncio
import inspect
import subprocess
import sys
import textwrap

import pytest

from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.networking.remote_agent import server as agent_server
from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl
from nuvra_core.networking.remote_agent.textunpacker import DeserializerJson
from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
from nuvra_core.networking.remote_controller.v2.helmrelay import EventControllerProcessor
from nuvra_core.networking.remote_historian.v2 import ledgerrelay
from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
from nuvra_core.networking.remote_perceptor.v2 import sightpart
from nuvra_core.networking.remote_perceptor.v2.sightpart import PerceptorComponent
from nuvra_core.networking.remote_perceptor.v2.sightrelay import EventPerceptorProcessor
from nuvra_core.networking.remote_policy.callersetup import ClientConfig
from nuvra_core.networking.remote_policy.client import RemotePolicyClient
from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase
from nuvra_core.networking.remote_policy.mindwarden import RemotePolicyMgr
from nuvra_core.networking.tidecore import EventMessage

BINDING_TEXT = ("Unable to cast", "PYBIND11", "stol", "Unable to convert")


class Hostile:
    """An argument whose dunders (and any attribute looked up on it) raise `kind`, recording each
    call in `called`. `tests/helpers` has no shared form of it yet, so it lives here."""

    def __init__(self, kind):
        object.__setattr__(self, "kind", kind)
        object.__setattr__(self, "called", [])

    def _raise(self, what):
        self.called.append(what)
        raise self.kind(f"{what} refused")

    def __str__(self):
        self._raise("__str__")

    def __bool__(self):
        self._raise("__bool__")

    def __len__(self):
        self._raise("__len__")

    def __iter__(self):
        self._raise("__iter__")

    def __eq__(self, other):
        self._raise("__eq__")

    def __hash__(self):
        self._raise("__hash__")

    def __index__(self):
        self._raise("__index__")

    def __float__(self):
        self._raise("__float__")

    def __fspath__(self):
        self._raise("__fspath__")

    def __getitem__(self, key):
        self._raise("__getitem__")

    def __getattr__(self, name):
        self._raise(f"getattr {name}")


async def _awaited(awaitable):
    return await awaitable


def run(result):
    """A call's result, awaited in a fresh loop when it is awaitable (native coroutines included)."""
    return asyncio.run(_awaited(result)) if inspect.isawaitable(result) else result


class Component:
    """A minimal lane or session component: every hook answers at once."""

    def __init__(self, context, observation_schema_bundle=None):
        self.context, self.policy, self.controller = context, None, None

    async def init(self):
        pass


def agent_node():
    node = EventAgentProcessor(AgentProcessorContext(), Component)
    node._is_initialized = True
    return node


def controller_node():
    node = EventControllerProcessor(AgentProcessorContext(), Component)
    node._is_initialized = True
    return node


def perceptor_node():
    node = EventPerceptorProcessor()
    node._is_initialized = True
    return node


def historian(tmp_path):
    return EventHistorianProcessor(output_path=str(tmp_path / "out"))


def message_with_data(data):
    return EventMessage("1-0", 1.5, data)


def policy_config():
    return ClientConfig(remote_url="redis://127.0.0.1:1")


def finalise_with_record(record):
    """The perceptor component's finaliser over one recorded container (its record given)."""
    component = PerceptorComponent()
    component._farcrates = {"c": record}
    try:
        component.__del__()
    finally:
        component._farcrates = {}  # the collector's own call later finds nothing


def agent_impl(instance):
    impl = ServerImpl()
    impl.impl_cls_instance = instance
    return impl


# Each row: a call of a public callable with the hostile argument `h`.
CALLS = {
    "DeserializerJson.deserialize_cls name": lambda h, tmp: DeserializerJson.deserialize_cls(
        {"cls_name": h, "cls_src": "x"}),
    "remote agent server protocol": lambda h, tmp: agent_server.make_from_remote_agent_path(
        path=str(tmp), host="127.0.0.1", port=0, config={}, protocol=h),
    "ServerImpl.get_custom_action_space instance": lambda h, tmp: agent_impl(h).get_custom_action_space(),
    "EventAgentProcessor.process_message data": lambda h, tmp: agent_node().process_message(message_with_data(h)),
    "EventControllerProcessor.process_message data": lambda h, tmp: controller_node().process_message(
        message_with_data(h)),
    "EventPerceptorProcessor.process_message data": lambda h, tmp: perceptor_node().process_message(
        message_with_data(h)),
    "EventPerceptorProcessor scale_via_cluster": lambda h, tmp: EventPerceptorProcessor(scale_via_cluster=h),
    "PerceptorComponent scale_via_cluster": lambda h, tmp: PerceptorComponent(scale_via_cluster=h),
    "PerceptorComponent.__del__ container record": lambda h, tmp: finalise_with_record(h),
    "sightpart._safe_keys obj": lambda h, tmp: sightpart._safe_keys(h),
    "EventHistorianProcessor include_raw_json": lambda h, tmp: EventHistorianProcessor(
        output_path=str(tmp), include_raw_json=h),
    "EventHistorianProcessor.process_message data": lambda h, tmp: _historian_message(tmp, h),
    "ledgerrelay._normalize_vector value": lambda h, tmp: ledgerrelay._normalize_vector(h),
    "ledgerrelay._coerce_float value": lambda h, tmp: ledgerrelay._coerce_float(h),
    "EventHistorianProcessor._coerce_vector vector item": lambda h, tmp: historian(tmp)._coerce_vector(
        [h], 1, "obs"),
}


async def _historian_message(tmp, data):
    node = historian(tmp)
    await node.init()
    await node.process_message(message_with_data({"type": "step", "episode_id": "e", "step_number": 1,
                                                  "sim_data": {"result": {"sim_sensors": [1.0]}},
                                                  "skill_data": {"action": [data]}}))
    await node._drain_pending()


@pytest.mark.parametrize("name", list(CALLS))
def test_an_interrupt_from_an_argument_leaves_the_call(name, tmp_path):
    h = Hostile(KeyboardInterrupt)
    try:
        run(CALLS[name](h, tmp_path))
    except KeyboardInterrupt:
        return
    except Exception:
        pass
    # Only a call that never asked the argument anything may end otherwise.
    assert h.called == []


@pytest.mark.parametrize("name", list(CALLS))
def test_an_ordinary_error_from_an_argument_is_never_a_system_error(name, tmp_path):
    h = Hostile(ValueError)
    try:
        run(CALLS[name](h, tmp_path))
    except SystemError as e:  # noqa: PERF203
        pytest.fail(f"SystemError: {e}")
    except Exception:
        pass


def test_the_has_attribute_tests_let_an_interrupt_pass():
    # hasattr lets everything but AttributeError pass: the interrupt of the attribute look-up leaves.
    for call in (lambda h: sightpart._safe_keys(h), lambda h: ledgerrelay._normalize_vector(h),
                 lambda h: run(agent_impl(h).get_custom_action_space())):
        h = Hostile(KeyboardInterrupt)
        with pytest.raises(KeyboardInterrupt):
            call(h)
        assert h.called and h.called[0].startswith("getattr")


# Each row: a call with hostile text or an integer out of range, the exception, and the argument
# its message must name.
SURROGATE = "\ud800"
REFUSALS = {
    "sightpart._salted_component_name": (lambda tmp: sightpart._salted_component_name(SURROGATE),
                                         UnicodeEncodeError, "name"),
    "remote agent server protocol": (lambda tmp: agent_server.make_from_remote_agent_path(
        path=str(tmp), host="127.0.0.1", port=0, config={}, protocol=SURROGATE), UnicodeEncodeError, "protocol"),
    "RemotePolicyClient policy_id": (lambda tmp: RemotePolicyClient(SURROGATE, policy_config()),
                                     UnicodeEncodeError, "policy_id"),
    "RemotePolicyMgr.create_policy policy_id": (lambda tmp: RemotePolicyMgr(policy_config()).create_policy(SURROGATE),
                                                UnicodeEncodeError, "policy_id"),
    "RemotePolicyEventBase policy_id": (lambda tmp: RemotePolicyEventBase(SURROGATE), UnicodeEncodeError,
                                        "policy_id"),
    "RemotePolicyEventBase consumer_group": (lambda tmp: RemotePolicyEventBase("p", consumer_group=SURROGATE),
                                             UnicodeEncodeError, "consumer_group"),
    "RemotePolicyEventBase.load_model model_path": (lambda tmp: RemotePolicyEventBase("p").load_model(SURROGATE),
                                                    UnicodeEncodeError, "model_path"),
    "EventHistorianProcessor callback_url": (lambda tmp: EventHistorianProcessor(callback_url=SURROGATE),
                                             UnicodeEncodeError, "callback_url"),
    "EventHistorianProcessor job_id": (lambda tmp: EventHistorianProcessor(job_id=SURROGATE),
                                       UnicodeEncodeError, "job_id"),
    "EventHistorianProcessor.init output_path": (lambda tmp: EventHistorianProcessor(
        output_path=str(tmp / SURROGATE)).init(), UnicodeEncodeError, "output_path"),
    "EventHistorianProcessor._compact_parts parts_dir": (lambda tmp: EventHistorianProcessor._compact_parts(
        str(tmp / SURROGATE), str(tmp / "x.parquet")), UnicodeEncodeError, "parts_dir"),
    "EventHistorianProcessor._coerce_vector target_len": (lambda tmp: historian(tmp)._coerce_vector(
        [1.0], 2**63, "obs"), OverflowError, "target_len"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_hostile_text_and_integers_are_refused_naming_the_argument(name, tmp_path):
    call, error, argument = REFUSALS[name]
    with pytest.raises(error) as caught:
        run(call(tmp_path))
    text = str(caught.value)
    assert f"'{argument}'" in text
    assert not any(b in text for b in BINDING_TEXT)


def test_the_historian_refuses_a_surrogate_path_before_making_anything(tmp_path):
    node = EventHistorianProcessor(output_path=str(tmp_path / SURROGATE / "deeper"))
    with pytest.raises(UnicodeEncodeError):
        run(node.init())
    assert list(tmp_path.iterdir()) == []


def test_log_text_with_a_surrogate_is_replaced_not_refused():
    # An unknown request type is echoed in the reply: a lone surrogate there is the entry's text,
    # shown with U+FFFD, and the node answers.
    reply = run(controller_node().process_message(message_with_data({"type": SURROGATE})))
    assert reply["type"] == "error" and "\ufffd" in reply["error"]


SHAPES = {
    "coerce_float self-holding list": """
        from nuvra_core.networking.remote_historian.v2 import ledgerrelay
        a = []
        a.append(a)
        try:
            ledgerrelay._coerce_float(a)
        except ValueError as e:
            print("refused:", e)
    """,
    "coerce_float 100,000 levels": """
        from nuvra_core.networking.remote_historian.v2 import ledgerrelay
        x = 1.0
        for _ in range(100_000):
            x = [x]
        try:
            ledgerrelay._coerce_float(x)
        except ValueError as e:
            print("refused:", e)
    """,
    "policy compute_action self-holding sensors": """
        import asyncio, sys, tempfile
        sys.path.insert(0, "tests/helpers")
        from onnx_models import linear_model
        from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase
        async def main():
            server = RemotePolicyEventBase("p")
            assert await server.load_model(linear_model(tempfile.mktemp(suffix=".onnx"), k=1, m=1))
            a = [1.0]
            a[0] = a
            print("refused:", await server.compute_action({"sensors": a}))
            deep = 1.0
            for _ in range(100_000):
                deep = [deep]
            print("refused:", await server.compute_action({"sensors": deep}))
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("name", list(SHAPES))
def test_values_that_hold_themselves_or_nest_deep_end_in_an_error(name):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SHAPES[name])], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "refused:" in done.stdout
