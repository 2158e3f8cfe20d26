"""Arguments of the wrong type get one wording everywhere: Python's own."""

import types

import pytest

from nuvra_core import _testing
from nuvra_core.config.brainsetup import AgentSchema
from nuvra_core.config.setupkit import combine_drillsetups
from nuvra_core.networking import tidecore
from nuvra_core.networking.remote_agent.textunpacker import DeserializerJson
from nuvra_core.networking.remote_historian.v2 import ledgerrelay
from nuvra_core.networking.targets.iodock import BaseReadWriteTarget
from nuvra_core.utils import faultkit, firstgenshim, routekit, shapekit


class Sensors(list):
    pass


class Text(str):
    pass


class Seconds(float):
    pass


class Record(dict):
    pass


class Count(int):
    pass


def coerce_vector(target_len):
    return ledgerrelay.EventHistorianProcessor._coerce_vector(object(), [1.0], target_len, "obs")


def details_of(error):
    try:
        raise error
    except Exception as e:
        return faultkit.get_exception_details(e)


def init_target(**destinations):
    return BaseReadWriteTarget.__init__(types.SimpleNamespace(), "t", None, 1, **destinations)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _testing.add("a", 1), "add() argument 'a' must be int, not str"),
        (lambda: firstgenshim.rename_keys([], {}), "rename_keys() argument 'data' must be dict, not list"),
        (lambda: combine_drillsetups(1, {}), "combine_drillsetups() argument 'config1' must be a mapping, not int"),
        (lambda: AgentSchema.from_json([]), "from_json() argument 'data' must be dict, not list"),
        (lambda: routekit.full_path(b"x"), "argument 'path' must be str, not bytes"),
        (lambda: shapekit.map_sim_sensors_to_nuvra_sensors({}, (), None), "argument 'orchestration_sensors' must be list, not tuple"),
        (lambda: tidecore.EventMessage("1", 0.0, []), "argument 'data' must be dict, not list"),
        (lambda: faultkit.get_exception_details("x"),
         "get_exception_details() argument 'e' must be Exception, not str"),
        (lambda: DeserializerJson.deserialize_cls({}, []),
         "deserialize_cls() argument 'ns' must be dict or None, not list"),
        (lambda: init_target(read_destination=3),
         "argument 'read_destination' must be ReadWriteDestination or None, not int"),
        (lambda: coerce_vector(True), "argument 'target_len' must be int, not bool"),
        (lambda: coerce_vector(2.0), "argument 'target_len' must be int, not float"),
        (lambda: tidecore.EventMessage("1", True, {}), "argument 'timestamp' must be float, not bool"),
        (lambda: tidecore.EventMessage("1", "0", {}), "argument 'timestamp' must be float, not str"),
    ],
    ids=["native function", "module check", "mapping", "class method", "exact text", "exact list", "instance",
         "instance of a class", "instance or None", "class instance or None", "int not bool", "int not float",
         "real not bool", "real not text"],
)
def test_wrong_argument_types(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_a_subclass_is_refused_with_a_note():
    with pytest.raises(TypeError) as caught:
        shapekit.map_sim_sensors_to_nuvra_sensors({}, Sensors(), None)
    assert str(caught.value) == "argument 'orchestration_sensors' must be list, not Sensors"
    assert caught.value.__notes__ == ["Subclasses of built-in types are refused."]


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: tidecore.EventMessage(Text("1"), Seconds(0.5), Record()).timestamp, 0.5),
        (lambda: tidecore.EventMessage("1", Count(2), {}).timestamp, 2.0),
        (lambda: details_of(KeyError("k"))[:2], ("KeyError", "'k'")),
        (lambda: ledgerrelay._sanitize_filename(None), "unknown"),
        (lambda: ledgerrelay._sanitize_filename(Text("run")), "run"),
        (lambda: coerce_vector(Count(1)), [1.0]),
    ],
    ids=["instances of subclasses", "real from an int", "instance of a subclass of a class", "None", "instance or None",
         "int subclass"],
)
def test_instance_checks_accept_subclasses_and_none(call, result):
    assert call() == result
