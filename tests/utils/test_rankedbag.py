from collections import OrderedDict

import pytest

from nuvra_core.utils.rankedbag import OrderedAttrDict


def test_nested_ordered_dicts_are_converted_only_from_an_ordered_source():
    inner = OrderedDict([("b", 1), ("a", 2)])
    plain = {"c": 3}
    d = OrderedAttrDict(OrderedDict([("o", inner), ("p", plain)]))
    assert type(d.o) is OrderedAttrDict and list(d.o) == ["b", "a"] and d.o is not inner
    assert d.p is plain
    with pytest.raises(AttributeError):
        d.p.c
    untouched = OrderedAttrDict({"o": inner})
    assert untouched.o is inner


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((OrderedDict(a=1),), {"b": 2}, [("a", 1)]),
        ((), {"a": 1, "b": 2}, [("a", 1), ("b", 2)]),
        (([("a", 1), ("b", 2)],), {}, [("a", 1), ("b", 2)]),
    ],
    ids=["ordered-ignores-keywords", "keywords", "pairs"],
)
def test_construction(args, kwargs, expected):
    assert list(OrderedAttrDict(*args, **kwargs).items()) == expected


@pytest.mark.parametrize("convert", ["_convert", "from_ordered_dict"])
def test_explicit_conversion(convert):
    class Sub(OrderedAttrDict):
        pass

    result = getattr(Sub, convert)(OrderedDict([("n", OrderedDict(x=1))]))
    assert type(result) is Sub and type(result.n) is Sub
    assert type(getattr(OrderedAttrDict, convert)(OrderedAttrDict(a=1))) is OrderedAttrDict
    with pytest.raises(TypeError, match="^Input must be an OrderedDict$"):
        getattr(Sub, convert)({"a": 1})


def test_attributes_are_entries_but_methods_win():
    d = OrderedAttrDict([("keys", 1)])
    assert callable(d.keys) and d["keys"] == 1
    d.keys = 5
    assert d["keys"] == 5 and callable(d.keys)
    d.x = 1
    d.y = 2
    d.x = 3
    assert list(d.items()) == [("keys", 5), ("x", 3), ("y", 2)]
    assert vars(d) == {}
    del d.x
    assert "x" not in d


@pytest.mark.parametrize("action", ["read", "delete"])
def test_missing_attribute_message_names_the_class_and_keeps_the_key_error(action):
    class Sub(OrderedAttrDict):
        pass

    d = Sub()
    with pytest.raises(AttributeError) as info:
        d.x if action == "read" else delattr(d, "x")
    assert str(info.value) == "'OrderedAttrDict' object has no attribute 'x'"
    assert isinstance(info.value.__context__, KeyError)
    assert getattr(d, "x", "default") == "default"


def test_positions_follow_the_current_order():
    d = OrderedAttrDict([("x", 10), ("y", 20)])
    assert (d[0], d[1]) == (10, 20)
    d.move_to_end("x")
    assert (d[0], d[True]) == (20, 10)
    for key in (2, -1):
        with pytest.raises(IndexError) as info:
            d[key]
        assert str(info.value) == f"index {key} out of range for OrderedAttrDict with 2 entries"
    assert OrderedAttrDict([(1, "one"), ("b", 2)])[1] == "one"
    with pytest.raises(IndexError, match="with 0 entries"):
        OrderedAttrDict()[0]
    with pytest.raises(KeyError):
        d["missing"]


@pytest.mark.parametrize(
    "call",
    [lambda: OrderedAttrDict.__getitem__({"a": 1}, 0), lambda: OrderedAttrDict.__setattr__({}, "a", 1),
     lambda: OrderedAttrDict.__delattr__(None, "a")],
    ids=["getitem-plain-dict", "setattr-plain-dict", "delattr-none"],
)
def test_a_method_called_on_a_foreign_self_refuses_it(call):
    # A plain dict is no OrderedDict: the ordered API on it would corrupt memory.
    with pytest.raises(TypeError, match=r"^OrderedAttrDict\.__\w+__\(\) argument 'self' must be OrderedDict, not "):
        call()
