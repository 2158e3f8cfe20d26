import pytest
from gymnasium import spaces as gym_spaces

from nuvra_core.spaces import Dict, Discrete, MultiBinary, Space
from nuvra_core.spaces.space import Space as SpaceFromModule

OPERATIONS = [
    ("flatten", ()),
    ("flatten_sample", (1,)),
    ("unflatten_sample", (1,)),
    ("flat_action_size", ()),
    ("get_action_mask_space", ()),
    ("get_no_action_mask", ()),
    ("convert_to_nuvra_space", ([],)),
    ("get_sample_as_nuvra_sensors", (1, [])),
    ("generate_sensors", ()),
    ("unbatch_sample", (1,)),
    ("expand_dims_of_batch", (1,)),
    ("coerce_sample", (1,)),
    ("fit_mask", (1,)),
    ("get_boundaries", ()),
    ("to_json", ()),
]


class Bare(Space):
    """A kind that supplies none of the interface."""


@pytest.fixture
def bare():
    return Bare(None, None)


def test_space_is_a_gymnasium_space_and_the_package_member():
    assert issubclass(Space, gym_spaces.Space)
    assert Space is SpaceFromModule
    assert Space.__mro__.index(Space) < Space.__mro__.index(gym_spaces.Space)


@pytest.mark.parametrize("name,args", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_left_out_operations_raise_without_message(bare, name, args):
    with pytest.raises(NotImplementedError) as info:
        getattr(bare, name)(*args)
    assert info.value.args == ()


def test_operations_are_marked_abstract_but_not_enforced(bare):
    assert Space.flatten.__isabstractmethod__ is True
    assert not getattr(Space, "__abstractmethods__", None)


def test_reshape_returns_its_argument_itself(bare):
    value = [1, 2]
    assert bare.reshape(value) is value


def test_wrong_argument_count_is_a_type_error_before_the_body(bare):
    with pytest.raises(TypeError):
        bare.flatten(1)


def test_from_json_of_the_interface_only_raises():
    with pytest.raises(NotImplementedError):
        Space.from_json({"type": "Discrete", "n": 3})
    assert Discrete.from_json({"n": 3}) == Discrete(3)


def test_validate_constructs_from_a_string_and_refuses_other_values():
    class Recorder(Discrete):
        made = []

        def __init__(self, *args):
            Recorder.made.append(args)

    Recorder.validate("3")
    assert Recorder.made == [("3",)]
    for value in (3, None):
        with pytest.raises(TypeError, match="'v'"):
            Recorder.validate(value)
    assert Recorder.made == [("3",)]


def test_kinds_leave_their_documented_operations_to_the_interface():
    with pytest.raises(NotImplementedError):
        MultiBinary(3).fit_mask([1, 1, 1])
    with pytest.raises(NotImplementedError):
        Dict({"a": Discrete(2)}).get_boundaries()
