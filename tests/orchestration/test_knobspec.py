import json

import numpy as np
import pytest

from nuvra_core.orchestration.scenario.knobspec import NuvraBox, NuvraDiscrete, ScenarioVariable


@pytest.mark.parametrize(
    "given, value, space, written",
    [
        (5, 5, None, {"data": 5, "type": "is_equal"}),
        ([0, 5], [0, 5], (0.0, 5.0), {"data": [0.0, 5.0], "type": "is_between"}),
        ([5, 0], [5, 0], [5.0, 0.0], {"data": [5.0, 0.0], "type": "is_element_of"}),
        ([3, 3], [3, 3], [3.0, 3.0], None),
        ([0, 1, 2], [0, 1, 2], [0.0, 1.0, 2.0], None),
        (["a", "b", "c"], ["a", "b", "c"], ["a", "b", "c"], None),
        ([1, 2, "x"], [1, 2, "x"], ["1", "2", "x"], None),
        (["1", "2.5", "x7"], None, ["1", "2.5", "x7"], None),
        ((1, 2), (1, 2), None, {"data": (1, 2), "type": "is_equal"}),
        (np.array([1.0, 4.0]), None, (1.0, 4.0), None),
        (np.array([4, 1, 2]), None, [4.0, 1.0, 2.0], None),
        ({"type": "is_equal", "format": "Number", "data": "7"}, 7, None, {"data": 7, "type": "is_equal"}),
        ({"type": "is_equal", "format": "Number", "data": 7.9}, 7, None, None),
        ({"type": "is_equal", "format": "Number", "data": "seven"}, "seven", None, None),
        ({"type": "is_equal", "format": "Decimal", "data": "2.5"}, 2.5, None, None),
        ({"type": "is_equal", "format": "String", "data": 3}, "3", None, None),
        ({"type": "is_equal", "data": 5}, 5, None, None),
        ({"type": "is_between", "data": [3, 1]}, [3, 1], (3.0, 1.0), None),
        ({"type": "is_between", "data": [1, 3, 9]}, [1, 3, 9], (1.0, 3.0), None),
        ({"type": "is_between", "data": [1]}, [1], None, {"data": [1], "type": "is_equal"}),
        ({"type": "is_element_of", "data": [1, 2], "format": "Number"}, [1, 2], [1.0, 2.0], None),
        ({"type": "is_element_of", "data": ["1", "2"], "format": "String"}, None, ["1", "2"], None),
        ({"data": 5}, 5, None, None),
        ({"type": "other", "data": [1, 2]}, [1, 2], None, {"data": [1, 2], "type": "is_equal"}),
        ({"type": "is_between"}, {"type": "is_between"}, None, None),
        ({"type": "is_equal", "data": None}, None, None, {"data": None, "type": "is_equal"}),
        ({"type": "is_between", "data": ["a", "b"]}, ["a", "b"], None, None),
        ({"type": "is_element_of", "data": [1, "x"], "format": 5}, [1, "x"], None, None),
        ([], [], [], None),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_variable_kinds(given, value, space, written):
    v = ScenarioVariable(given)
    if value is not None:
        assert v.value == value and type(v.value) is type(value)
    if space is None:
        assert v.space is None
        assert v.sample() is v.value
    elif isinstance(space, tuple):
        assert type(v.space) is NuvraBox and (v.space.low, v.space.high) == space
        assert type(v.space.low) is float
    else:
        assert type(v.space) is NuvraDiscrete and v.space.choices == space and v.space.n == len(space)
        assert all(type(a) is type(b) for a, b in zip(v.space.choices, space))
    if written is not None:
        assert v.to_json() == written
        assert list(v.to_json()) == ["data", "type"]



@pytest.mark.parametrize("given, written", [
    (np.int64(3), 3), (np.uint8(7), 7), (np.float32(0.5), 0.5), (np.float16(1.5), 1.5), (np.bool_(True), True),
    ((np.int32(1), np.float64(2.5)), (1, 2.5)),
    ({"gain": np.float32(2.0), "on": [np.bool_(False)]}, {"gain": 2.0, "on": [False]}),
], ids=["int64", "uint8", "float32", "float16", "bool_", "tuple", "nested"])
def test_numpy_numbers_are_written_as_the_numbers_they_hold(given, written):
    v = ScenarioVariable(given)
    data = v.to_json()["data"]
    assert data == written and json.loads(json.dumps(data)) == json.loads(json.dumps(written))
    assert v.value is given  # the constant itself stays as the caller gave it


def test_text_form():
    assert str(ScenarioVariable(5)) == "5 (space=None)"
    assert str(ScenarioVariable([0, 1, 2])).startswith("[0, 1, 2] (space=<")


def test_draws_lie_in_their_spaces():
    box = ScenarioVariable({"type": "is_between", "data": [3, 1]})
    draws = [box.sample() for _ in range(50)]
    assert all(type(d) is float and 1 <= d <= 3 for d in draws) and len(set(draws)) > 1
    texts = ScenarioVariable(["b", "a"])
    assert isinstance(texts.sample(), np.str_) and texts.sample() in ("a", "b")


def test_draws_use_numpy_global_generator():
    v = ScenarioVariable([0.0, 10.0])
    np.random.seed(3)
    first = [v.sample() for _ in range(3)]
    np.random.seed(3)
    assert [v.sample() for _ in range(3)] == first


def test_convert_to_constant():
    v = ScenarioVariable([0, 5])
    v.convert_to_constant()
    assert v.space is None and 0 <= v.value <= 5
    assert v.to_json() == {"data": v.value, "type": "is_equal"}
    fixed = v.value
    v.convert_to_constant()
    assert v.value == fixed and v.sample() == fixed


@pytest.mark.parametrize("given, written, kind", [
    ({"type": "is_element_of", "data": ["1", "2"], "format": "String"},
     {"data": ["1", "2"], "type": "is_element_of", "format": "String"}, str),
    ({"type": "is_element_of", "data": ["1", "2"], "format": "Number"},
     {"data": [1.0, 2.0], "type": "is_element_of", "format": "Number"}, float),
    ([1, 2, 3], {"data": [1.0, 2.0, 3.0], "type": "is_element_of"}, float),  # no format given, none written
])
def test_written_choices_read_back_as_given(given, written, kind):
    v = ScenarioVariable(given)
    assert v.to_json() == written
    back = ScenarioVariable(v.to_json())
    assert back.space.choices == v.space.choices and back.to_json() == written
    assert isinstance(back.sample(), kind)


def test_none_constant_reads_back_as_none():
    back = ScenarioVariable(ScenarioVariable(None).to_json())
    assert back.value is None and back.space is None and back.sample() is None


def test_choices_list_is_written_itself():
    v = ScenarioVariable([0, 1, 2])
    assert v.to_json()["data"] is v.space.choices


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ScenarioVariable([1, "a"]), TypeError, "'<' not supported"),
        (lambda: ScenarioVariable(["a", "b"]), ValueError, "could not convert string to float"),
        (lambda: ScenarioVariable([]).sample(), ValueError, "cannot be empty"),
        (lambda: NuvraDiscrete([1, "x"], format="Number"), ValueError, "could not convert"),
        (lambda: NuvraDiscrete(5, format="String"), TypeError, "not iterable"),
        (lambda: NuvraDiscrete(5), TypeError, "not iterable"),
        (lambda: NuvraDiscrete([1], format=3), TypeError, "'format' must be str or None, not int"),
        (lambda: NuvraBox("0", 1), TypeError, "'low' must be a real number, not str"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("make", [
    lambda: NuvraDiscrete([1, 2], format="Other"),
    lambda: ScenarioVariable({"type": "is_element_of", "data": [1, 2], "format": "Other"}),
    lambda: ScenarioVariable({"type": "is_equal", "data": 1, "format": "Other"}),
], ids=["choices", "object-form", "constant"])
def test_unknown_format_is_refused_when_made(make):
    # Once made with no choices at all, so every later draw failed.
    with pytest.raises(ValueError, match="^Unknown scenario variable format 'Other': expected 'Number', 'Decimal' or"):
        make()
