"""What every space of the package shares: Gymnasium's contract and the JSON round trip."""

import json
import pickle

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces
from gymnasium.spaces import utils

from nuvra_core import spaces

CATALOGUE = {
    "discrete": lambda: spaces.Discrete(5),
    "multi-discrete": lambda: spaces.MultiDiscrete([3, 4, 2]),
    "multi-discrete-nested": lambda: spaces.MultiDiscrete([[2, 3], [4, 5]]),
    "multi-binary": lambda: spaces.MultiBinary(6),
    "multi-binary-grid": lambda: spaces.MultiBinary([2, 3]),
    "box": lambda: spaces.Box(low=-1.0, high=2.0, shape=(3,)),
    "box-bounds": lambda: spaces.Box(low=np.array([0.0, -1.0]), high=np.array([1.0, 5.0]), dtype=np.float64),
    "box-image": lambda: spaces.Box(low=0, high=255, shape=(3, 8, 8), dtype=np.uint8),
    "box-unbounded": lambda: spaces.Box(low=-np.inf, high=np.inf, shape=(2,)),
    "tuple": lambda: spaces.Tuple([spaces.Discrete(2), spaces.Box(low=0.0, high=1.0, shape=(2,))]),
    "dict": lambda: spaces.Dict({"b": spaces.Discrete(3), "a": spaces.MultiDiscrete([2, 2]),
                                 "img": spaces.Box(low=0, high=1, shape=(2, 2))}),
    "dict-nested": lambda: spaces.Dict({"outer": spaces.Dict({"inner": spaces.MultiBinary(3)}),
                                        "t": spaces.Tuple([spaces.Discrete(2)])}),
    "dict-empty": lambda: spaces.Dict(),
    "text": lambda: spaces.Text(max_length=7, min_length=2),
}
FLATTENING = [k for k in CATALOGUE if k not in ("text", "dict-empty")]


@pytest.fixture(params=list(CATALOGUE), ids=list(CATALOGUE))
def space(request):
    return CATALOGUE[request.param]()


@pytest.fixture(params=FLATTENING, ids=FLATTENING)
def flat_space(request):
    return CATALOGUE[request.param]()


def test_is_a_kit_and_gymnasium_space(space):
    assert isinstance(space, spaces.Space) and isinstance(space, gym_spaces.Space)


def test_json_round_trip_through_text(space):
    form = space.to_json()
    assert next(iter(form)) == "type"
    back = spaces.from_json(json.loads(json.dumps(form)))
    assert type(back) is type(space) and back == space


def test_pickles_by_reference(space):
    back = pickle.loads(pickle.dumps(space))
    assert type(back) is type(space) and back == space


def test_seeding_repeats_samples(space):
    seeds = space.seed(7)
    first = space.sample()
    assert space.seed(7) == seeds
    assert space.contains(first)
    assert repr(space.sample()) == repr(first)


def test_equality_checks_kind_and_parameters(space):
    assert space == type(space).from_json(space.to_json())
    assert space != spaces.Discrete(99)


def test_flat_round_trip_and_layout(flat_space):
    flat_space.seed(3)
    sample = flat_space.sample()
    flat = flat_space.flatten_sample(sample)
    assert flat.ndim == 1 and flat.shape[0] == flat_space.flatten().shape[0]
    assert flat_space.flatten().contains(flat.astype(flat_space.flatten().dtype))
    back = flat_space.unflatten_sample(flat)
    assert utils.flatten(flat_space, back).tolist() == utils.flatten(flat_space, sample).tolist()


def test_gymnasium_utilities_accept_kit_spaces(flat_space):
    flat_space.seed(5)
    sample = flat_space.sample()
    assert utils.unflatten(flat_space, utils.flatten(flat_space, sample)) is not None
    assert utils.flatdim(flat_space) >= 0
