from collections import OrderedDict

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Text, Tuple


@pytest.fixture
def ba():
    return Dict({"b": Discrete(2), "a": Discrete(3)})


def test_keeps_the_callers_order(ba):
    assert list(ba.keys()) == ["b", "a"]
    flat = ba.flatten()
    assert flat.shape == (5,) and flat.dtype == np.float32 and (flat.low == 0).all() and (flat.high == 1).all()
    assert ba.to_json()["order"] == ["b", "a"]
    assert list(ba.sample()) == ["b", "a"] and list(ba.get_no_action_mask()) == ["b", "a"]
    assert list(ba.reshape({"a": 1, "b": [0]})) == ["b", "a"]


@pytest.mark.parametrize("make,keys", [
    (lambda: Dict(OrderedDict([("z", Discrete(2)), ("a", Discrete(2))])), ["z", "a"]),
    (lambda: Dict(a=Discrete(2)), ["a"]),
    (lambda: Dict([("x", Discrete(2)), ("y", Discrete(4))]), ["x", "y"]),
    (lambda: Dict(), []),
])
def test_construction(make, keys):
    assert list(make().keys()) == keys


def test_construction_errors():
    with pytest.raises(TypeError):
        Dict({"a": 3})
    with pytest.raises(TypeError, match="__init__"):
        Dict({}, None, 3)


def test_flat_samples(ba):
    sample = {"a": 1, "b": 0, "extra": 9}
    flat = ba.flatten_sample(sample)
    assert flat.tolist() == [1, 0, 0, 1, 0]
    assert ba.unflatten_sample(flat) == {"b": 0, "a": 1}
    assert ba.unflatten_sample(np.concatenate([flat, [7, 7]])) == {"b": 0, "a": 1}
    with pytest.raises(KeyError):
        ba.flatten_sample({"a": 1})
    assert ba.flat_action_size() == 2 and type(ba.flat_action_size()) is int


def test_mixed_flat_sample_takes_the_common_type():
    space = Dict({"d": Discrete(2), "m": MultiDiscrete([2]), "b": MultiBinary(2), "x": Box(low=-1, high=1, shape=(2,))})
    space.seed(1)
    sample = space.sample()
    flat = space.flatten_sample(sample)
    assert flat.dtype == np.float64 and flat.shape == (8,)
    back = space.unflatten_sample(flat)
    assert back["d"] == sample["d"] and back["m"].tolist() == sample["m"].tolist()
    assert back["b"].tolist() == sample["b"].tolist() and np.allclose(back["x"], sample["x"])


def test_empty():
    empty = Dict()
    assert empty.flatten().shape == (0,) and empty.flatten().dtype == np.float32
    assert empty.flat_action_size() == 0 and empty.sample() == {} and empty.get_no_action_mask() == {}
    assert empty.generate_sensors() == [] and empty.has_only_discrete_subspaces()
    assert empty.to_json() == {"type": "Dict", "spaces": {}, "order": []}
    flat = empty.flatten_sample({})
    assert flat.shape == (0,) and flat.dtype == np.float32
    assert empty.unflatten_sample(flat) == {}


def test_masks(ba):
    mask_space = ba.get_action_mask_space()
    assert isinstance(mask_space, Dict) and [s.shape for s in mask_space.values()] == [(2,), (3,)]
    fitted = ba.fit_mask({"a": [1, 0, 1], "b": [0, 1], "extra": [1]})
    assert list(fitted) == ["b", "a"] and fitted["a"].tolist() == [1, 0, 1]
    with pytest.raises(ValueError, match="^Dict.fit_mask requires a dict-structured mask, got ndarray$"):
        ba.fit_mask(np.ones(5))
    with pytest.raises(NotImplementedError, match="MultiBinary"):
        Dict({"m": MultiBinary(2)}).get_action_mask_space()


def test_sample_honours_its_mask(ba):
    mask = {"b": np.array([0, 1], np.int8), "a": np.array([0, 0, 1], np.int8)}
    for _ in range(20):
        assert ba.sample(mask=mask) == {"b": 1, "a": 2}
    assert ba.sample(mask={"b": None, "a": np.array([1, 0, 0], np.int8)})["a"] == 0
    with pytest.raises(KeyError):
        ba.sample(mask={"b": mask["b"]})
    with pytest.raises(ValueError, match="dict-structured"):
        ba.sample(mask=np.ones(5, np.int8))



def test_sample_with_probabilities_as_gymnasium_does(ba):
    probability = {"b": np.array([0.0, 1.0]), "a": np.array([0.0, 0.0, 1.0])}
    assert all(ba.sample(probability=probability) == {"b": 1, "a": 2} for _ in range(20))
    assert ba.sample(None, {"b": None, "a": probability["a"]})["a"] == 2
    with pytest.raises(ValueError, match="Only one of `mask` or `probability`"):
        ba.sample(mask={"b": None, "a": None}, probability=probability)
    with pytest.raises(ValueError, match="dict-structured probability"):
        ba.sample(probability=np.ones(5))
    # a Gymnasium Tuple hands each member its part of the probabilities
    outer = gym_spaces.Tuple([ba, gym_spaces.Discrete(2)])
    assert outer.sample(probability=(probability, np.array([1.0, 0.0]))) == ({"b": 1, "a": 2}, 0)


@pytest.mark.parametrize("sort_keys,keys", [(False, ["b", "a"]), (True, ["a", "b"])])
def test_sort_keys_as_gymnasium(sort_keys, keys):
    space = Dict({"b": Discrete(2), "a": Discrete(3)}, sort_keys=sort_keys)
    assert list(space.keys()) == keys and space.sort_keys is sort_keys
    assert list(space.keys()) == list(gym_spaces.Dict({"b": Discrete(2), "a": Discrete(3)}, sort_keys=sort_keys).keys())
    assert space.to_json()["order"] == keys


def test_sample_with_the_no_action_mask_of_every_kind():
    space = Dict({"d": Discrete(3), "m": MultiDiscrete([2, 3]), "x": Box(low=0.0, high=1.0, shape=(2,))})
    sample = space.sample(mask=space.get_no_action_mask())
    assert space.contains(sample)


def test_sensors(ba, make_sensors):
    converted = ba.convert_to_nuvra_space(make_sensors("a", "b"))
    assert list(converted.keys()) == ["a", "b"] and converted["a"] is ba["a"]
    with pytest.raises(Exception, match=r"^The sensor count \(3\) must be the same as the sensor_space_spec dict \(Dict\('b': Discrete\(2\), 'a': Discrete\(3\)\)\)!$"):
        ba.convert_to_nuvra_space(make_sensors("a", "b", "c"))
    with pytest.raises(KeyError):
        ba.convert_to_nuvra_space(make_sensors("a", "z"))
    assert ba.get_sample_as_nuvra_sensors({"a": 1, "b": 0, "c": 5}, make_sensors("a")) == {"a": 1}
    with pytest.raises(KeyError):
        ba.get_sample_as_nuvra_sensors({"b": 0}, make_sensors("a"))
    for sample, sensors in [(OrderedDict(a=1), make_sensors("a")), ({"a": 1}, tuple(make_sensors("a")))]:
        with pytest.raises(TypeError):
            ba.get_sample_as_nuvra_sensors(sample, sensors)


def test_generated_sensor_names_carry_the_keys():
    space = Dict({"pos": Discrete(2), "outer": Dict({"inner": Discrete(2)})})
    names = [s.name for s in space.generate_sensors()]
    assert len(names) == 2
    assert names[0].startswith("dict-pos-discrete-") and names[1].startswith("dict-outer-dict-inner-discrete-")


@pytest.mark.parametrize("space,expected", [
    (Dict({"t": Tuple([Discrete(2), Box(low=0, high=1, shape=(1,))])}), False),
    (Dict({"d": Discrete(2), "m": MultiDiscrete([2]), "b": MultiBinary(2), "t": Text(max_length=4)}), True),
    (Dict({"x": Box(low=0, high=1, shape=(1,))}), False),
    (Dict({"inner": Dict({"x": Box(low=0, high=1, shape=(1,))})}), False),
])
def test_has_only_discrete_subspaces(space, expected):
    assert space.has_only_discrete_subspaces() is expected


def test_per_key_dispatch(ba):
    assert ba.apply_fn_to_sample({"a": 2.7, "b": 1}, "coerce_sample") == {"b": 1, "a": 2}
    assert ba.coerce_sample({"a": 2.7, "b": 1}) == {"b": 1, "a": 2}
    assert ba.unbatch_sample({"a": np.array([2]), "b": np.array([1])}) == {"b": 1, "a": 2}
    with pytest.raises(TypeError):
        ba.apply_fn_to_sample({"a": 1, "b": 1}, 3)
    with pytest.raises(AttributeError):
        ba.apply_fn_to_sample({"a": 1, "b": 1}, "missing")


def test_json():
    nested = Dict({"b": Discrete(2), "a": Dict({"x": MultiDiscrete([2, 3])})})
    form = nested.to_json()
    assert list(form) == ["type", "spaces", "order"] and form["spaces"]["a"]["type"] == "Dict"
    back = Dict.from_json(form)
    assert back == nested and list(back.keys()) == ["b", "a"] and isinstance(back["a"], Dict)
    reordered = Dict.from_json({"spaces": {"b": {"type": "Discrete", "n": 2}, "a": {"type": "Discrete", "n": 3}},
                                "order": ["a", "b"]})
    assert list(reordered.keys()) == ["b", "a"]
    with pytest.raises(KeyError):
        Dict.from_json({"type": "Dict"})
    with pytest.raises(AttributeError):
        Dict.from_json({"spaces": None})
    with pytest.raises(TypeError, match="'json_data'"):
        Dict.from_json(OrderedDict(spaces={}))


def test_from_gym_converts_nested_spaces():
    gym = gym_spaces.Dict({"y": gym_spaces.Discrete(2), "x": gym_spaces.Dict({"z": gym_spaces.MultiBinary(2)})})
    space = Dict.from_gym(gym)
    assert isinstance(space["x"], Dict) and isinstance(space["x"]["z"], MultiBinary) and isinstance(space["y"], Discrete)
    assert list(space.keys()) == list(gym.keys())


def test_get_boundaries_is_left_to_the_interface(ba):
    with pytest.raises(NotImplementedError):
        ba.get_boundaries()
