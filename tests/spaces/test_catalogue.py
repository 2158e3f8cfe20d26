"""What every space of the package shares: Gymnasium's contract and the JSON round trip."""

import json
import pickle

import numpy as np
import gymnasium
import pytest
from gymnasium import spaces as gym_spaces
from gymnasium.spaces import utils
from gymnasium.vector.utils import batch_differing_spaces, batch_space

from nuvra_core import spaces

# Each entry builds its space from a spaces module: the kit's, or Gymnasium's for the same space.
CATALOGUE = {
    "discrete": lambda s: s.Discrete(5),
    "discrete-start": lambda s: s.Discrete(4, start=-2),
    "multi-discrete": lambda s: s.MultiDiscrete([3, 4, 2]),
    "multi-discrete-start": lambda s: s.MultiDiscrete([3, 2], start=[5, -1]),
    "multi-discrete-nested": lambda s: s.MultiDiscrete([[2, 3], [4, 5]]),
    "multi-binary": lambda s: s.MultiBinary(6),
    "multi-binary-grid": lambda s: s.MultiBinary([2, 3]),
    "box": lambda s: s.Box(low=-1.0, high=2.0, shape=(3,)),
    "box-bounds": lambda s: s.Box(low=np.array([0.0, -1.0]), high=np.array([1.0, 5.0]), dtype=np.float64),
    "box-image": lambda s: s.Box(low=0, high=255, shape=(3, 8, 8), dtype=np.uint8),
    "box-unbounded": lambda s: s.Box(low=-np.inf, high=np.inf, shape=(2,)),
    "tuple": lambda s: s.Tuple([s.Discrete(2), s.Box(low=0.0, high=1.0, shape=(2,))]),
    # unsorted keys, the kit's default, so Gymnasium keeps the same order
    "dict": lambda s: s.Dict({"b": s.Discrete(3), "a": s.MultiDiscrete([2, 2]),
                              "img": s.Box(low=0, high=1, shape=(2, 2))}, sort_keys=False),
    "dict-nested": lambda s: s.Dict({"outer": s.Dict({"inner": s.MultiBinary(3)}), "t": s.Tuple([s.Discrete(2)])},
                                    sort_keys=False),
    "dict-empty": lambda s: s.Dict(),
    "text": lambda s: s.Text(max_length=7, min_length=2),
}
FLATTENING = [k for k in CATALOGUE if k not in ("text", "dict-empty")]


@pytest.fixture(params=list(CATALOGUE), ids=list(CATALOGUE))
def space(request):
    return CATALOGUE[request.param](spaces)


@pytest.fixture(params=FLATTENING, ids=FLATTENING)
def flat_space(request):
    return CATALOGUE[request.param](spaces)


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


@pytest.mark.parametrize("name", FLATTENING)
def test_gymnasium_utilities_treat_kit_spaces_as_their_own(name):
    kit, gym = CATALOGUE[name](spaces), CATALOGUE[name](gym_spaces)
    kit.seed(5)
    sample = kit.sample()
    assert utils.flatdim(kit) == utils.flatdim(gym)
    assert utils.flatten_space(kit) == utils.flatten_space(gym)
    flat = utils.flatten(kit, sample)
    assert flat.tolist() == utils.flatten(gym, sample).tolist()
    assert repr(utils.unflatten(kit, flat)) == repr(utils.unflatten(gym, flat))


@pytest.mark.parametrize("name", list(CATALOGUE))
def test_vector_utilities_batch_kit_spaces_as_their_own(name):
    kit, gym = CATALOGUE[name](spaces), CATALOGUE[name](gym_spaces)
    assert repr(batch_space(kit, 3)) == repr(batch_space(gym, 3))
    assert repr(batch_differing_spaces([kit, kit])) == repr(batch_differing_spaces([gym, gym]))


class _CountingEnv(gymnasium.Env):
    """An environment whose observation space differs per copy, as `observation_mode="different"` expects."""

    def __init__(self, n):
        self.observation_space = spaces.Dict([("pick", spaces.Discrete(n)), ("pos", spaces.Box(0.0, 1.0, (2,)))])
        self.action_space = spaces.MultiDiscrete([2, 3])

    def reset(self, seed=None, options=None):
        super().reset(seed=seed)
        return self.observation_space.sample(), {}

    def step(self, action):
        return self.observation_space.sample(), 0.0, False, False, {}


def test_vector_env_with_differing_kit_spaces():
    env = gymnasium.vector.SyncVectorEnv([lambda: _CountingEnv(3), lambda: _CountingEnv(5)],
                                         observation_mode="different")
    assert env.observation_space["pick"] == gym_spaces.MultiDiscrete([3, 5])
    observations, _ = env.reset(seed=2)
    assert env.observation_space.contains(observations)
    observations, *_ = env.step(env.action_space.sample())
    assert env.observation_space.contains(observations)
    env.close()
