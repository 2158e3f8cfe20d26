import collections
import json
import uuid

import numpy as np
import pydantic
import pytest

from nuvra_core.orchestration.sensors import sensor as sensor_module
from nuvra_core.orchestration.sensors.evenprobe import NormalizeSensor
from nuvra_core.orchestration.sensors.sensor import Sensor, SensorSchema, generate_random_sensor_name
from nuvra_core.utils.dotbag import AttrDict
from nuvra_core.utils.rankedbag import OrderedAttrDict

from . import sensor_mappings as mappings


def test_empty_sensor():
    s = Sensor()
    assert (s.name, s.description, s.has_lambda(), s.should_normalize(), s.normalizer) == (None, "", False, False, None)
    assert uuid.UUID(s.id).version == 4 and len(s.id) == 36
    with pytest.raises(RuntimeError, match="^Sensor 'None' has no mapping function.$"):
        s.sense({"x": 1})
    with pytest.raises(pydantic.ValidationError):
        s.to_json()


def test_text_mapping_reads_keys_attributes_and_positions():
    s = Sensor("speed", sensor_mapping="lambda s: s['speed']")
    assert s.lambda_str == "lambda s: s['speed']" and s.has_lambda()
    assert s.sense({"speed": 3}) == 3
    assert Sensor("a", sensor_mapping="lambda s: s.speed").sense({"speed": 4}) == 4
    assert Sensor("p", sensor_mapping="lambda s: s[0]").sense({"speed": 5, "other": 6}) == 5
    assert Sensor("np", sensor_mapping="lambda s: np.sum(s)").sense([1, 2]) == 3


@pytest.mark.parametrize(
    "observation, wrapper",
    [
        ({"a": 1}, AttrDict),
        (collections.OrderedDict(a=1), OrderedAttrDict),
        ((1, 2), tuple),
        ([1, 2], list),
        (np.zeros(2), np.ndarray),
    ],
    ids=["dict", "ordered", "tuple", "list", "array"],
)
def test_observation_reaches_mapping_wrapped_or_unchanged(observation, wrapper):
    seen = []
    s = Sensor("s", sensor_mapping=mappings.speed)
    s.lambda_callable = lambda obs: seen.append(obs) or 1
    s.sense(observation)
    assert type(seen[0]) is wrapper
    if wrapper in (tuple, list, np.ndarray):
        assert seen[0] is observation


@pytest.mark.parametrize("value", [0, False, []])
def test_falsy_values_are_returned(value):
    assert Sensor("z", sensor_mapping=f"lambda s: {value!r}").sense({}) == value


def test_none_result_and_mapping_errors():
    with pytest.raises(RuntimeError, match="^Sensor 'n' returned None for inputs.$"):
        Sensor("n", sensor_mapping="lambda s: None").sense({})
    with pytest.raises(KeyError, match="missing"):
        Sensor("k", sensor_mapping="lambda s: s['missing']").sense({})
    with pytest.raises(TypeError, match="not callable"):
        Sensor("k", sensor_mapping="5").sense({})


def test_callable_from_source_file():
    s = Sensor("speed", sensor_mapping=mappings.speed)
    assert s.lambda_str == "lambda s: s['speed']" and s.lambda_callable is mappings.speed


def test_two_lambdas_on_one_line_each_save_their_own():
    # Each sensor saves the lambda whose code it holds, so a reloaded "b" still reads "b".
    a, b = Sensor("a", sensor_mapping=mappings.first_of_two), Sensor("b", sensor_mapping=mappings.second_of_two)
    assert (a.lambda_str, b.lambda_str) == ("lambda s: s['a']", "lambda s: s['b']")
    observation = {"a": 1, "b": 2}
    assert [Sensor.from_json(x.to_json()).sense(observation) for x in (a, b)] == [1, 2]


@pytest.mark.parametrize(
    "fn, text",
    [
        (mappings.speed, "lambda s: s['speed']"),
        (mappings.continued, "lambda s: s[1]"),  # the whole file is read, not the lambda's line alone
        (mappings.doubled, None),  # a named function is not the lambda inside its body
        (mappings.plain, None),
        (eval("lambda s: 1"), None),
        (len, None),
    ],
    ids=["lambda", "continuation-line", "named-with-lambda", "named-without", "no-source", "builtin"],
)
def test_lambda_source_extraction(fn, text):
    assert Sensor._extract_lambda_src(fn) == text


@pytest.mark.parametrize("fn", [mappings.doubled, eval("lambda s: s['x']"), len],
                         ids=["named", "no-source", "builtin"])
def test_callable_without_text_senses_but_is_refused_when_saved(fn):
    s = Sensor("s", sensor_mapping=fn)
    assert s.has_lambda() and s.lambda_callable is fn and s.lambda_str is None
    with pytest.raises(ValueError, match="^Sensor 's' cannot be saved: the source text of its mapping .* cannot be"):
        s.to_json()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"sensor_name": 3}, TypeError, "'sensor_name' must be str or None, not int"),
        ({"description": None}, TypeError, "'description' must be str, not NoneType"),
        ({"sensor_mapping": ""}, SyntaxError, None),
        ({"sensor_mapping": "lambda s: ("}, SyntaxError, None),
        ({"sensor_mapping": "undefined_name"}, NameError, "undefined_name"),
    ],
)
def test_construction_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        Sensor(**kwargs)


def test_text_mapping_sees_constructor_arguments_and_module_names():
    # The text itself is evaluated with the constructor's arguments at hand; a lambda body
    # looks its names up in the module namespace when it runs.
    assert Sensor("named", sensor_mapping="sensor_name").lambda_callable == "named"
    assert Sensor("j", sensor_mapping="lambda s: json.dumps(s)").sense({"a": 1}) == '{"a": 1}'
    assert Sensor("k", sensor_mapping="lambda s: generate_random_sensor_name()").sense({}) != ""


def test_normalize_sample():
    x = [1.0, 2.0]
    assert Sensor("off").normalize_sample(x) is x
    s = Sensor("on", normalize=1)
    assert s.normalize is True
    first = s.normalize_sample(x)
    normalizer = s.normalizer
    assert isinstance(normalizer, NormalizeSensor) and first.dtype == np.float32 and first.shape == (1, 2)
    s.normalize_sample([3.0, 1.0])
    assert s.normalizer is normalizer and normalizer.obs_rms.epsilon == pytest.approx(2.0001)
    reference = NormalizeSensor(sample=np.zeros(2, np.float32))
    reference.normalize(x)
    reference.normalize([3.0, 1.0])
    np.testing.assert_array_equal(reference.normalize([0.5, 7.0]), s.normalize_sample([0.5, 7.0]))


def test_json_round_trip_keeps_state_and_makes_a_new_id():
    s = Sensor("speed", "how fast", "lambda s: s['speed']", normalize=True)
    s.normalize_sample([4.0])
    data = s.to_json()
    assert list(data) == ["name", "description", "lambda_str", "normalize", "normalizer"]
    assert list(data["normalizer"]) == ["epsilon", "obs_rms"]
    back = Sensor.from_json(json.dumps(data))
    assert type(back) is Sensor and back.id != s.id
    assert back.to_json() == data and back.sense({"speed": 9}) == 9
    assert back.normalizer.obs_rms.to_json() == s.normalizer.obs_rms.to_json()
    assert SensorSchema.from_json(data).to_json() == data
    assert json.loads(SensorSchema.from_sensor(s).to_json()) == data


def test_normaliser_embedded_even_when_normalize_is_off():
    s = Sensor("s", normalize=False, normalizer=NormalizeSensor(sample=np.zeros(1)))
    assert s.to_json()["normalizer"] is not None
    assert Sensor.from_json(s.to_json()).normalizer is None


def test_lambda_key_is_moved_and_wins():
    data = {"name": "a", "lambda": "lambda s: 1", "lambda_str": "lambda s: 2", "extra": "ignored"}
    s = SensorSchema.from_json(data)
    assert s.lambda_str == "lambda s: 1" and s.sense({}) == 1
    assert data["lambda"] == "lambda s: 1" and data["lambda_str"] == "lambda s: 2"  # the caller's form is kept


def test_normalize_without_normalizer_creates_it_on_first_use():
    s = Sensor.from_json({"name": "a", "normalize": True})
    assert s.normalizer is None
    s.normalize_sample([1.0])
    assert s.normalizer is not None


@pytest.mark.parametrize(
    "data, error",
    [({"description": "no name"}, pydantic.ValidationError), ({"name": 3}, pydantic.ValidationError),
     ("{bad", json.JSONDecodeError), ({"name": "a", "lambda_str": "lambda s:"}, SyntaxError)],
)
def test_invalid_forms(data, error):
    with pytest.raises(error):
        Sensor.from_json(data)


def test_random_names():
    a, b = generate_random_sensor_name(), generate_random_sensor_name()
    assert len(a) == 36 and a != b and uuid.UUID(a).version == 4


def test_module_namespace_binds_the_standard_modules():
    assert sensor_module.np is np and sensor_module.json is json


@pytest.mark.parametrize("mapping, names", [
    (mappings.scaled, "'GAIN'"), (mappings.rooted, "'math', 'GAIN'"), (mappings.closing_over(2), "'offset'"),
    (mappings.defaulted, "'k'"), ("lambda s: s['x'] * missing", "'missing'"),
], ids=["script global", "module and global", "closure", "default argument", "text"])
def test_a_mapping_that_needs_its_scripts_names_is_refused_when_saved(mapping, names):
    s = Sensor("speed", sensor_mapping=mapping)
    with pytest.raises(ValueError) as caught:
        s.to_json()
    assert str(caught.value) == (
        f"Sensor 'speed' cannot be saved: its mapping {s.lambda_str!r} uses {names} from where it was written, which "
        "a loaded document does not have; a stored mapping may use its argument, Python's builtins, np and json")


def test_a_mapping_of_its_argument_builtins_np_and_json_reads_back_and_senses():
    s = Sensor("speed", sensor_mapping=mappings.allowed)
    back = Sensor.from_json(json.loads(json.dumps(s.to_json())))
    assert back.sense({"x": -16.0}) == s.sense({"x": -16.0}) == 4.0 + len("[-16.0]")
