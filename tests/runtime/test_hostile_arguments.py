"""Arguments whose dunders raise, lone surrogates and integers outside 64 bits, handed to the
runtime's conversions and to public callables across the kit.

- A KeyboardInterrupt raised by a dunder the call used leaves the call as it is: never turned
  into an ImportError, TypeError or SystemError, never swallowed into a normal return.
- The same objects raising ValueError never produce a SystemError (an error left set while the
  native side answered).
- Text that names something, and integers, are refused with an ordinary exception whose message
  names the argument and holds no text of the binding layer.
"""

from __future__ import annotations

import asyncio
import atexit
import inspect
import shutil
import tempfile

import numpy as np
import pytest
from hostile import (
    DUNDERS,
    HOSTILE_INTS,
    HOSTILE_TEXTS,
    assert_names,
    assert_no_binding_text,
    index_raising_int,
    no_half_raised,
    passes_through,
    raising,
)
from trainers import Trainer, trainer_process  # noqa: F401  (fixture)

from nuvra_core import _testing
from nuvra_core.drillcore import TrainerBase
from nuvra_core.networking import drillscout, grpc, podkit, wirekit
from nuvra_core.networking.remote_agent import client as agent_client
from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_perceptor import client as perceptor_client
from nuvra_core.networking.sim import client as sim_client
from nuvra_core.networking.serializer import Serializer
from nuvra_core.orchestration.orchestration import Orchestration
from nuvra_core.orchestration.sensors.evenprobe import RunningMeanStd
from nuvra_core.singletons.pulseledger import pulseledger
from nuvra_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Text, Tuple
from nuvra_core.utils import addonkit, needskit, shapekit, shapetool, unitkit
from nuvra_core.utils.dotbag import AttrDict


def settle(result):
    """A coroutine's outcome, bounded: a call that goes on to wait on the network ends here."""
    if inspect.isawaitable(result):

        async def bounded():
            return await asyncio.wait_for(result, 5)

        try:
            return asyncio.run(bounded())
        except TimeoutError:
            return None
    return result


SCRATCH = tempfile.mkdtemp(prefix="nuvra-hostile-")  # where a call that gets through may write
atexit.register(shutil.rmtree, SCRATCH, True)


def client(address="127.0.0.1:9"):
    return controller_client.Client("run", "sim", "env", address)


# --- the runtime's own conversions, reached through the module that tests them ---------------

RUNTIME = {
    "str_text": lambda x: _testing.clean_str(x),
    "echo_text": lambda x: _testing.echo_utf8(x),
    "echo_text limit": lambda x: _testing.echo_utf8("abc", x),
    "Counter start": lambda x: _testing.Counter(x),
    "Counter.step": lambda x: _testing.Counter().step(x),
    "Counter.add": lambda x: _testing.Counter().add(x, 1),
    "Counter.from_text": lambda x: _testing.Counter.from_text(x),
    "Counter ==": lambda x: _testing.Counter() == x,
    "AttrDict of a mapping": lambda x: AttrDict(x),
    "AttrDict item": lambda x: AttrDict({"a": 1})[x],
    "AttrDict nested value": lambda x: AttrDict({"a": {"b": x}}),
}

# --- public callables across the kit: (call of one argument) ------------------------------------

KIT = {
    # spaces
    "Discrete n": lambda x: Discrete(x),
    "Discrete start": lambda x: Discrete(3, start=x),
    "Box shape": lambda x: Box(0, 1, shape=x),
    "Box low": lambda x: Box(x, 1, shape=(2,)),
    "Box.expand_dims_of_batch": lambda x: Box(0, 1, shape=(2,)).expand_dims_of_batch(x),
    "Box.contains": lambda x: Box(0, 1, shape=(2,)).contains(x),
    "Discrete.expand_dims_of_batch": lambda x: Discrete(3).expand_dims_of_batch(x),
    "MultiDiscrete nvec": lambda x: MultiDiscrete(x),
    "MultiBinary n": lambda x: MultiBinary(x),
    "Text max_length": lambda x: Text(x),
    "Dict spaces": lambda x: Dict(x),
    "Tuple spaces": lambda x: Tuple(x),
    # serializer
    "Serializer.serialize": lambda x: Serializer.serialize(x),
    "Serializer.serialize in a dict": lambda x: Serializer.serialize({"k": x}),
    "Serializer.serialize in a list": lambda x: Serializer.serialize([x]),
    "Serializer.serialize_gym_space_as_datatype": lambda x: Serializer.serialize_gym_space_as_datatype(x),
    # wirekit, grpc, podkit, drillscout
    "wirekit.is_valid_url": lambda x: wirekit.is_valid_url(x),
    "wirekit.get_filename_from_url": lambda x: wirekit.get_filename_from_url(x),
    "wirekit.get_filename_from_url require_extension": lambda x: wirekit.get_filename_from_url("http://h/a.b", x),
    "wirekit.get_extension_from_filename dot_count": lambda x: wirekit.get_extension_from_filename("a.b.c", x),
    "wirekit.is_port_in_use": lambda x: wirekit.is_port_in_use(x),
    "wirekit.unwrap_blob_url_from_proxy": lambda x: wirekit.unwrap_blob_url_from_proxy(x),
    "grpc.open_channel_async address": lambda x: grpc.open_channel_async(x, timeout=1),
    "grpc.open_channel_async timeout": lambda x: grpc.open_channel_async("127.0.0.1:9", timeout=x),
    "podkit.random_id": lambda x: podkit.random_id(x),
    "drillscout.extract_connection_urls status": lambda x: drillscout.extract_connection_urls({"status": x}, "ns"),
    "drillscout.extract_connection_urls namespace": lambda x: drillscout.extract_connection_urls({}, x),
    # shapetool, shapekit
    "shapetool.get_indices_for_shape": lambda x: shapetool.get_indices_for_shape(x),
    "shapetool.get_indices_for_shape as_string": lambda x: shapetool.get_indices_for_shape((2,), x),
    "shapetool.is_treated_as_condensed enabled": lambda x: shapetool.is_treated_as_condensed(Box(0, 1, (2,)), x),
    "shapetool.convert_space_to_json threshold": lambda x: shapetool.convert_space_to_json(Box(0, 1, (2,)), True, x),
    "shapekit.make_np_array": lambda x: shapekit.make_np_array(x),
    "shapekit.make_np_array in a list": lambda x: shapekit.make_np_array([x]),
    "RunningMeanStd shape": lambda x: RunningMeanStd(shape=x),
    "RunningMeanStd epsilon": lambda x: RunningMeanStd(epsilon=x),
    # files and plugins
    "needskit.generate_requirements_from_pyprojects": lambda x: needskit.generate_requirements_from_pyprojects(x),
    "needskit.generate_requirements_from_pyprojects item": lambda x: needskit.generate_requirements_from_pyprojects([x]),
    "Orchestration.load": lambda x: Orchestration.load(x),
    "Orchestration.export_inference": lambda x: Orchestration().export_inference(x),
    "Orchestration.export_as_controller": lambda x: Orchestration().export_as_controller(x),
    "addonkit.inspect_plugin": lambda x: addonkit.inspect_plugin(x),
    "addonkit.get_toml": lambda x: addonkit.get_toml(x),
    "unitkit.sanitize": lambda x: unitkit.sanitize(x),
    "unitkit.scaffold description": lambda x: unitkit.scaffold("a", x, location=SCRATCH),
    # clients, historian
    # the four clients' init: a timeout whose __float__ raises passes its error
    "controller Client.init timeout": lambda x: client().init(timeout=x),
    "perceptor Client.init timeout": lambda x: perceptor_client.Client("run", "sim", "env", "127.0.0.1:9").init(x),
    "agent Client.init timeout": lambda x: agent_client.Client("run", "sim", "env", "127.0.0.1:9").init(x),
    "sim Client.init timeout": lambda x: sim_client.Client("run", "sim", "env", "127.0.0.1:9").init(x),
    "Client address": lambda x: client(x).init(timeout=0.1),
    "TelemetryHistorian.enable run_id": lambda x: pulseledger.enable(x),
}

CALLS = {**RUNTIME, **KIT}


@pytest.fixture(autouse=True)
def own_folder(tmp_path, monkeypatch):
    """A call that gets through writes under the test's own folder."""
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("dunder", DUNDERS)
@pytest.mark.parametrize("row", list(CALLS))
def test_an_interrupt_raised_by_a_dunder_leaves_the_call(row, dunder):
    value = raising(dunder)
    passes_through(lambda: settle(CALLS[row](value)), value)


@pytest.mark.parametrize("dunder", DUNDERS)
@pytest.mark.parametrize("row", list(CALLS))
def test_an_error_raised_by_a_dunder_is_never_half_raised(row, dunder):
    value = raising(dunder, error=ValueError)
    left = no_half_raised(lambda: settle(CALLS[row](value)))
    value.disarm()
    if left is not None:
        assert_no_binding_text(left)


# --- text that names something, and integers: refused naming the argument ---------------------

TEXT = {
    # (call, the argument its refusal names)
    "Orchestration.load": (lambda t: Orchestration.load(t), "file"),
    "Orchestration.export_inference": (lambda t: Orchestration().export_inference(t), "name"),
    "Orchestration.export_as_controller": (lambda t: Orchestration().export_as_controller(t), "output_dir"),
    "addonkit.inspect_plugin": (lambda t: addonkit.inspect_plugin(t), "path"),
    "addonkit.get_toml": (lambda t: addonkit.get_toml(t), "path_to_toml"),
    "wirekit.get_filename_from_url": (lambda t: wirekit.get_filename_from_url(t), "url"),
    "wirekit.get_extension_from_filename": (lambda t: wirekit.get_extension_from_filename(t), "filename"),
    "grpc.open_channel_async": (lambda t: grpc.open_channel_async(t, timeout=1), "address"),
    "Client address": (lambda t: client(t).init(timeout=0.1), "address"),
    "unitkit.scaffold description": (lambda t: unitkit.scaffold("a", t, location=SCRATCH),
                                     "description"),
    "needskit.generate_requirements_from_pyprojects": (
        lambda t: needskit.generate_requirements_from_pyprojects([t]), "file_paths"),
    "Serializer.serialize dict key": (lambda t: Serializer.serialize({t: 1}), "key"),
    "Serializer.serialize Dict space key": (
        lambda t: Serializer.serialize_gym_space_as_datatype(Dict({t: Discrete(2)})), "key"),
    "Counter.from_text": (lambda t: _testing.Counter.from_text(t), "text"),
}

INTEGERS = {
    "podkit.random_id": (lambda n: podkit.random_id(n), "length"),
    # Discrete's n and start are Gymnasium's constructor's to convert (NumPy's OverflowError), not the kit's.
    "wirekit.is_port_in_use": (lambda n: wirekit.is_port_in_use(n), "port"),
    "wirekit.get_extension_from_filename dot_count": (
        lambda n: wirekit.get_extension_from_filename("a.b.c", n), "dot_count"),
    "grpc.open_channel_async timeout": (lambda n: grpc.open_channel_async("127.0.0.1:9", timeout=n), "timeout"),
    "shapetool.convert_space_to_json threshold": (
        lambda n: shapetool.convert_space_to_json(Box(0, 1, (2,)), True, n), "condensed_threshold"),
    "Counter start": (lambda n: _testing.Counter(n), "start"),
    "Counter.step": (lambda n: _testing.Counter().step(n), "by"),
    "TrainerBase.init train_cycles": (lambda n: Trainer().init(None, n), "train_cycles"),
    "TrainerBase.train train_cycles": (lambda n: TrainerBase.train(Trainer(), None, n), "train_cycles"),
}


@pytest.mark.parametrize("text", HOSTILE_TEXTS, ids=["lone surrogate", "surrogate inside"])
@pytest.mark.parametrize("row", list(TEXT))
def test_unencodable_text_is_refused_naming_the_argument(row, text, trainer_process):  # noqa: F811
    call, argument = TEXT[row]
    with pytest.raises(Exception) as refused:
        settle(call(text))
    assert_names(refused.value, argument)


@pytest.mark.parametrize("number", HOSTILE_INTS, ids=["2**63", "-2**63-1", "2**64"])
@pytest.mark.parametrize("row", list(INTEGERS))
def test_an_integer_outside_64_bits_is_refused_naming_the_argument(row, number, trainer_process):  # noqa: F811
    call, argument = INTEGERS[row]
    with pytest.raises(Exception) as refused:
        settle(call(number))
    assert isinstance(refused.value, (OverflowError, ValueError)), repr(refused.value)
    assert_names(refused.value, argument)


@pytest.mark.parametrize("row", list(INTEGERS))
def test_an_integer_whose_index_raises_passes_its_error_or_converts(row, trainer_process):  # noqa: F811
    # A non-int whose __index__ raises: that very error leaves. An int subclass whose __index__
    # raises converts as the int it is (Python reads its value, not __index__) or is refused in
    # plain words.
    value = raising("__index__", error=ValueError)
    passes_through(lambda: settle(INTEGERS[row][0](value)), value)
    left = no_half_raised(lambda: settle(INTEGERS[row][0](index_raising_int(2))))
    if left is not None:
        assert_no_binding_text(left)


def test_counter_from_empty_text_is_refused_in_plain_words():
    with pytest.raises(ValueError) as refused:
        _testing.Counter.from_text("")
    assert_no_binding_text(refused.value)


def test_numpy_values_keep_their_errors():
    # An array's truth value is ambiguous: the ValueError, not a SystemError.
    with pytest.raises(ValueError, match="ambiguous"):
        drillscout.extract_connection_urls({"status": np.zeros(2)}, "ns")
