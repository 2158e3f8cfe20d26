"""Native coroutines await Python awaitables and are awaited by asyncio."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import tracemalloc
import warnings
import weakref

import pytest

from nuvra_core import _testing
from nuvra_core.utils.coroutine import is_coroutine


def test_marked_as_coroutine_functions():
    assert inspect.iscoroutinefunction(_testing.add_async)
    assert asyncio.iscoroutinefunction(_testing.add_async)
    assert not inspect.iscoroutinefunction(_testing.add)
    coro = _testing.add_async(1, 2)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    coro.close()


async def test_results_both_ways():
    assert await _testing.add_async(2, 3) == 5

    async def python_value():
        await asyncio.sleep(0)
        return "from python"

    assert await _testing.await_value(python_value()) == "from python"
    assert await _testing.sleep_then(0.001, "later") == "later"
    assert await _testing.chain(100) == 100


async def test_endless_recursion_through_native_awaits_raises_recursion_error():
    # Each level awaits the next native coroutine: C calls nest until Python's limit stops them.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no level may be left "never awaited"
        with pytest.raises(RecursionError):
            await _testing.chain(-1)
        gc.collect()
    assert await _testing.chain(500) == 500  # and the thread can recurse as deep as before


@pytest.mark.parametrize(
    "a, b",
    [(2**30 - 1, 1), (2**30, -1), (-(2**30), -5), (2**40, 2**40), (-(2**62), 7), (0, -1)],
    ids=["to-two-digits", "from-two-digits", "negative-edge", "large", "most-negative", "small"],
)
async def test_ints_both_ways_across_digit_sizes(a, b):
    assert _testing.add(a, b) == a + b
    assert await _testing.add_async(a, b) == a + b


async def test_exceptions_both_ways_with_tracebacks():
    with pytest.raises(ValueError, match="late failure") as info:
        await _testing.fail_after(0, "late failure")
    assert "fail_after" in [entry.name for entry in info.traceback]

    async def python_failure():
        await asyncio.sleep(0)
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner") as info:
        await _testing.await_value(python_failure())
    assert "python_failure" in [entry.name for entry in info.traceback]

    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await _testing.await_value(42)


async def test_task_gather_wait_for_shield():
    task = asyncio.create_task(_testing.add_async(1, 1))
    assert await task == 2
    assert await asyncio.gather(*(_testing.add_async(i, i) for i in range(5))) == [0, 2, 4, 6, 8]
    assert await asyncio.wait_for(_testing.sleep_then(0, "ok"), timeout=1) == "ok"
    assert await asyncio.shield(_testing.sleep_then(0, "shielded")) == "shielded"


async def test_timeout_cancels_and_runs_destructors():
    log = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(_testing.guarded_sleep(10, log), timeout=0.01)
    assert log == ["cancelled", "destroyed"]


async def test_cancellation_delivered_at_native_await():
    log = []
    task = asyncio.create_task(_testing.guarded_sleep(10, log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["cancelled", "destroyed"]


async def test_ten_thousand_concurrent_native_coroutines():
    results = await asyncio.gather(*(_testing.sleep_then(0.001, i) for i in range(10_000)))
    assert results == list(range(10_000))


async def test_close_runs_destructors_and_never_awaited_warns():
    log = []
    coro = _testing.guarded_sleep(10, log)
    assert coro.send(None) is not None  # suspended at the sleep
    coro.close()
    assert log == ["destroyed"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        _testing.add_async(1, 2)
        gc.collect()


def test_a_never_awaited_coroutine_under_warnings_as_errors_is_reported_once(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, u.object)))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        _testing.add_async(1, 2)
        gc.collect()
    assert seen == [(RuntimeWarning, "add_async")]


def test_no_leak_over_many_awaits():
    async def many(n):
        for i in range(n):
            await _testing.add_async(i, 1)
            await _testing.sleep_then(0, i)

    asyncio.run(many(1_000))  # warm up caches and pools
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    asyncio.run(many(50_000))
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 256 * 1024, f"memory grew by {grown} bytes over 100,000 awaits"


def test_is_coroutine_knows_native_and_python_functions():
    async def py_coro():
        pass

    c = _testing.Counter()
    assert is_coroutine(_testing.add_async)
    assert is_coroutine(py_coro)
    assert not is_coroutine(_testing.add)
    assert not is_coroutine(lambda: None)
    assert not is_coroutine(c.step)
    assert not is_coroutine(None)


class Handoff:
    """An awaitable that gives up its iterator once awaited, so only the iterator is held."""

    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        iterator, self.iterator = self.iterator, None
        return iterator


def parked(box):
    yield  # suspends with `box` alive in this frame


def cycle_through_own_awaitable():
    box = []
    coro = _testing.await_value(Handoff(parked(box)))
    box.append(coro)  # the awaited iterator holds the coroutine awaiting it
    coro.send(None)
    return weakref.ref(coro)


def cycle_through_task():
    loop = asyncio.new_event_loop()
    fut = loop.create_future()
    task = loop.create_task(_testing.await_value(Handoff(fut.__await__())))
    task._log_destroy_pending = False
    loop.run_until_complete(asyncio.sleep(0))  # the task now waits on fut, whose callback holds the task
    loop.close()
    return weakref.ref(task)


def churn(n=200):
    # Coroutine objects made and released in bulk, so later ones are reused ones.
    for i in range(n):
        coro = _testing.add_async(i, 1)
        try:
            coro.send(None)
        except StopIteration:
            pass


@pytest.mark.parametrize("reused", [False, True], ids=["new", "reused"])
@pytest.mark.parametrize("make", [cycle_through_own_awaitable, cycle_through_task])
def test_cycle_through_suspended_coroutine_is_collected(make, reused):
    if reused:
        churn()
    gc.collect()
    ref = make()
    gc.collect()
    assert ref() is None


def test_reused_coroutine_object_starts_fresh():
    old = _testing.await_value(Handoff(parked([])))
    old.send(None)
    old_ref = weakref.ref(old)
    old.close()
    del old
    assert old_ref() is None
    churn()
    coros = [_testing.add_async(i, 2) for i in range(100)]
    for i, coro in enumerate(coros):
        assert (coro.cr_running, coro.cr_await, coro.__name__, coro.__qualname__) == (
            False, None, "add_async", "add_async")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == i + 2
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
    waiting = _testing.await_value(Handoff(parked([])))
    waiting.send(None)
    assert gc.is_tracked(waiting)  # from its first wait, a cycle through it can be found
    waiting.close()


async def test_a_lambda_body_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(_testing.add_async_lambda)
    assert await _testing.add_async_lambda(2, 3) == 5


def test_a_lambda_coroutine_reads_its_captures_after_its_function_is_gone():
    # The frame reads the captures from the function's closure after it waits: the coroutine keeps
    # the function until its frame is gone.
    value = ["captured"]
    coros = []
    for i in range(50):
        coros.append(_testing.capturing_coroutine(value, f"s{i}")(0.001))  # the function dies here
    gc.collect()

    async def main():
        return await asyncio.gather(*coros)

    assert asyncio.run(main()) == [(value, f"s{i}") for i in range(50)]


async def test_a_lambda_awaiting_a_stream_group_built_in_the_same_statement(redis_server):
    # The group's references are given back once each: a second release would free the client,
    # stream and group names the caller still holds.
    import redis.asyncio as aioredis

    client = aioredis.from_url(redis_server.url)
    stream, group = "".join(["braced-", str(id(client))]), "".join(["g-", str(id(client))])  # ours alone
    # Counted with no garbage about: some clients (redis-py 5.0) leave each command's frames, and
    # the arguments in them, in reference cycles until the collector runs.
    gc.collect()
    held = [sys.getrefcount(x) for x in (client, stream, group)]
    for _ in range(3):
        assert await _testing.recreate_group_in_one_statement(client, stream, group) is None
    gc.collect()
    assert [sys.getrefcount(x) for x in (client, stream, group)] == held
    assert [g["name"] for g in await client.xinfo_groups(stream)] == [group.encode()]
    await client.delete(stream)
    await client.aclose()


class _Held:
    pass


def _finish_by_send(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def _finish_by_throw(coro):
    coro.send(None)  # suspended in its sleep
    try:
        coro.throw(asyncio.CancelledError())
    except asyncio.CancelledError:
        return "cancelled"


@pytest.mark.parametrize(
    "make, finish, expected",
    [
        (lambda: _testing.add_async(1, 2), _finish_by_send, 3),
        (lambda: _testing.await_value(_testing.add_async(2, 2)), _finish_by_send, 4),
        (lambda: _testing.sleep_then(0, "v"), _finish_by_send, "v"),
        (lambda: _testing.sleep_then(0, "v"), _finish_by_throw, "cancelled"),
    ],
)
def test_a_finished_coroutine_keeps_no_frame_of_its_caller(make, finish, expected):
    def caller():
        held = _Held()
        assert finish(make()) == expected
        return weakref.ref(held)

    ref = caller()
    assert ref() is None


async def _ready(value):
    return value


async def _awaiting(coro):
    return await coro


def _still_reached(caller):
    """Which of the weak references `caller` returns still reach their object, with reference counts
    alone to free them."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        return [r() is not None for r in caller()]
    finally:
        if collecting:
            gc.enable()


def _finish_by(step):
    def finish(coro):
        try:
            while True:
                step(coro)
        except StopIteration as stop:
            return stop.value

    return finish


@pytest.mark.parametrize("wrap", [lambda r: (r,), lambda r: None], ids=["tuple", "none"])
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda v: _testing.sleep_then(0, v), id="after-a-wait"),
        pytest.param(lambda v: _testing.await_value(_ready(v)), id="at-once"),
    ],
)
@pytest.mark.parametrize(
    "finish",
    [
        pytest.param(_finish_by(next), id="next"),
        pytest.param(_finish_by(lambda c: c.__next__()), id="__next__"),
        pytest.param(_finish_by(lambda c: next(c.__await__())), id="next-of-await"),
        pytest.param(lambda c: _finish_by_send(_awaiting(c)), id="awaited-by-python"),
    ],
)
def test_a_finished_coroutine_keeps_neither_its_callers_frame_nor_its_result(finish, make, wrap):
    # StopIteration carries the result and, raised through a frame, a traceback holding that frame
    # and its callers: whatever kept one past the finish would keep them all.
    def caller():
        held, result = _Held(), _Held()
        value = wrap(result)
        assert finish(make(value)) == value  # a tuple is the value itself, not arguments
        return weakref.ref(held), weakref.ref(result)

    assert _still_reached(caller) == [False, False]


@pytest.mark.parametrize("wrap", [lambda r: (r,), lambda r: None], ids=["tuple", "none"])
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda v: _testing.sleep_then(0, v), id="after-a-wait"),
        pytest.param(lambda v: _testing.await_value(_ready(v)), id="at-once"),
    ],
)
def test_an_await_of_a_coroutine_nothing_else_holds_keeps_neither_its_callers_frame_nor_its_result(make, wrap):
    # Here the interpreter's await takes the value and drops the coroutine at once, and the finish
    # goes through the one StopIteration lent for it: emptied as the coroutine goes.
    async def awaiting(value):
        return await make(value)

    def caller():
        held, result = _Held(), _Held()
        value = wrap(result)
        assert _finish_by_send(awaiting(value)) == value
        return weakref.ref(held), weakref.ref(result)

    assert _still_reached(caller) == [False, False]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring")
def test_a_stop_iteration_someone_keeps_stays_as_it_was_while_later_awaits_finish():
    # A tool that sees each raise keeps the StopIteration of every await: the next finishes must
    # neither reuse nor empty one it holds.
    monitoring = sys.monitoring
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    kept = []
    monitoring.use_tool_id(tool, "kept-stops")
    try:
        monitoring.register_callback(tool, monitoring.events.RAISE, lambda code, offset, exc: kept.append(exc))
        monitoring.set_events(tool, monitoring.events.RAISE)

        async def awaiting():
            return [await _testing.add_async(i, 10) for i in range(3)] + [await _testing.await_value(_ready((4,)))]

        assert _finish_by_send(awaiting()) == [10, 11, 12, (4,)]
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.RAISE, None)
        monitoring.free_tool_id(tool)
    stops = [(e.value, e.args) for e in kept if type(e) is StopIteration and e.value != [10, 11, 12, (4,)]]
    assert stops == [(10, (10,)), (11, (11,)), (12, (12,)), ((4,), ((4,),))]

    async def later():
        return [await _testing.add_async(i, 20) for i in range(3)]

    assert _finish_by_send(later()) == [20, 21, 22]
    assert [(e.value, e.args) for e in kept if type(e) is StopIteration][:4] == stops


def _base_teacher():
    from trainers import GoodTeacher

    return GoodTeacher()


def test_a_hook_that_finishes_at_once_holds_its_answer_until_awaited_and_no_other_argument():
    # The base hooks have no frame of their own: the coroutine holds the answer their body gave.
    teacher = _base_teacher()
    sensors, action = _Held(), _Held()
    ref, action_ref = weakref.ref(sensors), weakref.ref(action)
    coro = teacher.transform_sensors(sensors, action)
    assert coro.__qualname__ == "AgentTeacher.transform_sensors" and not coro.cr_running
    del sensors, action
    assert ref() is not None and action_ref() is None
    assert _finish_by_send(coro) is ref()
    assert ref() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert asyncio.run(teacher.compute_termination({}, 0)) is False
    assert asyncio.run(teacher.compute_action_mask({}, 0)) is None


@pytest.mark.parametrize(
    "end",
    [
        pytest.param(lambda c: c.close(), id="closed"),
        pytest.param(lambda c: pytest.raises(ValueError, c.throw, ValueError("thrown")), id="thrown-into"),
    ],
)
def test_a_hook_that_finishes_at_once_ended_before_it_ran_lets_its_arguments_go(end):
    teacher = _base_teacher()
    sensors = _Held()
    ref = weakref.ref(sensors)
    coro = teacher.transform_sensors(sensors, 0)
    del sensors
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "never awaited" warning either
        end(coro)
        assert ref() is None
        del coro


def test_a_hook_that_finishes_at_once_and_is_never_awaited_warns():
    teacher = _base_teacher()
    with pytest.warns(RuntimeWarning, match="coroutine 'AgentTeacher.compute_action_mask' was never awaited"):
        teacher.compute_action_mask({}, 0)
        gc.collect()
