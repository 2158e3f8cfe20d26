from collections import OrderedDict

import pytest

from nuvra_core.utils.foldmap import CaseInsensitiveDict, maybe_wrap_case_insensitive


def map_in_step(d):
    """Every map entry names a stored key of that lower-case form, and every stored string key is reachable."""
    return all(k in dict.keys(d) and k.lower() == low for low, k in d._lower_key_map.items()) and all(
        key.lower() in d._lower_key_map for key in dict.keys(d) if isinstance(key, str)
    )


@pytest.mark.parametrize("probe", ["content-type", "CONTENT-TYPE", "cOnTeNt-TyPe", "Content-Type"])
def test_lookups_in_any_casing(probe):
    d = CaseInsensitiveDict({"Content-Type": "json"})
    assert d[probe] == "json" and probe in d and d.get(probe) == "json"
    assert list(d) == ["Content-Type"] and list(d.items()) == [("Content-Type", "json")]
    assert d.copy().pop(probe) == "json"
    e = d.copy()
    del e[probe]
    assert len(e) == 0 and map_in_step(e)


def test_assignment_in_another_casing_replaces_and_moves_to_the_end():
    d = CaseInsensitiveDict()
    d["Key"] = 1
    d["other"] = 2
    d["KEY"] = 3
    assert list(d.items()) == [("other", 2), ("KEY", 3)]
    d["other"] = 4
    assert list(d.items()) == [("other", 4), ("KEY", 3)]


@pytest.mark.parametrize("build", ["init", "update"])
def test_construction_and_update_keep_keys_differing_in_case(build):
    if build == "init":
        d = CaseInsensitiveDict({"abc": 1, "ABC": 2})
    else:
        d = CaseInsensitiveDict({"abc": 1})
        d.update({"ABC": 2})
    assert len(d) == 2 and d["abc"] == 1 and d["ABC"] == 2 and d["Abc"] == 2


def test_non_string_keys_match_exactly():
    d = CaseInsensitiveDict({1: "int", "1": "str"})
    assert (d[1], d["1"]) == ("int", "str")
    with pytest.raises(KeyError):
        d[(1,)]


def test_missing_keys():
    d = CaseInsensitiveDict(a=1)
    assert d.get("B") is None and d.get("B", 0) == 0 and "B" not in d
    assert d.pop("B", "dflt") == "dflt" and dict(d) == {"a": 1}
    for action in (lambda: d["B"], lambda: d.pop("B"), lambda: d.__delitem__("B")):
        with pytest.raises(KeyError) as info:
            action()
        assert info.value.args == ("B",)
    with pytest.raises(TypeError):
        d.pop("a", 1, 2)
    assert map_in_step(d)


def test_pop_in_another_casing_then_set_again():
    d = CaseInsensitiveDict({"Name": 1})
    assert d.pop("NAME") == 1
    d["nAmE"] = 2
    assert list(d.items()) == [("nAmE", 2)]


@pytest.mark.parametrize(
    "mutate",
    [
        lambda d: d.clear(),
        lambda d: d.popitem(),
        lambda d: d.setdefault("NEW", 5),
        lambda d: d.__ior__({"NEW": 5}),
    ],
    ids=["clear", "popitem", "setdefault", "inplace-or"],
)
def test_base_mutations_keep_the_map_in_step(mutate):
    d = CaseInsensitiveDict({"Keep": 1, "Last": 2})
    mutate(d)
    assert map_in_step(d)
    for key in ("LAST", "new", "keep"):
        d[key] = "again"
    assert sorted(k.lower() for k in d) == sorted({"last", "new", "keep"})
    assert map_in_step(d)


def test_inplace_or_operator_and_setdefault_in_another_casing():
    d = CaseInsensitiveDict({"A": 1})
    d |= {"b": 2}
    assert d["B"] == 2 and isinstance(d, CaseInsensitiveDict)
    assert d.setdefault("A", 9) == 1


def test_copy_is_always_the_base_class_and_shallow():
    class Sub(CaseInsensitiveDict):
        pass

    value = []
    original = Sub({"Key": value})
    copied = original.copy()
    assert type(copied) is CaseInsensitiveDict and copied["KEY"] is value
    copied["new"] = 1
    assert "new" not in original


def test_lower_casing_not_case_folding():
    d = CaseInsensitiveDict({"straße": 1})
    assert "STRASSE" not in d and "STRASSE".lower() != "straße"


def test_maybe_wrap_case_insensitive():
    existing = CaseInsensitiveDict(a=1)
    assert maybe_wrap_case_insensitive(existing) is existing
    inner = {"x": 1}
    for source in ({"A": inner}, OrderedDict(A=inner)):
        wrapped = maybe_wrap_case_insensitive(source)
        assert type(wrapped) is CaseInsensitiveDict and wrapped == source and wrapped is not source
        assert wrapped["a"] is inner
    for other in ([1], "text", None):
        assert maybe_wrap_case_insensitive(other) is other


@pytest.mark.parametrize(
    "method, args",
    [("__getitem__", ("a",)), ("_resolve_key", ("a",)), ("__contains__", ("a",)), ("pop", ("a",)),
     ("__setitem__", ("a", 1)), ("__delitem__", ("a",)), ("update", ({"a": 1},)), ("get", ("a",))],
)
def test_a_method_called_on_a_foreign_self_refuses_it(method, args):
    # The methods are plain functions on the class: reached through it, they get any self.
    for foreign in (None, ["a"]):
        with pytest.raises(TypeError, match=rf"^CaseInsensitiveDict\.{method}\(\) argument 'self' must be dict, not "):
            getattr(CaseInsensitiveDict, method)(foreign, *args)
