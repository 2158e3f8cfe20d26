import numpy as np
import pytest

from nuvra_core.spaces import Box, Dict, Discrete, MultiDiscrete, Tuple


@pytest.fixture
def pair():
    return Tuple([Discrete(2), MultiDiscrete([3, 2])])


def test_is_built_from_one_list_in_order(pair):
    assert [type(s) for s in pair.spaces] == [Discrete, MultiDiscrete] and list(pair) == list(pair.spaces)


def test_flat_forms(pair):
    assert pair.flatten().shape == (7,) and pair.flat_action_size() == 3
    flat = pair.flatten_sample((1, np.array([2, 0])))
    assert flat.tolist() == [0, 1, 0, 0, 1, 1, 0]
    back = pair.unflatten_sample(flat)
    assert back[0] == 1 and back[1].tolist() == [2, 0]


def test_masks(pair):
    mask_space = pair.get_action_mask_space()
    assert isinstance(mask_space, Tuple) and isinstance(mask_space.spaces[0], Box)
    no_mask = pair.get_no_action_mask()
    assert no_mask[0].tolist() == [1, 1] and [m.tolist() for m in no_mask[1]] == [[1, 1, 1], [1, 1]]
    fitted = pair.fit_mask([[0, 1], [1, 0, 1, 1, 0]])
    assert fitted[0].tolist() == [0, 1] and [m.tolist() for m in fitted[1]] == [[1, 0, 1], [1, 0]]
    with pytest.raises(ValueError, match="tuple-structured"):
        pair.fit_mask(np.ones(7))


def test_sensors(pair, make_sensors):
    converted = pair.convert_to_nuvra_space(make_sensors("x", "y"))
    assert isinstance(converted, Dict) and converted["y"] is pair.spaces[1]
    with pytest.raises(Exception, match="sensor count"):
        pair.convert_to_nuvra_space(make_sensors("x"))
    assert pair.get_sample_as_nuvra_sensors((1, 5), make_sensors("x", "y")) == {"x": 1, "y": 5}
    names = [s.name for s in pair.generate_sensors()]
    assert names[0].startswith("tuple-0-discrete-") and names[1].startswith("tuple-1-multi-discrete-")


def test_discreteness():
    assert Tuple([Discrete(2), Tuple([MultiDiscrete([2])])]).has_only_discrete_subspaces()
    assert not Tuple([Discrete(2), Tuple([Box(low=0, high=1, shape=(1,))])]).has_only_discrete_subspaces()
