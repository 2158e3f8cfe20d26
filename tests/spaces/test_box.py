import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Box, Dict


def test_keyword_forms_of_the_callers():
    bits = Box(low=np.zeros(3), high=np.ones(3), dtype=np.int8)
    assert bits.shape == (3,) and bits.dtype == np.int8
    mask = Box(low=0, high=1, shape=(4,), dtype=np.int8)
    assert mask.shape == (4,)
    unbounded = Box(low=-np.inf, high=np.inf, shape=(2,))
    assert unbounded.dtype == np.float32 and isinstance(unbounded, gym_spaces.Box)
    assert Box(0.0, 1.0, (1,)).shape == (1,)


def test_flat_forms():
    image = Box(low=0, high=255, shape=(2, 3), dtype=np.uint8)
    assert image.flatten().shape == (6,) and image.flatten().dtype == np.uint8
    sample = image.sample()
    flat = image.flatten_sample(sample)
    assert flat.tolist() == sample.reshape(-1).tolist() and flat.dtype == np.uint8
    assert image.unflatten_sample(flat).tolist() == sample.tolist()
    assert image.flat_action_size() == 6
    assert image.get_no_action_mask().tolist() == [1] * 6
    assert image.get_action_mask_space().shape == (6,)


def test_sensors(make_sensors):
    box = Box(low=np.array([0.0, -1.0]), high=np.array([1.0, 5.0]), dtype=np.float64)
    whole = box.convert_to_nuvra_space(make_sensors("all"))
    assert whole["all"] is box
    split = box.convert_to_nuvra_space(make_sensors("x", "y"))
    assert isinstance(split, Dict) and split["y"].low.tolist() == [-1.0] and split["y"].high.tolist() == [5.0]
    with pytest.raises(Exception, match="sensor count"):
        box.convert_to_nuvra_space(make_sensors("a", "b", "c"))
    assert box.get_sample_as_nuvra_sensors(np.array([0.5, 2.0]), make_sensors("x", "y")) == {"x": 0.5, "y": 2.0}
    assert len(box.generate_sensors()) == 2


def test_sample_accepts_the_allow_everything_mask():
    box = Box(low=0.0, high=1.0, shape=(2,))
    assert box.contains(box.sample(mask=box.get_no_action_mask()))
    with pytest.raises(Exception):
        box.sample(mask=np.zeros(2, np.int8))


def test_json_writes_uniform_bounds_once():
    image = Box(low=0, high=255, shape=(3, 96, 96), dtype=np.uint8)
    assert image.to_json() == {"type": "Box", "low": 0, "high": 255, "shape": [3, 96, 96], "dtype": "uint8"}
    uneven = Box(low=np.array([0.0, -1.0]), high=np.array([1.0, 5.0]), dtype=np.float64)
    assert uneven.to_json()["low"] == [0.0, -1.0]
    assert Box.from_json(uneven.to_json()) == uneven
