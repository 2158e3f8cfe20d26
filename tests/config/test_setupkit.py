import pytest

from nuvra_core.config.setupkit import combine_drillsetups

CASES = [
    ({}, {}, {}),
    ({}, {"a": 1}, {"a": 1}),
    ({"a": 1}, {}, {"a": 1}),
    ({"a": 1}, {"a": 2, "b": 3}, {"a": 1, "b": 3}),
    ({"l": [1]}, {"l": [2, 3]}, {"l": [1]}),
    ({"k": None}, {"k": {"x": 1}}, {"k": None}),
    ({"a": {"b": {"c": 1}}, "n": 0}, {"a": {"b": {"c": 2, "d": 3}, "e": 4}},
     {"a": {"b": {"c": 1, "d": 3}, "e": 4}, "n": 0}),
    # A mapping over a value that is not one replaces it.
    ({"k": {"x": 1}}, {"k": 5}, {"k": {"x": 1}}),
    ({"k": {"x": 1}}, {"k": None}, {"k": {"x": 1}}),
    ({"k": {}}, {"k": [1]}, {"k": {}}),
]


@pytest.mark.parametrize("config1, config2, expected", CASES)
def test_merge(config1, config2, expected):
    assert combine_drillsetups(config1, config2) == expected


def test_key_order_and_inputs_untouched():
    config1 = {"s": {"x": 1}, "new": 1}
    config2 = {"z": 0, "s": {"x": 2, "y": 3}}
    merged = combine_drillsetups(config2=config2, config1=config1)
    assert list(merged) == ["z", "s", "new"] and list(merged["s"]) == ["x", "y"]
    assert config2 == {"z": 0, "s": {"x": 2, "y": 3}} and config1 == {"s": {"x": 1}, "new": 1}


@pytest.mark.parametrize("config1, config2", [(None, {}), ({}, None)])
def test_null_is_refused(config1, config2):
    with pytest.raises(TypeError):
        combine_drillsetups(config1, config2)
