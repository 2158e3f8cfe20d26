import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Box, Dict, MultiBinary


@pytest.fixture
def three():
    return MultiBinary(3)


def test_forms(three):
    flat = three.flatten()
    assert isinstance(flat, Box) and flat.shape == (3,) and flat.dtype == np.int8
    assert three.flat_action_size() == 3
    mask = three.get_no_action_mask()
    assert mask.dtype == np.int8 and mask.tolist() == [1, 1, 1]
    low, high = three.get_boundaries()
    assert low.dtype == np.int8 and low.tolist() == [0, 0, 0] and high.tolist() == [1, 1, 1]
    assert three.to_json() == {"type": "MultiBinary", "n": 3}


def test_no_mask_space():
    with pytest.raises(NotImplementedError, match="^MultiBinary is not a supported action space, therefore it does not have an action mask space.$"):
        MultiBinary(1).get_action_mask_space()


def test_multi_axis():
    grid = MultiBinary([2, 3])
    assert grid.flatten().shape == (6,) and grid.flat_action_size() == 6
    sample = np.array([[1, 0, 1], [0, 1, 1]], np.int8)
    flat = grid.flatten_sample(sample)
    assert flat.tolist() == [1, 0, 1, 0, 1, 1] and flat.dtype == np.int8
    assert grid.unflatten_sample(flat).tolist() == sample.tolist()
    assert grid.get_boundaries()[0].shape == (2, 3)
    assert len(grid.generate_sensors()) == 2


def test_flatten_sample_copies(three):
    sample = np.array([1, 0, 1], np.int8)
    flat = three.flatten_sample(sample)
    flat[0] = 0
    assert sample[0] == 1


def test_sensors(three, make_sensors):
    converted = three.convert_to_nuvra_space(make_sensors("a", "b", "c"))
    assert isinstance(converted, Dict) and list(converted.keys()) == ["a", "b", "c"]
    assert all(s == MultiBinary(1) for s in converted.values())
    assert len(three.convert_to_nuvra_space(make_sensors("a", "a", "c"))) == 2
    with pytest.raises(Exception, match=r"^The sensor count \(2\) must be the same as the sensor_space_spec size 3\)!$"):
        three.convert_to_nuvra_space(make_sensors("a", "b"))
    assert three.get_sample_as_nuvra_sensors(np.array([1, 0, 1], np.int8), make_sensors("a", "b", "c")) == {"a": 1, "b": 0, "c": 1}
    assert three.get_sample_as_nuvra_sensors(np.array([0.9, 1.0, 0.2]), make_sensors("a", "b", "c")) == {"a": 0, "b": 1, "c": 0}
    with pytest.raises(IndexError):
        three.get_sample_as_nuvra_sensors(np.array([1, 0]), make_sensors("a", "b", "c"))
    with pytest.raises(TypeError):
        three.get_sample_as_nuvra_sensors(np.array([1, 0, 1]), tuple(make_sensors("a", "b", "c")))


def test_grid_never_converts(make_sensors):
    grid = MultiBinary([2, 3])
    with pytest.raises(Exception, match="sensor count"):
        grid.convert_to_nuvra_space(grid.generate_sensors())


def test_generated_names():
    names = [s.name for s in MultiBinary(4).generate_sensors()]
    assert len(set(names)) == 4 and all(n.startswith("multi-binary-") and len(n) == 49 for n in names)


@pytest.mark.parametrize("sample,expected", [([1, 0, 1], [1, 0, 1]), (np.array([True, False]), [1, 0])])
def test_coerce_sample(three, sample, expected):
    coerced = three.coerce_sample(sample)
    assert coerced.dtype == np.int8 and coerced.tolist() == expected


def test_coerce_sample_refuses_tuples(three):
    with pytest.raises(ValueError, match=r"^Sample must be a numpy array, got <class 'tuple'> instead\.$"):
        three.coerce_sample((1, 0, 1))


def test_reshape_and_batches(three):
    value = [1, 0, 1]
    assert three.reshape(value) is value
    assert three.unbatch_sample(np.array([[1, 0, 1]])).shape == (3,)
    assert three.expand_dims_of_batch(np.array([1, 0, 1])).shape == (1, 3)


def test_json_and_gym():
    assert MultiBinary.from_json({"type": "Discrete", "n": 3}) == MultiBinary(3)
    with pytest.raises(KeyError):
        MultiBinary.from_json({})
    assert MultiBinary.from_gym(gym_spaces.MultiBinary(4)) == MultiBinary(4)
