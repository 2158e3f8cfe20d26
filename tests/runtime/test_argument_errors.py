"""Arguments of the wrong type get one wording everywhere: Python's own."""

import pytest

from nuvra_core import _testing
from nuvra_core.config.brainsetup import AgentSchema
from nuvra_core.config.setupkit import combine_drillsetups
from nuvra_core.utils import firstgenshim, routekit, shapekit


class Sensors(list):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _testing.add("a", 1), "add() argument 'a' must be int, not str"),
        (lambda: firstgenshim.rename_keys([], {}), "rename_keys() argument 'data' must be dict, not list"),
        (lambda: combine_drillsetups(1, {}), "combine_drillsetups() argument 'config1' must be a mapping, not int"),
        (lambda: AgentSchema.from_json([]), "from_json() argument 'data' must be dict, not list"),
        (lambda: routekit.full_path(b"x"), "argument 'path' must be str, not bytes"),
        (lambda: shapekit.map_sim_sensors_to_nuvra_sensors({}, (), None), "argument 'orchestration_sensors' must be list, not tuple"),
    ],
    ids=["native function", "module check", "mapping", "class method", "exact text", "exact list"],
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
