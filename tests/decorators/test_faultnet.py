import asyncio
import inspect
import sys

import pytest

from nuvra_core.decorators.faultnet import faultnet
from nuvra_core.utils.faultkit import get_exception_details


class Worker:
    def __init__(self):
        self.handled = []

    def handle_exception(self, e, name):
        self.handled.append((e, name, get_exception_details(e)))
        return "ignored"

    @faultnet()
    def work(self, x, *, fail=None):
        if fail is not None:
            raise fail
        return x * 2

    @faultnet()
    async def work_async(self, x, fail=None):
        await asyncio.sleep(0)
        if fail is not None:
            raise fail
        return x * 2


class Bare:
    @faultnet()
    def work(self, fail):
        raise fail


def test_return_value_passes_through_and_metadata_is_not_copied():
    w = Worker()
    assert w.work(21) == 42 and w.handled == []
    assert Worker.work.__name__ == "wrapped"
    assert Worker.work.__qualname__ == "faultnet.<locals>.decorator.<locals>.wrapped"
    assert Worker.work.__doc__ is None


def test_exception_goes_to_the_handler_with_the_function_name():
    w = Worker()
    error = ValueError("broken")
    assert w.work(1, fail=error) is None
    [(e, name, (error_type, message, trace))] = w.handled
    assert e is error and name == "work"
    assert (error_type, message) == ("ValueError", "broken")
    assert trace.splitlines()[-1] == "ValueError: broken"


def test_without_handler_the_same_exception_is_raised():
    error = KeyError("k")
    with pytest.raises(KeyError) as info:
        Bare().work(error)
    assert info.value is error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(1), asyncio.CancelledError()])
def test_base_exceptions_pass_untouched(error):
    w = Worker()
    with pytest.raises(type(error)):
        w.work(1, fail=error)
    assert w.handled == []


def test_other_handler_name_and_instance_attribute_handler():
    seen = []

    class Custom:
        handle_exception = None

        @faultnet("on_error")
        def work(self):
            raise RuntimeError("x")

    c = Custom()
    c.on_error = lambda e, name: seen.append((type(e), name))
    assert c.work() is None and seen == [(RuntimeError, "work")]


def test_handler_error_propagates_with_the_original_as_context():
    class Failing:
        def handle_exception(self, e, name):
            raise TypeError("handler broke")

        @faultnet()
        def work(self):
            raise ValueError("original")

    with pytest.raises(TypeError, match="handler broke") as info:
        Failing().work()
    assert isinstance(info.value.__context__, ValueError)


def test_non_string_handler_name_fails_when_an_exception_is_caught():
    class Odd:
        @faultnet(3)
        def work(self, fail):
            if fail:
                raise ValueError("x")
            return "fine"

    assert Odd().work(False) == "fine"
    with pytest.raises(TypeError) as info:
        Odd().work(True)
    assert isinstance(info.value.__context__, ValueError)


def test_coroutine_method_errors_are_routed_when_awaited():
    w = Worker()
    assert inspect.iscoroutinefunction(Worker.work_async)
    assert asyncio.run(w.work_async(2)) == 4
    error = ValueError("async broken")
    assert asyncio.run(w.work_async(2, error)) is None
    assert [(e, name) for e, name, _ in w.handled] == [(error, "work_async")]


def test_coroutine_handler_is_awaited_while_the_exception_is_handled():
    ran = []

    class AsyncHandled:
        async def handle_exception(self, e, name):
            await asyncio.sleep(0)  # the handled exception survives a trip through the event loop
            ran.append((str(e), name, sys.exc_info()[1] is e, get_exception_details(e)[0]))

        @faultnet()
        async def work(self):
            raise ValueError("late")

    async def main():
        result = await AsyncHandled().work()
        return result, sys.exc_info()

    assert asyncio.run(main()) == (None, (None, None, None))
    assert ran == [("late", "work", True, "ValueError")]


def test_coroutine_method_without_handler_raises_to_the_awaiting_code():
    class NoHandler:
        @faultnet()
        async def work(self):
            raise LookupError("nobody")

    with pytest.raises(LookupError, match="nobody"):
        asyncio.run(NoHandler().work())
