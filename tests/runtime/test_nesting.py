"""Native walks over values from outside (documents, configuration, a user's or a peer's values)
stop at 100 levels with a ValueError naming the value, so a value that holds itself, or one
nested thousands deep, is refused instead of overflowing the native stack. Each walk runs in a
child process: a regression shows as a dead child, not as a dead test run."""

import subprocess
import sys

import pytest

SETUP = """
import types
def circular_dict():
    d = {}
    d["a"] = d
    return d
def circular_list():
    l = []
    l.append(l)
    return l
def deep_dict(depth):
    d = {}
    for _ in range(depth - 1):
        d = {"a": d}
    return d
"""

WALKS = [
    pytest.param("from nuvra_core.networking.serializer import Serializer as S; S.serialize(circular_list())",
                 "[Serializer] Value nested deeper than 100 levels", id="serialize-circular"),
    pytest.param("from nuvra_core.networking.serializer import Serializer as S; S.serialize([deep_dict(5000)])",
                 "[Serializer] Value nested deeper than 100 levels", id="serialize-deep"),
    pytest.param("from nuvra_core.config.setupkit import combine_drillsetups as c; c(circular_dict(), circular_dict())",
                 "A configuration mapping nested deeper than 100 levels", id="combine"),
    pytest.param("from nuvra_core.networking.drillscout import extract_connection_urls as x; "
                 "x({'status': {'simulator': circular_list()}}, 'ns')",
                 "An endpoint description nested deeper than 100 levels", id="endpoints"),
    pytest.param("from nuvra_core.utils.shapekit import _convert_value_to_gym_space as f; f(circular_dict())",
                 "A value nested deeper than 100 levels", id="infer-space"),
    pytest.param("from nuvra_core.utils.shapekit import _convert_sensor_to_numpy_array as f; f(deep_dict(5000))",
                 "A sensor value nested deeper than 100 levels", id="sensor-arrays"),
    pytest.param("from nuvra_core.utils.shapekit import _flatten_unknown as f; s = types.SimpleNamespace(); "
                 "s.spaces = {'a': s}; f(s, circular_dict())", "A sample nested deeper than 100 levels", id="flatten"),
    pytest.param("from nuvra_core.utils.shapekit import make_np_array as f; f(deep_dict(5000))",
                 "A sensor value nested deeper than 100 levels", id="sensor-dtype"),
    pytest.param("from nuvra_core.utils.shapekit import give_np_arrays_dimensions as f; f(circular_dict())",
                 "A sensor value nested deeper than 100 levels", id="sensor-dimensions"),
    pytest.param("from nuvra_core.utils.shapekit import combine_masks as f; f(circular_dict(), circular_dict())",
                 "A mask nested deeper than 100 levels", id="masks"),
    pytest.param("from nuvra_core.orchestration.orchestration import Orchestration as O; "
                 "O._replace_paths_in_json(None, circular_dict(), '/out')", "A document nested deeper than 100 levels",
                 id="document-paths"),
]


def run(code):
    script = SETUP + "try:\n    " + code + "\n    print('accepted')\nexcept ValueError as e:\n    print(e)\n"
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()


@pytest.mark.parametrize("code, message", WALKS)
def test_a_walk_refuses_a_value_nested_past_the_bound(code, message):
    assert run(code) == message


@pytest.mark.parametrize("depth, shown", [(100, "accepted"), (101, "A configuration mapping nested deeper than 100 "
                                                                   "levels")])
def test_the_bound_lies_at_100_levels(depth, shown):
    assert run(f"from nuvra_core.config.setupkit import combine_drillsetups as c; c(deep_dict({depth}), "
               f"deep_dict({depth}))") == shown
