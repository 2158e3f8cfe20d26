"""Classes built natively are real Python classes."""

import abc
import enum
import json
import pickle

import gymnasium
import pytest

from nuvra_core import _testing


def test_python_subclass_overrides_hook_called_from_native():
    class Doubler(_testing.Hooked):
        def compute(self, x):
            return 2 * x

        async def compute_async(self, x):
            return x

    assert Doubler().run(21) == 42
    assert _testing.call_hook(Doubler(), "compute", 4) == 8


def test_abstract_hooks_block_instantiation_and_raise_the_hook_error():
    assert isinstance(_testing.Hooked, abc.ABCMeta)
    assert _testing.Hooked.__abstractmethods__ == frozenset({"compute", "compute_async"})
    with pytest.raises(TypeError, match="abstract"):
        _testing.Hooked()

    class Partial(_testing.Hooked):
        def compute(self, x):
            return super().compute(x)

        async def compute_async(self, x):
            return await super().compute_async(x)

    with pytest.raises(NotImplementedError, match="^compute not implemented but is required$"):
        Partial().run(1)
    with pytest.raises(NotImplementedError, match="^optional_hook not implemented but is required$"):
        Partial().optional_hook()


async def test_async_abstract_hook_raises_when_awaited():
    class Partial(_testing.Hooked):
        def compute(self, x):
            return x

        async def compute_async(self, x):
            return await super().compute_async(x)

    with pytest.raises(NotImplementedError, match="compute_async not implemented but is required"):
        await Partial().compute_async(1)


def test_super_into_native_method():
    class Loud(_testing.Hooked):
        def compute(self, x):
            return x

        async def compute_async(self, x):
            return x

        def greet(self):
            return super().greet().upper()

    assert Loud().greet() == "NATIVE HELLO"


def test_isinstance_module_qualname_and_pickling():
    c = _testing.Counter(5)
    assert isinstance(c, _testing.Counter)
    assert _testing.Counter.__module__ == "nuvra_core._testing"
    assert _testing.Counter.__qualname__ == "Counter"
    assert _testing.Counter.__doc__ == "Counts up."
    clone = pickle.loads(pickle.dumps(c))
    assert type(clone) is _testing.Counter and clone == c


def test_enum_built_natively():
    assert isinstance(_testing.Colour, enum.EnumMeta)
    assert [m.name for m in _testing.Colour] == ["RED", "GREEN"]
    assert _testing.Colour("red") is _testing.Colour.RED
    assert _testing.Colour.GREEN.shout() == "GREEN"
    assert pickle.loads(pickle.dumps(_testing.Colour.RED)) is _testing.Colour.RED


def test_class_deriving_from_a_gymnasium_space():
    space = _testing.Countdown(3)
    assert isinstance(space, gymnasium.spaces.Discrete)
    assert space.countdown() == [2, 1, 0]
    assert space.contains(2) and not space.contains(3)
    assert gymnasium.spaces.utils.flatdim(space) == 3
    assert pickle.loads(pickle.dumps(space)) == space


def test_json_encoder_subclass():
    assert json.dumps({"s": {3, 1, 2}}, cls=_testing.Encoder) == '{"s": [1, 2, 3]}'
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps(object(), cls=_testing.Encoder)
