import logging

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core import spaces
from nuvra_core.utils import shapetool


def entries(space, **options):
    return [(e["name"], e["type"], e["shape"]) for e in shapetool.convert_space_to_json(space, **options)]


@pytest.mark.parametrize("space,condensed", [
    (spaces.Box(low=0, high=1, shape=(3, 96, 96)), True),
    (spaces.Box(low=0, high=1, shape=(11,)), False),
    (spaces.Box(low=0, high=1, shape=(11, 11)), True),
    (gym_spaces.Box(low=0, high=1, shape=(11, 11)), False),
    (spaces.MultiDiscrete([2] * 150), True),
    (spaces.Discrete(500), False),
])
def test_is_treated_as_condensed(space, condensed):
    assert shapetool.is_treated_as_condensed(space) is condensed
    assert shapetool.is_treated_as_condensed(space, False) is False


def test_indices_for_shape():
    assert shapetool.get_indices_for_shape((2, 2)) == ["[0][0]", "[0][1]", "[1][0]", "[1][1]"]
    assert shapetool.get_indices_for_shape([2, 2], as_string=False) == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert shapetool.get_indices_for_shape(()) == [""]
    assert shapetool.get_indices_for_shape((), False) == [[]]
    assert shapetool.get_indices_for_shape((3, 0)) == []


@pytest.mark.parametrize("space,expected", [
    (spaces.Discrete(5), [("", "Discrete", [5])]),
    (gym_spaces.Discrete(5), [("", "Discrete", [5])]),
    (spaces.Box(low=0, high=1, shape=(3,)), [("[0]", "Box", [1]), ("[1]", "Box", [1]), ("[2]", "Box", [1])]),
    (spaces.Box(low=0, high=1, shape=(3, 96, 96)), [("", "Box", [3, 96, 96])]),
    (spaces.Box(low=0, high=1, shape=()), [("", "Box", [1])]),
    (spaces.Box(low=0, high=1, shape=(0,)), []),
    (spaces.MultiDiscrete([3, 4]), [("[0]", "Discrete", [3]), ("[1]", "Discrete", [4])]),
    (spaces.MultiDiscrete([[2, 3], [4, 5]]),
     [("[0][0]", "Discrete", [2]), ("[0][1]", "Discrete", [3]), ("[1][0]", "Discrete", [4]), ("[1][1]", "Discrete", [5])]),
    (spaces.MultiBinary(2), [("[0]", "MultiBinary", [1]), ("[1]", "MultiBinary", [1])]),
    (spaces.Text(max_length=50), [("", "Text", [50])]),
    (spaces.Sequence(spaces.Discrete(2)), [("", "Sequence", [1])]),
    (gym_spaces.Graph(node_space=gym_spaces.Box(low=0, high=1, shape=(2, 3)), edge_space=None), [("", "Graph", [6])]),
    (spaces.Tuple([spaces.Discrete(2), spaces.Box(low=0, high=1, shape=(2,))]),
     [("[0]", "Discrete", [2]), ("[1][0]", "Box", [1]), ("[1][1]", "Box", [1])]),
])
def test_descriptions(space, expected):
    assert entries(space) == expected


def test_large_box_element_by_element_when_condensing_is_off():
    listed = entries(spaces.Box(low=0, high=1, shape=(3, 96, 96)), is_condensed_enabled=False)
    assert len(listed) == 27648 and listed[0][0] == "[0][0][0]" and listed[-1][0] == "[2][95][95]"
    assert len(entries(gym_spaces.Box(low=0, high=1, shape=(11, 11)))) == 121
    assert len(entries(spaces.Box(low=0, high=1, shape=(11,)))) == 11


def test_dict_members_are_named_by_key_in_order():
    space = spaces.Dict({"position": spaces.Box(low=0, high=1, shape=(3,)), "velocity": spaces.Box(low=0, high=1, shape=(3,))})
    names = [e[0] for e in entries(space)]
    assert names == [f"['position'][{i}]" for i in range(3)] + [f"['velocity'][{i}]" for i in range(3)]


def test_members_are_condensed_as_they_are_on_their_own():
    image = spaces.Box(low=0, high=255, shape=(3, 96, 96), dtype=np.uint8)
    space = spaces.Dict({"camera": image, "rig": spaces.Tuple([image]), "speed": spaces.Box(low=0, high=1, shape=(2,))})
    assert entries(space) == [("['camera']", "Box", [3, 96, 96]), ("['rig'][0]", "Box", [3, 96, 96]),
                              ("['speed'][0]", "Box", [1]), ("['speed'][1]", "Box", [1])]
    assert len(entries(space, is_condensed_enabled=False)) == 2 * 27648 + 2
    assert entries(spaces.Dict({"speed": spaces.Box(low=0, high=1, shape=(2,))}), condensed_threshold=1) == [
        ("['speed']", "Box", [2])]


def test_unknown_spaces_are_skipped_with_a_log_line(caplog):
    class Odd(gym_spaces.Space):
        pass

    odd = Odd()
    with caplog.at_level(logging.INFO):
        assert entries(odd) == []
        assert entries(spaces.Dict({"odd": odd, "d": spaces.Discrete(2)})) == [("['d']", "Discrete", [2])]
    assert any(r.getMessage().startswith("Unknown space: '") and "' of type '" in r.getMessage() for r in caplog.records)
