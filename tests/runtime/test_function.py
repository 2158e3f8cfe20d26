"""Native functions behave like Python functions to inspect, abc, functools, pickle and pydantic."""

import abc
import functools
import inspect
import pickle

import pydantic
import pytest

from nuvra_core import _native, _testing


def test_signature_names_defaults_and_kinds():
    sig = inspect.signature(_testing.describe)
    assert str(sig) == "(a, b=2, *args, c, d=4, **kwargs)"
    assert str(inspect.signature(_testing.only_positional)) == "(a, /, b=1)"
    assert str(inspect.signature(_testing.Counter)) == "(start: int = 0)"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"c": 3}, (1, 2, (), 3, 4, {})),
        ((1, 5, 6, 7), {"c": 3, "d": 0, "e": 9}, (1, 5, (6, 7), 3, 0, {"e": 9})),
        ((), {"a": 1, "b": 2, "c": 3}, (1, 2, (), 3, 4, {})),
    ],
)
def test_binding(args, kwargs, expected):
    assert _testing.describe(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _testing.add(1), "add() missing 1 required positional argument: 'b'"),
        (lambda: _testing.add(), "add() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: _testing.add(1, 2, 3), "add() takes 2 positional arguments but 3 were given"),
        (lambda: _testing.add(1, a=2), "add() got multiple values for argument 'a'"),
        (lambda: _testing.add(1, c=2), "add() got an unexpected keyword argument 'c'"),
        (lambda: _testing.describe(1), "describe() missing 1 required keyword-only argument: 'c'"),
        (lambda: _testing.only_positional(a=1),
         "only_positional() got some positional-only arguments passed as keyword arguments: 'a'"),
        (lambda: _testing.only_positional(1, 2, 3), "only_positional() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: _testing.add("x", 1), "add() argument 'a' must be int, not str"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_attributes_and_dict():
    fn = _testing.add
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == ("add", "add", "nuvra_core._testing", "Adds two integers.")
    fn.custom = 1
    assert fn.__dict__.pop("custom") == 1
    assert type(fn) is _native.native_function
    assert _testing.Counter.step.__qualname__ == "Counter.step"


def test_methods_bind_on_instances_and_classes():
    c = _testing.Counter(3)
    assert c.step() == 4 and c.step(by=2) == 6
    assert _testing.Counter.step(c, 10) == 16
    assert inspect.ismethod(c.step) and c.step.__self__ is c
    assert str(inspect.signature(c.step)) == "(by=1)"
    assert _testing.Counter.from_text("7").value == 7
    assert _testing.Counter.double(4) == 8
    assert c.doubled == 32


def test_wrapping_by_classmethod_staticmethod_property():
    class Holder:
        made = classmethod(_testing.describe)
        plain = staticmethod(_testing.add)
        total = property(lambda self: 5)

    made = Holder.made(c=1)
    assert made[0] is Holder
    assert Holder().plain(2, 3) == 5


@pytest.fixture
def describe():
    yield _testing.describe
    _testing.describe.__dict__.pop("__isabstractmethod__", None)  # the module's function is shared


def test_abstractmethod_mark_is_honoured(describe):
    class Base(abc.ABC):
        run = abc.abstractmethod(describe)

    with pytest.raises(TypeError, match="abstract"):
        Base()

    class Concrete(Base):
        def run(self):
            return "ran"

    assert Concrete().run() == "ran"


def test_functools_wraps_over_native_function():
    @functools.wraps(_testing.add)
    def wrapper(*args, **kwargs):
        return _testing.add(*args, **kwargs) * 10

    assert wrapper.__name__ == "add" and wrapper.__wrapped__ is _testing.add
    assert str(inspect.signature(wrapper)) == "(a, b)"
    assert wrapper(1, 2) == 30


def test_pickles_by_reference():
    assert pickle.loads(pickle.dumps(_testing.add)) is _testing.add
    assert pickle.loads(pickle.dumps(_testing.Counter.step)) is _testing.Counter.step


def test_pydantic_validators_from_native_functions():
    class Model(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(ignored_types=(_native.native_function,))
        x: int
        y: int = 0
        check_x = pydantic.field_validator("x")(_testing.doubling_validator)

    assert Model(x=3).x == 6
    with pytest.raises(pydantic.ValidationError, match="too far"):
        _testing.Point(x=999, y=999)
    assert _testing.Point(x=1, y=2).norm1() == 3
    with pytest.raises(pydantic.ValidationError, match="x must not be negative"):
        _testing.Point(x=-1)


def test_traceback_names_native_frame():
    with pytest.raises(ValueError, match="boom") as info:
        _testing.fail("boom")
    names = [entry.name for entry in info.traceback]
    assert "fail" in names
