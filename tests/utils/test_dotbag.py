from collections import OrderedDict

import pytest

from nuvra_core.orchestration.sensors.sensor import Sensor
from nuvra_core.utils.dotbag import AttrDict


def test_nested_dictionaries_become_attr_dicts_without_touching_the_input():
    inner = {"b": 1}
    source = {"a": inner, "o": OrderedDict([("y", 1), ("x", 2)]), "l": [{"c": 2}]}
    d = AttrDict(source)
    assert d.a.b == 1 and d["a"]["b"] == 1
    assert type(d.a) is AttrDict and d.a is not inner
    assert inner == {"b": 1} and source["a"] is inner
    assert type(d.o) is AttrDict and list(d.o) == ["y", "x"]
    assert type(d.l[0]) is dict
    with pytest.raises(AttributeError):
        d.l[0].c


class Tagged(dict):
    pass


def sensed(source):
    return Sensor("whole", sensor_mapping="lambda s: s").sense(source)


@pytest.mark.parametrize(
    "build",
    [AttrDict, lambda d: AttrDict(**d), lambda d: AttrDict(list(d.items())), sensed],
    ids=["dict", "keywords", "pairs", "sensor"],
)
def test_every_way_in_builds_the_same_attr_dict(build):
    deep = {"c": {"d": 1}}
    source = {"a": deep, "t": Tagged(x={"y": 2}), "n": None}
    d = build(source)
    assert type(d) is AttrDict and d.__dict__ is d
    assert type(d.a.c) is AttrDict and d.a.c.d == 1
    assert type(d.t) is AttrDict and type(d.t.x) is AttrDict and d.t.x.y == 2
    assert d.n is None and list(d) == ["a", "t", "n"]
    assert source["a"] is deep and type(deep["c"]) is dict and type(source["t"]) is Tagged
    d.a.c.d = 5
    assert deep == {"c": {"d": 1}}


def test_values_added_later_are_stored_unchanged():
    d = AttrDict()
    plain = {"k": 1}
    d.z = plain
    d["w"] = plain
    assert d.z is plain and d["w"] is plain
    assert len(d) == 2
    del d.z
    assert "z" not in d
    with pytest.raises(AttributeError):
        del d.z


@pytest.mark.parametrize(
    "pairs, key, expected",
    [
        ([("x", 10), ("y", 20)], 0, 10),
        ([("x", 10), ("y", 20)], 1, 20),
        ([(1, 10), (0, 20)], 1, 10),
        ([(1, 10), (0, 20)], 0, 20),
        ([(5, "five"), ("k", "kay")], 5, "five"),
        ([(5, "five"), ("k", "kay")], 1, "kay"),
        ([("a", 1), ("b", 2)], True, 2),
        ([("a", 1), ("b", 2)], False, 1),
        ([(1, "one"), ("b", 2)], True, "one"),
    ],
)
def test_integer_keys_win_over_positions(pairs, key, expected):
    assert AttrDict(pairs)[key] == expected


@pytest.mark.parametrize(
    "pairs, key, message",
    [
        ([("x", 10), ("y", 20)], 2, "index 2 out of range for AttrDict with 2 entries"),
        ([("x", 10), ("y", 20)], -1, "index -1 out of range for AttrDict with 2 entries"),
        ([(1, 10), (0, 20)], 2, "index 2 out of range for AttrDict with 2 entries"),
        ([], 0, "index 0 out of range for AttrDict with 0 entries"),
        ([], True, "index True out of range for AttrDict with 0 entries"),
        ([("x", 1)], 2**80, f"index {2**80} out of range for AttrDict with 1 entries"),
    ],
)
def test_out_of_range_position_raises_index_error(pairs, key, message):
    d = AttrDict(pairs)
    with pytest.raises(IndexError) as info:
        d[key]
    assert str(info.value) == message
    assert d == dict(pairs)


def test_other_operations_never_use_positions():
    d = AttrDict(x=10)
    assert 0 not in d and d.get(0) is None
    with pytest.raises(KeyError):
        d[1.0]
    with pytest.raises(KeyError):
        d["missing"]


def test_entry_named_like_a_method_hides_it_from_attributes_only():
    d = AttrDict({"items": 3, "my-key": 4, 7: 8})
    assert d.items == 3
    assert dict.items(d) == {"items": 3, "my-key": 4, 7: 8}.items()
    assert d["my-key"] == 4 and d[7] == 8


@pytest.mark.parametrize(
    "call",
    [lambda: AttrDict.__getitem__(None, "a"), lambda: AttrDict.__getitem__([], 0), lambda: AttrDict.__init__([])],
    ids=["getitem-none", "getitem-list", "init-list"],
)
def test_a_method_called_on_a_foreign_self_refuses_it(call):
    # The methods are plain functions on the class: reached through it, they get any self.
    with pytest.raises(TypeError, match=r"^AttrDict\.__\w+__\(\) argument 'self' must be dict, not "):
        call()
