import json

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Box, Dict, Discrete


@pytest.fixture
def three():
    return Discrete(3)


def test_is_gymnasium_discrete_with_the_kit_interface_first(three):
    assert isinstance(three, gym_spaces.Discrete)
    assert Discrete.__mro__[1].__name__ == "Space"
    assert repr(three) == "Discrete(3)"


@pytest.mark.parametrize("sample,expected", [
    (2, [0, 0, 1]), (1.9, [0, 1, 0]), (np.int64(1), [0, 1, 0]), (-1, [0, 0, 1]), (np.array([2]), [0, 0, 1]),
])
def test_flatten_sample_is_one_hot_float32(three, sample, expected):
    flat = three.flatten_sample(sample)
    assert flat.dtype == np.float32
    assert flat.tolist() == expected


def test_flatten_sample_outside_the_choices(three):
    with pytest.raises(IndexError):
        three.flatten_sample(3)


@pytest.mark.parametrize("flat,expected", [
    (np.array([0, 1, 0]), 1), (np.array([0, 1, 1]), 1), (np.array([0.0, 0.0, 1.0], np.float32), 2),
    (np.array([[0, 0], [0, 1]]), 1),
])
def test_unflatten_sample_takes_the_first_one(three, flat, expected):
    value = three.unflatten_sample(flat)
    assert isinstance(value, np.integer) and value == expected


@pytest.mark.parametrize("flat", [np.zeros(3), [0, 1, 0]], ids=["zeros", "list"])
def test_unflatten_sample_without_a_one(three, flat):
    with pytest.raises(IndexError):
        three.unflatten_sample(flat)


def test_flat_and_mask_forms(three):
    flat = three.flatten()
    assert isinstance(flat, Box) and flat.shape == (3,) and flat.dtype == np.int8
    assert (flat.low == 0).all() and (flat.high == 1).all()
    mask_space = three.get_action_mask_space()
    assert isinstance(mask_space, Box) and mask_space.shape == (3,) and mask_space.dtype == np.int8
    mask = three.get_no_action_mask()
    assert mask.dtype == np.int8 and mask.tolist() == [1, 1, 1]
    low, high = three.get_boundaries()
    assert low.dtype == high.dtype == np.int8 and low.tolist() == [0, 0, 0] and high.tolist() == [1, 1, 1]
    assert three.flat_action_size() == 1 and Discrete(9).flat_action_size() == 1


@pytest.mark.parametrize("mask", [[[1, 0, 1]], [True, False, True], np.array([1, 0, 1], np.int64), (1.0, 0.2, 1.7)])
def test_fit_mask(three, mask):
    fitted = three.fit_mask(mask)
    assert fitted.dtype == np.int8 and fitted.tolist() == [1, 0, 1]


def test_fit_mask_returns_a_new_array(three):
    mask = np.array([1, 0, 1], np.int8)
    fitted = three.fit_mask(mask)
    fitted[0] = 0
    assert mask[0] == 1


def test_fit_mask_of_the_wrong_size(three):
    with pytest.raises(ValueError):
        three.fit_mask([1, 0])


@pytest.mark.parametrize("value,expected", [(np.array([[2]]), 2), (4, 4), ([4], 4), (2.7, 2)])
def test_reshape_gives_a_plain_integer(three, value, expected):
    result = three.reshape(value)
    assert type(result) is int and result == expected


def test_reshape_of_several_values(three):
    with pytest.raises(ValueError):
        three.reshape([1, 2])


@pytest.mark.parametrize("value,expected", [(2, 2), ([2.7], 2), (7, 7)])
def test_coerce_sample(three, value, expected):
    result = three.coerce_sample(value)
    assert result.shape == () and result.dtype == three.dtype and result == expected


def test_coerce_sample_of_a_vector(three):
    with pytest.raises(ValueError):
        three.coerce_sample([0, 1, 0])


def test_batch_axis():
    space = Discrete(3)
    assert space.unbatch_sample(np.array([[2.0]])).tolist() == [2]
    batched = space.expand_dims_of_batch(np.array([1, 2]))
    assert batched.shape == (1, 2) and batched.dtype.kind == "i"


def test_sensors(three, make_sensors):
    (sensor,) = make_sensors("pos")
    converted = three.convert_to_nuvra_space([sensor])
    assert isinstance(converted, Dict) and list(converted.keys()) == ["pos"] and converted["pos"] is three
    split = three.get_sample_as_nuvra_sensors(np.array([2]), make_sensors("a", "b"))
    assert split == {"a": 2} and type(split["a"]) is int
    names = [three.generate_sensors()[0].name for _ in range(2)]
    assert names[0] != names[1]
    assert all(n.startswith("discrete-") and len(n) == 45 for n in names)


@pytest.mark.parametrize("count", [0, 2])
def test_convert_refuses_other_counts(three, make_sensors, count):
    with pytest.raises(Exception, match=rf"^The sensor count \({count}\) must be of size 1 for a discrete space!$"):
        three.convert_to_nuvra_space(make_sensors(*"ab"[:count]))


class Sensors(list):
    pass


@pytest.mark.parametrize("sensors", [(), None, Sensors()], ids=["tuple", "none", "list-subclass"])
def test_sensors_must_be_exactly_a_list(three, sensors):
    with pytest.raises(TypeError, match="'sensors'") as info:
        three.convert_to_nuvra_space(sensors)
    assert bool(getattr(info.value, "__notes__", None)) == isinstance(sensors, list)


def test_json(three):
    assert three.to_json() == {"type": "Discrete", "n": 3}
    # A start is written only when set, so documents of spaces without one stay as they were.
    assert Discrete(4, start=1).to_json() == {"type": "Discrete", "n": 4, "start": 1}
    assert Discrete.from_json({"type": "Box", "n": 4}) == Discrete(4)
    with pytest.raises(KeyError):
        Discrete.from_json({})
    from collections import OrderedDict

    with pytest.raises(TypeError, match="'json_data'"):
        Discrete.from_json(OrderedDict(n=4))


def test_from_gym_keeps_the_start():
    space = Discrete.from_gym(gym_spaces.Discrete(5, start=2))
    assert type(space) is Discrete and space.n == 5 and space.start == 2


STARTED = [Discrete(4, start=2), Discrete(3, start=-1), Discrete(1, start=7), Discrete(5)]


@pytest.mark.parametrize("space", STARTED, ids=repr)
def test_start_counts_as_gymnasium_counts_it(space):
    gym_space = gym_spaces.Discrete(int(space.n), start=int(space.start))
    for value in range(int(space.start), int(space.start + space.n)):
        flat = space.flatten_sample(value)
        assert flat.tolist() == gym_spaces.utils.flatten(gym_space, value).tolist()
        back = space.unflatten_sample(flat)
        assert isinstance(back, np.integer) and back == gym_spaces.utils.unflatten(gym_space, flat) == value
    with pytest.raises(IndexError):
        space.flatten_sample(int(space.start + space.n))


@pytest.mark.parametrize("space", STARTED, ids=repr)
def test_start_survives_json_gym_and_conversion(space):
    from nuvra_core.spaces import convert_to_nuvra_space, from_json

    gym_space = gym_spaces.Discrete(int(space.n), start=int(space.start))
    for copy in (Discrete.from_json(space.to_json()), from_json(json.loads(json.dumps(space.to_json()))),
                 Discrete.from_gym(gym_space), convert_to_nuvra_space(gym_space)):
        assert type(copy) is Discrete and copy == space and copy.start == space.start
    assert ("start" in space.to_json()) == (space.start != 0)
