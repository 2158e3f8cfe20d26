import itertools
import json

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Box, Dict, Discrete, MultiDiscrete, Tuple


@pytest.fixture
def pair():
    return MultiDiscrete([3, 4])


def test_flat_forms(pair):
    flat = pair.flatten()
    assert isinstance(flat, Box) and flat.shape == (7,) and flat.dtype == np.int8
    vector = pair.flatten_sample([2, 0])
    assert vector.dtype == np.float64 and vector.tolist() == [0, 0, 1, 1, 0, 0, 0]
    assert pair.unflatten_sample(vector).tolist() == [2, 0]
    assert pair.flat_action_size() == 2


BAD_INPUT = {
    # NumPy's own conversion errors, naming the argument (once an internal error of the binding)
    "mask-overflows-int8": (lambda s: s.fit_mask([300] + [1] * 6), OverflowError, r"^Argument 'mask': .*300"),
    "mask-of-text": (lambda s: s.fit_mask(["x"] * 7), ValueError, r"^Argument 'mask': .*'x'"),
    "sample-of-text": (lambda s: s.flatten_sample(["x", "y"]), ValueError, r"^Argument 'sample': .*'x'"),
    "flat-of-text": (lambda s: s.unflatten_sample(["a"] * 7), ValueError, r"^Argument 'sample': .*'a'"),
    # values outside a component's choices are refused, never wrapped to the segment's end
    "value-past-count": (lambda s: s.flatten_sample([3, 0]), ValueError,
                         r"^Argument 'sample': value 3 of component 0 is outside its choices \[0, 3\)$"),
    "negative-value": (lambda s: s.flatten_sample([2, -1]), ValueError, r"value -1 of component 1 .*\[0, 4\)"),
    "coerce-past-count": (lambda s: s.coerce_sample([1, 4]), ValueError, r"value 4 of component 1"),
    "coerce-batch": (lambda s: s.coerce_sample(np.array([[0, 0], [3, 0]])), ValueError, r"value 3 of component 0"),
}


@pytest.mark.parametrize("call,error,message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_raises_what_numpy_would(pair, call, error, message):
    with pytest.raises(error, match=message):
        call(pair)


def test_start_offsets_flat_positions():
    space = MultiDiscrete([3, 4], start=[1, -2])
    flat = space.flatten_sample([3, -2])
    assert flat.tolist() == [0, 0, 1, 1, 0, 0, 0]
    assert space.unflatten_sample(flat).tolist() == [3, -2]
    with pytest.raises(ValueError, match=r"value 0 of component 0 is outside its choices \[1, 4\)"):
        space.flatten_sample([0, 0])


@pytest.mark.parametrize("nvec,start,sample,dtype", [
    ([3, 4], None, [2, 3], np.int8),
    ([300, 2], None, [200, 1], np.int16),  # int8 would wrap 200 to -56
    ([2, 2], [-40000, 0], [-39999, 1], np.int32),
    ([2**40, 2], None, [2**40 - 1, 0], np.int64),
])
def test_coerce_sample_keeps_every_value(nvec, start, sample, dtype):
    space = MultiDiscrete(nvec) if start is None else MultiDiscrete(nvec, start=start)
    coerced = space.coerce_sample(sample)
    assert coerced.dtype == dtype and coerced.tolist() == sample
    batch = space.coerce_sample(np.array([sample, sample]))
    assert batch.shape == (2, 2) and batch.tolist() == [sample, sample]


@pytest.mark.parametrize("flat,expected", [
    ([0, 1, 1, 0, 0, 0, 0], [1, 0]),  # ties take the lower position, zeros give 0
    (np.array([0, 0, 1, 0, 0, 0, 1, 1, 1]), [2, 3]),  # the tail past the segments is ignored
])
def test_unflatten_sample(pair, flat, expected):
    assert pair.unflatten_sample(flat).tolist() == expected


def test_unflatten_sample_too_short_or_unsliceable(pair):
    with pytest.raises(ValueError):
        pair.unflatten_sample([0, 0, 1])
    with pytest.raises(TypeError):
        pair.unflatten_sample(5)


def test_masks(pair):
    mask_space = pair.get_action_mask_space()
    assert isinstance(mask_space, Tuple) and [s.shape for s in mask_space.spaces] == [(3,), (4,)]
    masks = pair.get_no_action_mask()
    assert isinstance(masks, tuple) and [m.tolist() for m in masks] == [[1, 1, 1], [1, 1, 1, 1]]
    assert all(m.dtype == np.int8 for m in masks)


@pytest.mark.parametrize("mask,expected", [
    ([1, 0, 1, 0, 1, 1, 0], [[1, 0, 1], [0, 1, 1, 0]]),
    ([[1, 0, 1], [0, 1, 1, 0]], [[1, 0, 1], [0, 1, 1, 0]]),
    ([[1, 0]], [[1, 0]]),  # a structured mask keeps its own number of parts
    ([1] * 9, [[1, 1, 1], [1, 1, 1, 1]]),  # a longer flat mask loses its tail
    ([1] * 5, [[1, 1, 1], [1, 1]]),
    ([1] * 2, [[1, 1], []]),  # a short one leaves an empty last segment
    (np.array([[1, 0, 1, 0], [1, 1, 0, 0]]), [[1, 0, 1], [0, 1, 1, 0]]),  # arrays take the flat path
])
def test_fit_mask(pair, mask, expected):
    fitted = pair.fit_mask(mask)
    assert isinstance(fitted, tuple) and [m.tolist() for m in fitted] == expected
    assert all(m.dtype == np.int8 for m in fitted)


@pytest.mark.parametrize("nvec", [[3, 4], (3, 4), np.array([3, 4], np.int32), 5], ids=repr)
def test_masks_of_an_nvec_reassigned_to_another_array_like(nvec):
    # nvec is read as NumPy reads it, whatever the caller put there.
    space = MultiDiscrete([2])
    space.nvec = nvec
    assert space.get_action_mask_space() == MultiDiscrete(np.asarray(nvec)).get_action_mask_space()
    reference = MultiDiscrete(np.asarray(nvec)).get_no_action_mask()
    got = space.get_no_action_mask()
    assert type(got) is type(reference) and str(got) == str(reference)


def test_single_and_scalar_counts():
    one = MultiDiscrete([5])
    assert isinstance(one.get_action_mask_space(), Tuple) and len(one.get_no_action_mask()) == 1
    assert one.flat_action_size() == 1 and len(one.generate_sensors()) == 1
    scalar = MultiDiscrete(5)
    assert isinstance(scalar.get_action_mask_space(), Box) and scalar.get_action_mask_space().shape == (5,)
    assert scalar.get_no_action_mask().tolist() == [1] * 5
    assert scalar.flat_action_size() == 1 and len(scalar.generate_sensors()) == 1
    assert len(scalar.fit_mask([1] * 5)) == 1
    assert scalar.to_json() == {"type": "MultiDiscrete", "nvec": 5}


def test_nested_counts():
    nested = MultiDiscrete([[2, 3], [4, 5]])
    assert nested.flatten().shape == (14,) and nested.flat_action_size() == 4
    mask_space = nested.get_action_mask_space()
    assert isinstance(mask_space, Tuple) and all(isinstance(s, Tuple) and len(s.spaces) == 2 for s in mask_space.spaces)
    assert len(nested.generate_sensors()) == 2
    assert [len(m) for m in nested.fit_mask([1] * 14)] == [2, 3, 4, 5]
    sample = np.array([[1, 2], [3, 4]])
    assert nested.unflatten_sample(nested.flatten_sample(sample)).tolist() == sample.tolist()
    assert nested.to_json()["nvec"] == [[2, 3], [4, 5]]


def test_indexing_refusals(pair):
    assert pair[1.7].n == 4  # a float index truncates
    with pytest.raises(TypeError, match="^argument 'index' must be int, not str$"):
        pair["1"]
    with pytest.raises(IndexError):
        pair[2]


@pytest.mark.parametrize("nvec,start,index", [
    ([3, 4], [1, 0], 1),
    ([3, 4], [1, 0], -2),
    ([3, 4], [1, 0], np.int64(0)),
    ([3, 4], [1, 0], slice(0, 1)),
    ([[2, 3], [4, 5]], [[0, 1], [2, 0]], 0),
    ([[2, 3], [4, 5]], [[0, 1], [2, 0]], (1, 0)),
    ([[2, 3], [4, 5]], [[0, 1], [2, 0]], (slice(None), 1)),
], ids=["int", "negative", "numpy-int", "slice", "row", "tuple", "column"])
def test_indexing_matches_gymnasium(nvec, start, index):
    kit = MultiDiscrete(nvec, start=start, dtype=np.int32, seed=4)
    gym = gym_spaces.MultiDiscrete(nvec, start=start, dtype=np.int32, seed=4)
    part, gym_part = kit[index], gym[index]
    assert type(part) is {"Discrete": Discrete, "MultiDiscrete": MultiDiscrete}[type(gym_part).__name__]
    assert repr(part) == repr(gym_part) and part.dtype == gym_part.dtype
    # the part takes a copy of the parent's generator, so its samples repeat Gymnasium's
    assert repr([part.sample() for _ in range(4)]) == repr([gym_part.sample() for _ in range(4)])


def test_sensors(pair, make_sensors):
    converted = pair.convert_to_nuvra_space(make_sensors("x", "y"))
    assert isinstance(converted, Dict) and list(converted.keys()) == ["x", "y"]
    assert [s.n for s in converted.values()] == [3, 4]
    assert list(pair.convert_to_nuvra_space(make_sensors("x", "x")).keys()) == ["x"]
    with pytest.raises(Exception, match=r"^The sensor count \(3\) must be the same as the sensor_space_spec tuple \(\[3 4\]\)!$"):
        pair.convert_to_nuvra_space(make_sensors("a", "b", "c"))
    split = pair.get_sample_as_nuvra_sensors(np.array([2, 1]), make_sensors("x", "y"))
    assert split == {"x": 2, "y": 1} and all(type(v) is int for v in split.values())
    names = [s.name for s in pair.generate_sensors() + pair.generate_sensors()]
    assert len(set(names)) == 4 and all(n.startswith("multi-discrete-") for n in names)


def test_coerce_and_reshape(pair):
    with pytest.raises(ValueError, match=r"^Sample must be a numpy array or a list\.$"):
        pair.coerce_sample((1, 2))
    assert pair.reshape([[1, 2]]).tolist() == [1, 2]
    with pytest.raises(ValueError):
        pair.reshape([1, 2, 3])


def test_boundaries_follow_the_flat_box(pair):
    low, high = pair.get_boundaries()
    assert low.dtype == np.int8 and low.tolist() == [0] * 7 and high.tolist() == [1] * 7


def test_json_and_gym(pair):
    assert pair.to_json() == {"type": "MultiDiscrete", "nvec": [3, 4]}
    assert MultiDiscrete.from_json({"type": "Discrete", "nvec": [2, 2]}) == MultiDiscrete([2, 2])
    with pytest.raises(KeyError):
        MultiDiscrete.from_json({"n": 2})
    converted = MultiDiscrete.from_gym(gym_spaces.MultiDiscrete([2, 3], dtype=np.int32))
    assert converted.dtype == np.int64 and converted.nvec.tolist() == [2, 3]


STARTED = [MultiDiscrete([3, 2], start=[1, -2]), MultiDiscrete([[2, 3], [1, 2]], start=[[0, 4], [-9, 1]]),
           MultiDiscrete([2, 2]), MultiDiscrete([4], start=[2**40])]


@pytest.mark.parametrize("space", STARTED, ids=repr)
def test_start_counts_as_gymnasium_counts_it(space):
    gym_space = gym_spaces.MultiDiscrete(space.nvec, start=space.start)
    for offset in itertools.product(*(range(int(n)) for n in space.nvec.flatten())):
        value = (np.array(offset).reshape(space.nvec.shape) + space.start).astype(np.int64)
        flat = space.flatten_sample(value)
        assert flat.tolist() == gym_spaces.utils.flatten(gym_space, value).tolist()
        assert space.unflatten_sample(flat).tolist() == gym_spaces.utils.unflatten(gym_space, flat).tolist()
        assert space.unflatten_sample(flat).tolist() == value.tolist()


@pytest.mark.parametrize("space", STARTED, ids=repr)
def test_start_survives_json_gym_and_conversion(space):
    from nuvra_core.spaces import convert_to_nuvra_space, from_json

    gym_space = gym_spaces.MultiDiscrete(space.nvec, start=space.start)
    for copy in (MultiDiscrete.from_json(space.to_json()), from_json(json.loads(json.dumps(space.to_json()))),
                 MultiDiscrete.from_gym(gym_space), convert_to_nuvra_space(gym_space)):
        assert type(copy) is MultiDiscrete and copy == space and copy.start.tolist() == space.start.tolist()
    assert ("start" in space.to_json()) == bool(space.start.any())
