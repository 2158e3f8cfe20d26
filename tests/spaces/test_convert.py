import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core import spaces


def test_from_json_refuses_unknown_kinds():
    with pytest.raises(ValueError, match="Unknown space type 'Banana'"):
        spaces.from_json({"type": "Banana"})
    with pytest.raises(KeyError):
        spaces.from_json({"n": 3})


@pytest.mark.parametrize("gym_space,kind", [
    (gym_spaces.Discrete(4), spaces.Discrete),
    (gym_spaces.MultiDiscrete([2, 3]), spaces.MultiDiscrete),
    (gym_spaces.MultiBinary(3), spaces.MultiBinary),
    (gym_spaces.Box(low=0, high=1, shape=(2,)), spaces.Box),
    (gym_spaces.Tuple([gym_spaces.Discrete(2), gym_spaces.Dict({"x": gym_spaces.Discrete(3)})]), spaces.Tuple),
    (gym_spaces.Dict({"x": gym_spaces.Tuple([gym_spaces.Discrete(2)])}), spaces.Dict),
    (gym_spaces.Text(max_length=5), spaces.Text),
    (gym_spaces.Sequence(gym_spaces.Discrete(2)), spaces.Sequence),
])
def test_convert_to_nuvra_space(gym_space, kind):
    converted = spaces.convert_to_nuvra_space(gym_space)
    assert type(converted) is kind and converted == gym_space


def test_convert_reaches_nested_spaces():
    converted = spaces.convert_to_nuvra_space(
        gym_spaces.Tuple([gym_spaces.Dict({"x": gym_spaces.Tuple([gym_spaces.Box(0, 1, (1,))])})]))
    assert type(converted.spaces[0]["x"].spaces[0]) is spaces.Box


def test_convert_keeps_kit_spaces_and_refuses_unknown_objects():
    space = spaces.Discrete(3)
    assert spaces.convert_to_nuvra_space(space) is space
    with pytest.raises(NotImplementedError, match="Cannot convert"):
        spaces.convert_to_nuvra_space(object())


def test_graph_is_gymnasiums():
    assert spaces.Graph is gym_spaces.Graph
