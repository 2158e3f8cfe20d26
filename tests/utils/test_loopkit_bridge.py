import asyncio
import logging
import threading

import pytest

from nuvra_core import _testing
from nuvra_core.utils.loopkit import AsyncToSync, async_to_sync, asyncify, is_async_func, wrap_async


LOGGER = "nuvra_core.utils.loopkit"
BRIDGE_LINE = (
    "Running async function in a thread as there is an event loop running already. "
    "This might cause unwanted side effects."
)


def test_plain_function_is_called_once_and_no_loop_is_made(in_thread):
    calls = []

    def probe():
        value = async_to_sync(lambda x: calls.append(x) or x * 2)(4)
        with pytest.raises(RuntimeError):
            asyncio.get_event_loop_policy().get_event_loop()
        return value

    assert in_thread(probe) == 8 and calls == [4]


def test_calls_in_a_thread_without_loop_share_one_installed_loop(in_thread):
    async def running_loop():
        return asyncio.get_running_loop()

    def probe():
        first = async_to_sync(running_loop)()
        second = async_to_sync(running_loop)()
        try:
            return first is second, first.is_closed(), first is asyncio.get_event_loop_policy().get_event_loop()
        finally:
            first.close()

    assert in_thread(probe) == (True, False, True)


def test_call_from_a_running_loop_runs_on_a_worker_thread(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    async def where(x):
        return threading.get_ident(), x

    def sync_helper():
        return async_to_sync(where)(7)

    async def main():
        return threading.get_ident(), sync_helper(), sync_helper()

    caller, (worker1, v1), (worker2, v2) = asyncio.run(main())
    assert (v1, v2) == (7, 7)
    assert caller not in (worker1, worker2)
    assert [r.getMessage() for r in caplog.records].count(BRIDGE_LINE) == 2


def test_native_coroutine_functions_are_bridged(in_thread):
    assert in_thread(lambda: async_to_sync(_testing.add_async)(2, 3)) == 5


def test_coroutine_error_is_raised_as_the_same_object(in_thread):
    error = KeyError("k")

    async def fail():
        raise error

    with pytest.raises(KeyError) as info:
        in_thread(lambda: async_to_sync(fail)())
    assert info.value is error


def test_coroutine_failing_with_the_no_loop_text_is_not_run_again(in_thread):
    runs = []

    async def work():
        runs.append(1)
        raise RuntimeError("There is no current event loop in thread 'x'.")

    with pytest.raises(RuntimeError, match="no current event loop"):
        in_thread(lambda: async_to_sync(work)())
    assert runs == [1]


class FlakyPolicy(asyncio.DefaultEventLoopPolicy):
    """Fails to provide a loop once, with the text the bridge retries on."""

    def __init__(self):
        super().__init__()
        self.failures = 1

    def get_event_loop(self):
        raise RuntimeError("There is no current event loop in thread 'worker'.")

    def new_event_loop(self):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("There is no current event loop in thread 'worker'.")
        return super().new_event_loop()


def test_failure_to_get_a_loop_is_retried_under_asyncio_run(in_thread):
    runs = []

    async def work():
        runs.append(asyncio.get_running_loop())
        return "ok"

    old = asyncio.get_event_loop_policy()
    asyncio.set_event_loop_policy(FlakyPolicy())
    try:
        assert in_thread(lambda: async_to_sync(work)()) == "ok"
    finally:
        asyncio.set_event_loop_policy(old)
    assert len(runs) == 1 and runs[0].is_closed()


def test_asynchronous_generator_function_is_refused_by_the_loop(in_thread):
    async def agen():
        yield 1

    def probe():
        try:
            async_to_sync(agen)()
        finally:
            asyncio.get_event_loop_policy().get_event_loop().close()

    with pytest.raises(TypeError):
        in_thread(probe)


class Holder:
    async def method(self, x):
        return x


@pytest.mark.parametrize(
    "func, expected",
    [
        (len, False),
        (lambda: None, False),
        (Holder, False),
        (Holder.method, True),
        (Holder().method, True),
        (_testing.add_async, True),
        (Holder.method.__get__, False),
    ],
    ids=["builtin", "lambda", "class", "coroutine-function", "bound-method", "native", "method-wrapper"],
)
def test_is_async_func(func, expected):
    assert bool(is_async_func(func)) is expected


def test_is_async_func_counts_asynchronous_generator_functions():
    async def agen():
        yield 1

    assert is_async_func(agen)


def test_wrap_async_and_asyncify():
    assert wrap_async(Holder.method) is Holder.method
    wrapped = wrap_async(lambda a, b=1: a + b)
    assert wrapped.__name__ == "wrapper" and is_async_func(wrapped)
    assert asyncio.run(wrapped(1, b=2)) == 3

    def fail():
        raise ValueError("sync failure")

    with pytest.raises(ValueError, match="sync failure"):
        asyncio.run(asyncify(fail)())


def test_bridge_as_method_decorator_gets_no_instance(in_thread):
    class Service:
        @AsyncToSync
        async def double(x):
            return 2 * x

    assert in_thread(lambda: Service().double(21)) == 42
    assert AsyncToSync.__doc__.startswith("A class to run async functions in a synchronous way.")
    assert "attached to a different loop" in AsyncToSync.__doc__
    assert async_to_sync(len).fn is len
