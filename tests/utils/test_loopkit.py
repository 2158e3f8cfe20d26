import asyncio
import logging
import os
import gc
import subprocess
import sys
import threading

import pytest

from nuvra_core.utils import loopkit

LOGGER = "nuvra_core.utils.loopkit"


def counts(caplog):
    prefix = "async threads running: #"
    return [int(r.getMessage()[len(prefix):]) for r in caplog.records if r.getMessage().startswith(prefix)]


def test_get_or_create_returns_the_running_loop_inside_a_coroutine():
    async def probe():
        loop = loopkit.get_or_create_event_loop()
        return loop is asyncio.get_running_loop() and loop.is_running()

    assert asyncio.run(probe())


def test_get_or_create_installs_one_loop_per_thread_until_it_is_closed(in_thread):
    def probe():
        first = loopkit.get_or_create_event_loop()
        second = loopkit.get_or_create_event_loop()
        current = asyncio.get_event_loop_policy().get_event_loop()
        first.close()
        third = loopkit.get_or_create_event_loop()
        third.close()
        return first is second is current, third is not first

    assert in_thread(probe) == (True, True)


MAIN_THREAD_PROBE = """
import asyncio, warnings
warnings.simplefilter("error", DeprecationWarning)
from nuvra_core.utils import loopkit

async def value():
    return 7

first = loopkit.get_or_create_event_loop()
same = loopkit.get_or_create_event_loop() is first is asyncio.get_event_loop_policy().get_event_loop()
bridged = loopkit.async_to_sync(value)()
asyncio.set_event_loop(mine := asyncio.new_event_loop())
print(same, bridged, loopkit.get_or_create_event_loop() is mine)
first.close(), mine.close()
"""


def test_a_main_thread_without_a_loop_gets_one_without_a_deprecation_warning():
    # The main thread is where the stock policy warns when it is asked for a loop none has set.
    done = subprocess.run([sys.executable, "-c", MAIN_THREAD_PROBE], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "True 7 True\n")


def test_get_event_loop_makes_a_new_loop_each_time_without_installing_it(in_thread):
    def probe():
        a, b = loopkit.get_event_loop(), loopkit.get_event_loop()
        try:
            with pytest.raises(RuntimeError):
                asyncio.get_event_loop_policy().get_event_loop()
            return a is not b
        finally:
            a.close()
            b.close()

    assert in_thread(probe)


def test_run_in_thread_logs_errors_and_keeps_threads_registered(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    before = len(loopkit.threads_running)
    release = threading.Event()

    def fail():
        release.wait(5)
        raise ValueError("worker broke")

    threads = [loopkit.run_in_thread(fail) for _ in range(3)]
    assert all(t.daemon and t.is_alive() for t in threads)
    release.set()
    for t in threads:
        t.join(5)
    assert counts(caplog) == [before + 1, before + 2, before + 3]
    assert loopkit.threads_running[-3:] == threads
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["Error in thread: worker broke"] * 3


def test_run_in_thread_passes_arguments_and_never_runs_a_coroutine():
    seen = []

    async def never():
        seen.append("ran")

    with pytest.warns(RuntimeWarning, match="never awaited"):
        loopkit.run_in_thread(never).join(5)
        gc.collect()
    got = []
    loopkit.run_in_thread(lambda a, b=0: got.append((a, b)), 1, b=2).join(5)
    assert seen == [] and got == [(1, 2)]


def test_run_async_in_thread_returns_the_value_and_unregisters(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    before = len(loopkit.threads_running)

    async def answer(x, *, plus):
        await asyncio.sleep(0)
        return x + plus

    assert loopkit.run_async_in_thread(answer, 40, plus=2) == 42
    assert counts(caplog) == [before + 1, before]
    assert len(loopkit.threads_running) == before


@pytest.mark.parametrize(
    "error",
    [ValueError("bad"), asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3)],
    ids=["value-error", "cancelled", "interrupt", "exit"],
)
def test_run_async_in_thread_raises_what_the_worker_raised(error):
    async def fail():
        raise error

    with pytest.raises(type(error)) as info:
        loopkit.run_async_in_thread(fail)
    assert info.value is error


def test_cancelled_task_reaches_the_caller_as_cancelled_error():
    async def cancelled():
        task = asyncio.current_task()
        asyncio.get_running_loop().call_soon(task.cancel)
        await asyncio.sleep(10)

    with pytest.raises(asyncio.CancelledError):
        loopkit.run_async_in_thread(cancelled)


def test_worker_loops_are_closed_and_leak_no_descriptors():
    loops, finalised = [], []

    async def agen():
        try:
            yield 1
            yield 2
        finally:
            finalised.append(True)

    async def body():
        loops.append(asyncio.get_running_loop())
        gen = agen()
        await gen.__anext__()
        return "done"

    loopkit.run_async_in_thread(body)
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(30):
        loopkit.run_async_in_thread(body)
    assert len(os.listdir("/proc/self/fd")) <= fds
    assert all(loop.is_closed() for loop in loops)
    assert len(finalised) == 31
