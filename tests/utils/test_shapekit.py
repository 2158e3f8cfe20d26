import asyncio
import warnings
from collections import OrderedDict

import numpy as np
import pytest

from nuvra_core import spaces

INF = np.inf


def is_unbounded_box(space, shape):
    return (isinstance(space, spaces.Box) and space.shape == shape and np.all(space.low == -INF)
            and np.all(space.high == INF))


# Value-to-space inference

@pytest.mark.parametrize("value,shape", [
    (1.5, (1,)), (True, (1,)), (np.float32(2.0), (1,)), (np.str_("x"), (1,)), (np.array(3.0), (1,)),
    (np.zeros((3, 4)), (3, 4)),  # every dimension is kept
    ([1, 2, 3], (3,)), ([1, "word"], (2,)),
    ([np.zeros(5), np.zeros(7)], (2, 5)),  # a list of arrays is its length, then the first array's shape
    ([np.array(1.0), np.array(2.0)], (2,)),
])
def test_inferred_boxes(shapekit, value, shape):
    assert is_unbounded_box(shapekit._convert_value_to_gym_space(value), shape)


def test_inferred_space_fits_the_converted_sensor_value(shapekit):
    value = shapekit._convert_sensor_to_numpy_array([1, 2, 3])
    space = shapekit._convert_value_to_gym_space(value)
    assert space.shape == value.shape == (1, 3) and space.contains(value)


def test_inferred_dicts_and_texts(shapekit):
    space = shapekit._convert_value_to_gym_space(OrderedDict(a=1.5, b=[1, 2, 3], c={"d": "abc"}))
    assert isinstance(space, spaces.Dict) and list(space.keys()) == ["a", "b", "c"]
    assert is_unbounded_box(space["a"], (1,)) and is_unbounded_box(space["b"], (3,))
    assert isinstance(space["c"]["d"], spaces.Text) and space["c"]["d"].max_length == 100000
    assert len(shapekit._convert_value_to_gym_space({})) == 0


@pytest.mark.parametrize("value,error,message", [
    ([], ValueError, "^Cannot convert empty list to gym space!$"),
    (["a", "b"], NotImplementedError, r"^Unable to convert value \(\['a', 'b'\]\) to gym space!, got type <class 'list'>$"),
    ((1, 2), NotImplementedError, r"got type <class 'tuple'>$"),
    (None, NotImplementedError, r"got type <class 'NoneType'>$"),
])
def test_inference_errors(shapekit, value, error, message):
    with pytest.raises(error, match=message):
        shapekit._convert_value_to_gym_space(value)


def test_sensor_value_conversion(shapekit):
    assert shapekit._convert_sensor_to_numpy_array(3).tolist() == [3.0]
    assert shapekit._convert_sensor_to_numpy_array([1, 2, 3]).shape == (1, 3)
    array = np.arange(2)
    assert shapekit._convert_sensor_to_numpy_array(array) is array
    zero_d = shapekit._convert_sensor_to_numpy_array(np.array(7))
    assert zero_d.shape == (1,) and zero_d.dtype == np.int64 and zero_d[0] == 7
    assert shapekit._convert_sensor_to_numpy_array("on") == "on"
    nested = shapekit._convert_sensor_to_numpy_array(OrderedDict(a=1))
    assert type(nested) is dict and nested["a"].dtype == np.float32


def test_module_names_and_warning_filters(shapekit):
    assert shapekit.primitive_types == (int, float)
    assert shapekit.np is np and shapekit.nuvra_spaces is spaces
    assert any(f[0] == "ignore" and f[2] is DeprecationWarning and f[1] is None for f in warnings.filters)


# Enriched observation space

class Perceptor:
    def __init__(self, name, output):
        self.name, self.output, self.seen = name, output, []

    def get_name(self):
        return self.name

    async def perceive(self, obs_spec, obs):
        self.seen.append(obs)
        return self.output


class BareImpl:
    async def compute(self, obs_spec, obs):
        return {"bare": 1.0}


class ActionAgent:
    def __init__(self, name, space):
        self.name, self.space = name, space

    def get_agent_name(self):
        return self.name

    def get_action_space(self):
        return self.space


class ExecutingAgent:
    def get_agent_name(self):
        return "runner"

    async def _execute(self, observation):
        return np.zeros(4, np.float32)


def enriched(shapekit, *args):
    return asyncio.run(shapekit.get_nuvra_space_info(*args))


@pytest.fixture
def sim():
    return spaces.Dict({"x": spaces.Discrete(3), "y": spaces.Discrete(2)})


def test_enriched_space_order_and_kinds(shapekit, sim, make_sensors):
    plain = make_sensors("x", "y")
    number, words = make_sensors("speed", mapping=lambda o: 2.0) + make_sensors("label", mapping=lambda o: "w")
    perceptor = Perceptor("p", {"extra": 1.0})
    action = spaces.Discrete(4)
    space = enriched(shapekit, sim, plain + [number, words], [perceptor, BareImpl()],
                     [ActionAgent("agent", action), ExecutingAgent()])
    assert list(space.keys()) == ["x", "y", "speed", "label", "extra", "bare", "agent", "runner"]
    assert is_unbounded_box(space["speed"], (1,)) and isinstance(space["label"], spaces.Text)
    assert space["agent"] is action and is_unbounded_box(space["runner"], (4,))
    assert set(perceptor.seen[0]) == {"x", "y", "speed", "label"}


def test_only_unmapped_sensors_give_the_converted_space_itself(shapekit, sim, make_sensors):
    space = enriched(shapekit, spaces.Discrete(3), make_sensors("x"), [], [])
    assert list(space.keys()) == ["x"]
    assert len(enriched(shapekit, sim, [], [], [])) == 0


def test_agent_name_replaces_an_entry_in_place(shapekit, sim, make_sensors):
    action = spaces.Discrete(9)
    space = enriched(shapekit, sim, make_sensors("x", "y"), [], [ActionAgent("x", action)])
    assert list(space.keys()) == ["x", "y"] and space["x"] is action


@pytest.mark.parametrize("build,message", [
    (lambda ms: (ms("x", "y") + ms("x", mapping=lambda o: 1.0), [], []), "^Sensor x already exists in the nuvra_space dictionary!$"),
    (lambda ms: (ms("x", "y"), [Perceptor("p", {"x": 1.0})], []), "^Perceptor x already exists in the nuvra_space dictionary!$"),
    (lambda ms: (ms("x", "y"), [Perceptor("p", {"k": 1.0}), Perceptor("q", {"k": 2.0})], []),
     "^Perceptor q has a key k that already exists in the sensor space dictionary! "),
])
def test_enriched_space_clashes(shapekit, sim, make_sensors, build, message):
    sensors, perceptors, agents = build(make_sensors)
    with pytest.raises(Exception, match=message):
        enriched(shapekit, sim, sensors, perceptors, agents)


def test_enriched_space_refuses_non_lists(shapekit, sim, make_sensors):
    with pytest.raises(TypeError, match="'sensors'"):
        enriched(shapekit, sim, tuple(make_sensors("x")), [], [])
    with pytest.raises(Exception):
        enriched(shapekit, spaces.Discrete(3), make_sensors("x", "y"), [], [])


# Simulator-sensor mapping

def test_mapping_observations(shapekit, make_sensors):
    sensors = make_sensors("x") + make_sensors("double", mapping=lambda o: o["x"] * 2)
    values = shapekit.map_sim_sensors_to_nuvra_sensors({"x": 3, "z": 1}, sensors)
    assert list(values) == ["x", "double"]
    assert values["x"].dtype == np.float32 and values["x"].tolist() == [3.0] and values["double"].tolist() == [6.0]
    assert shapekit.map_sim_sensors_to_nuvra_sensors([1, 2], make_sensors("x")) == {}
    assert shapekit.map_sim_sensors_to_nuvra_sensors({"y": 1}, make_sensors("x")) == {}
    assert shapekit.map_sim_sensors_to_nuvra_sensors({"y": 1}, []) == {}
    ordered = shapekit.map_sim_sensors_to_nuvra_sensors(OrderedDict(x=3), make_sensors("x"))
    assert ordered["x"].tolist() == [3.0]


def test_mapping_through_the_simulator_space(shapekit, make_sensors):
    space = spaces.MultiDiscrete([3, 4])
    values = shapekit.map_sim_sensors_to_nuvra_sensors(np.array([2, 1]), make_sensors("a", "b"), space)
    assert values["a"].tolist() == [2.0] and values["b"].tolist() == [1.0]


def test_mapped_sensor_overwrites_in_place(shapekit, make_sensors):
    sensors = make_sensors("x") + make_sensors("x", mapping=lambda o: 9.0)
    assert shapekit.map_sim_sensors_to_nuvra_sensors({"x": 3}, sensors)["x"].tolist() == [9.0]


def test_full_pipeline(shapekit, make_sensors):
    class Agent:
        async def _execute(self, observation):
            assert observation == {"x": 1}
            return np.array([5, 6], np.int64)

        def get_agent_name(self):
            return "agent"

    first, second = Perceptor("p", {"k": 2}), Perceptor("q", {"t": (1, 2)})
    values = asyncio.run(shapekit.convert_sim_sensors_to_nuvra_sensors(
        OrderedDict(x=1), None, make_sensors("x"), [first, second], [Agent()]))
    assert list(values) == ["x", "k", "t", "agent"]
    assert "k" in second.seen[0]
    assert values["agent"].dtype == np.int64 and values["t"][0].shape == ()
    with pytest.raises(Exception, match="^Perceptor p has a key x that already exists in the sensor space dictionary!$"):
        asyncio.run(shapekit.convert_sim_sensors_to_nuvra_sensors({"x": 1}, None, make_sensors("x"), [Perceptor("p", {"x": 1})], []))
    with pytest.raises(TypeError, match="'orchestration_sensors'"):
        asyncio.run(shapekit.convert_sim_sensors_to_nuvra_sensors({}, None, (), [], []))


def test_pipeline_on_values_already_named(shapekit):
    given = {"x": [1, 2]}
    values = asyncio.run(shapekit.convert_sim_sensors_to_nuvra_sensors(given, None, [], [BareImpl()], [], True))
    assert given == {"x": [1, 2]} and values["x"].dtype == np.float32 and values["bare"].shape == (1,)


def test_array_conversion(shapekit):
    assert shapekit.make_np_array([1, 2]).dtype == np.float32
    assert shapekit.make_np_array("s") == "s" and shapekit.make_np_array(3).shape == ()
    nested = shapekit.make_np_array({"a": (1, [2])}, np.int8)
    assert nested["a"][0].dtype == nested["a"][1].dtype == np.int8
    fixed = shapekit.give_np_arrays_dimensions({"a": np.array(1.0), "b": {"c": np.array(2)}, "d": 5})
    assert fixed["a"].shape == (1,) and fixed["b"]["c"].shape == (1,) and fixed["d"] == 5
    with pytest.raises(TypeError):
        shapekit.give_np_arrays_dimensions(OrderedDict(a=np.array(1)))


# Filtering and flattening

def test_filter_space_and_sample(shapekit):
    space = spaces.Dict({"a": spaces.Box(low=0, high=1, shape=(1,)), "b": spaces.Text(max_length=3),
                         "c": spaces.Box(low=0, high=1, shape=(1,))})
    kept = shapekit.filter_space(space, ["c", "b", "z"])
    assert list(kept.keys()) == ["c"] and kept["c"] is space["c"]
    assert len(shapekit.filter_space(space, [])) == 0
    assert shapekit.filter_sample({"x": 1, "y": 2, "z": 3}, ["z", "x"]) == {"x": 1, "z": 3}
    with pytest.raises(TypeError, match="'sample'"):
        shapekit.filter_sample(OrderedDict(x=1), ["x"])
    with pytest.raises(TypeError, match="'keys'"):
        shapekit.filter_space(space, ("a",))


def test_flatten_unknown(shapekit):
    assert shapekit._flatten_unknown(None, np.arange(4).reshape(2, 2)).tolist() == [0, 1, 2, 3]
    space = spaces.Dict({"a": spaces.Box(low=0, high=1, shape=(2,)), "b": spaces.Box(low=0, high=1, shape=(3,))})
    assert shapekit._flatten_unknown(space, {"a": np.zeros(2), "b": np.ones(3)}).tolist() == [0, 0, 1, 1, 1]
    assert shapekit._flatten_unknown(space, 3) is None


@pytest.mark.parametrize("value,expected", [
    ({"b": 1, "a": [2, 3]}, [1.0, 2.0, 3.0]), ({}, []), ([], []), ((), []), (True, [1.0]),
    ([np.arange(4).reshape(2, 2)], [0, 1, 2, 3]),
])
def test_flatten_object_numpy(shapekit, value, expected):
    flat = shapekit.flatten_object_numpy(value)
    assert flat.ndim == 1 and flat.tolist() == expected


def test_flatten_object_numpy_types_and_errors(shapekit):
    grid = np.arange(4).reshape(2, 2)
    assert shapekit.flatten_object_numpy(grid) is grid
    assert shapekit.flatten_object_numpy({}).dtype == np.float64
    assert shapekit.flatten_object_numpy([grid]).dtype == grid.dtype
    with pytest.raises(ValueError, match="^flatten_object_numpy: None is not a valid leaf value$"):
        shapekit.flatten_object_numpy([None])
    for value, kind in [("s", "str"), ({1}, "set")]:
        with pytest.raises(ValueError, match=f"^Unsupported object type: <class '{kind}'>$"):
            shapekit.flatten_object_numpy(value)


# Selector action mask

class Selector:
    def __init__(self, n, fixed=True, repeat=False):
        self.n, self.fixed, self.repeat = n, fixed, repeat

    def get_children(self):
        return list(range(self.n))

    def is_fixed_order(self):
        return self.fixed

    def is_repeat(self):
        return self.repeat


@pytest.mark.parametrize("previous,repeat,expected", [
    (None, False, [1, 0, 0, 0]), (0, False, [1, 1, 0, 0]), (2, True, [0, 0, 1, 1]), (3, True, [1, 0, 0, 1]),
    (3, False, [0, 0, 0, 1]), (-1, False, [0, 0, 0, 1]), (-4, False, [1, 1, 0, 0]), (2.9, False, [0, 0, 1, 1]),
    (np.int64(2), False, [0, 0, 1, 1]), (np.array([2]), False, [0, 0, 1, 1]),
])
def test_fixed_order_mask(shapekit, previous, repeat, expected):
    mask = shapekit.compute_orchestrator_action_mask(previous, Selector(4, repeat=repeat))
    assert mask.dtype == np.int8 and mask.tolist() == expected


def test_variable_order_and_edges(shapekit):
    assert shapekit.compute_orchestrator_action_mask(object(), Selector(3, fixed=False)) == [1, 1, 1]
    assert shapekit.compute_orchestrator_action_mask(None, Selector(0, fixed=False)) == []
    assert shapekit.compute_orchestrator_action_mask(0, Selector(1)).tolist() == [1]
    for previous in (4, None):
        with pytest.raises(IndexError):
            shapekit.compute_orchestrator_action_mask(previous, Selector(4 if previous else 0))


# Action unsquashing

def test_unsquash_float_boxes(shapekit):
    box = spaces.Box(low=-2.0, high=2.0, shape=(1,))
    assert [float(shapekit.unsquash_action(np.array([a]), box)[0]) for a in (-1, 0, 0.5, 3, -7)] == [-2, 0, 1, 2, -2]
    wide = spaces.Box(low=np.array([0.0, 10.0]), high=np.array([1.0, 20.0]), dtype=np.float64)
    assert shapekit.unsquash_action(np.array([0.0, 0.0]), wide).tolist() == [0.5, 15.0]


def test_unsquash_other_kinds(shapekit):
    ints = spaces.Box(low=5, high=10, shape=(1,), dtype=np.int64)
    assert shapekit.unsquash_action(np.array([9]), ints).tolist() == [14]
    for space in (spaces.Box(low=0, high=1, shape=(1,), dtype=np.float16), spaces.Discrete(3),
                  spaces.MultiDiscrete([2]), spaces.MultiBinary(2)):
        action = np.array([1])
        assert shapekit.unsquash_action(action, space) is action
    pair = spaces.Tuple([spaces.Box(low=-2.0, high=2.0, shape=(1,)), spaces.Discrete(3)])
    result = shapekit.unsquash_action([np.array([1.0]), 2], pair)
    assert isinstance(result, tuple) and result[0].tolist() == [2.0] and result[1] == 2
    assert len(shapekit.unsquash_action([0], spaces.Tuple([spaces.Discrete(2)] * 3))) == 1
    named = spaces.Dict({"a": spaces.Box(low=0.0, high=4.0, shape=(1,)), "b": spaces.Discrete(2)})
    assert shapekit.unsquash_action({"a": np.array([0.0]), "b": 1}, named) == {"a": np.array([2.0]), "b": 1}
    with pytest.raises((TypeError, ValueError)):
        shapekit.unsquash_action([0.0], spaces.Box(low=0.0, high=1.0, shape=(1,)))


# Mask checking and combining

def test_action_fits_mask(shapekit):
    mask = np.array([0, 1, 1], np.int8)
    discrete = spaces.Discrete(3)
    assert [bool(shapekit.action_fits_mask(a, mask, discrete)) for a in (1, 2, 0, 2.7)] == [True, True, False, True]
    with pytest.raises(IndexError):
        shapekit.action_fits_mask(3, mask, discrete)
    md = spaces.MultiDiscrete([3, 2])
    md_mask = (np.array([1, 0, 1], np.int8), np.array([0, 1], np.int8))
    assert shapekit.action_fits_mask([2, 1], md_mask, md) is True
    assert shapekit.action_fits_mask([1, 1], md_mask, md) is False
    assert shapekit.action_fits_mask([1], None, spaces.Box(low=0, high=1, shape=(1,))) is True
    assert shapekit.action_fits_mask([1], None, spaces.MultiBinary(1)) is True
    assert shapekit.action_fits_mask((), (), spaces.Tuple([discrete])) is True
    named = spaces.Dict({"a": discrete, "b": discrete})
    assert shapekit.action_fits_mask({"a": 0}, {"a": mask, "b": mask}, named) is False
    with pytest.raises(KeyError):
        shapekit.action_fits_mask({"a": 1}, {"a": mask, "b": mask}, named)
    with pytest.raises(NotImplementedError, match="^Space of type '<class 'nuvra_core.spaces.text.Text'>' is not supported$"):
        shapekit.action_fits_mask("a", None, spaces.Text(max_length=2))


@pytest.mark.parametrize("a,b,expected", [
    (np.array([1, 1, 0], np.int8), np.array([1, 0, 1], np.int8), [1, 0, 0]),
    (np.array([True, True, False]), np.array([1, 0, 1]), [1, 0, 0]),
    (np.array([1, 1], np.int8), [0, 1], [0, 1]),
    (np.array([[1, 1]], np.int8), np.array([1, 0], np.int8), [[1, 0]]),  # broadcasting falls back to NumPy
])
def test_combine_array_masks(shapekit, a, b, expected):
    combined = shapekit.combine_masks(a, b)
    assert combined.dtype == np.int8 and combined.tolist() == expected


def test_combine_structured_masks(shapekit):
    one = np.array([1, 0], np.int8)
    combined = shapekit.combine_masks({"b": one, "a": one}, {"a": one, "b": one})
    assert list(combined) == ["b", "a"]
    assert isinstance(shapekit.combine_masks([one, one], [one, one]), tuple)
    with pytest.raises(ValueError, match="^Cannot combine masks with different keys: "):
        shapekit.combine_masks({"a": one}, {"b": one})
    with pytest.raises(ValueError, match="^Cannot combine masks with different lengths: 2 and 1$"):
        shapekit.combine_masks([one, one], [one])
    with pytest.raises(ValueError, match="^Unsupported mask type: <class 'int'>$"):
        shapekit.combine_masks([1, 0], [1, 1])
