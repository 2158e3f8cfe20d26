import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Discrete, Sequence, Space


def test_behaves_as_gymnasiums_sequence():
    kit, gym = Sequence(Discrete(3), seed=4), gym_spaces.Sequence(gym_spaces.Discrete(3), seed=4)
    for _ in range(5):
        a, b = kit.sample(), gym.sample()
        assert np.array_equal(a, b)
        assert kit.contains(a) and gym.contains(a)
    assert isinstance(kit, gym_spaces.Sequence) and not isinstance(kit, Space)
    assert not hasattr(kit, "flatten_sample") and not hasattr(kit, "to_json")


def test_constructor_errors_pass_through():
    with pytest.raises(TypeError, match="feature space"):
        Sequence(3)


def test_from_gym_copies_the_element_space_and_stacking():
    given = gym_spaces.Sequence(gym_spaces.Discrete(4), stack=True)
    made = Sequence.from_gym(given)
    assert type(made) is Sequence and made.feature_space == given.feature_space and made.stack is True
    with pytest.raises(TypeError, match="from_gym"):
        Sequence.from_gym()
    with pytest.raises(TypeError, match="from_gym"):
        Sequence.from_gym(given, given)
