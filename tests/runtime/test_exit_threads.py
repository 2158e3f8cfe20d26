"""Daemon threads inside native calls while the interpreter finalizes: the process ends cleanly,
with the main thread's exit code."""

import subprocess
import sys
import textwrap

import pytest

RUNS = 10
AT_ONCE = 5  # children at a time: each loads numpy and the kit
EXIT_CODE = 7

# Each body makes `call` in the child; three daemon threads loop on it until the interpreter ends.
# REDIS_URL and MQTT_URL stand for the session's services.
CALLS = {
    "box_sample": """
        from nuvra_core.spaces.box import Box
        call = Box(low=-1.0, high=1.0, shape=(3,)).sample
    """,
    "sensor": """
        from nuvra_core.orchestration.sensors.sensor import Sensor
        call = lambda: Sensor("s")
    """,
    "dict_sample": """
        from nuvra_core.spaces.box import Box
        from nuvra_core.spaces.dict import Dict
        from nuvra_core.spaces.discrete import Discrete
        call = Dict({"a": Box(low=0.0, high=1.0, shape=(2,)), "b": Discrete(3)}).sample
    """,
    "serializer": """
        import numpy as np
        from nuvra_core.networking.serializer import Serializer
        data = {"x": np.arange(6.0).reshape(2, 3), "y": [1, 2, 3], "z": "text"}
        call = lambda: Serializer.serialize(data)
    """,
    # Native coroutines awaiting a real Redis, each thread with a loop and a client of its own.
    "event_node_redis_calls": """
        import asyncio, uuid
        from nuvra_core.networking.tidecore import EventBase
        class Quiet(EventBase):
            async def process_message(self, message):
                return None
        async def exchange():
            n = uuid.uuid4().hex[:8]
            node = Quiet(redis_url="REDIS_URL", input_topic="in-" + n, output_topic="out-" + n, consumer_group="g-" + n)
            await node.connect()
            await node.create_consumer_group()
            await node.publish_message({"q": 1})
            await node.read_messages(count=5, block=20)
            await node.disconnect()
        call = lambda: asyncio.run(exchange())
    """,
    # Sinks meet the publisher thread, which waits with the GIL let go and calls paho. The connection
    # is made first: a publisher still connecting when the program ends cannot start, and says so.
    "telemetry_sink": """
        from nuvra_core.singletons.pulseledger import TelemetryHistorian
        historian = TelemetryHistorian()
        historian._items_limit = 10**8  # no queue-full warning: stderr stays empty
        historian.enable("run", "MQTT_URL", "exit-threads")
        historian._thread_connect.join(60)
        assert historian._thread is not None and historian._thread.is_alive()
        call = lambda: historian.sink("category", "sub", {"x": [1, 2, 3]})
    """,
    "native_coroutine_in_asyncio_run": """
        import asyncio
        from nuvra_core import _testing
        call = lambda: asyncio.run(_testing.sleep_then(0.0005, 1))
    """,
    "lambda_coroutine_in_asyncio_run": """
        import asyncio
        from nuvra_core import _testing
        call = lambda: asyncio.run(_testing.add_async_lambda(1, 2))
    """,
    # The wait (and the thread's end) comes inside the awaited Python code, below the native frame.
    "native_coroutine_awaiting_a_blocking_awaitable": """
        import asyncio, time
        from nuvra_core import _testing
        async def blocking():
            time.sleep(0.0005)
            return 1
        call = lambda: asyncio.run(_testing.await_value(blocking()))
    """,
    "native_function_calling_back_into_python": """
        import time
        from nuvra_core import _testing
        class Slow:
            def nap(self):
                time.sleep(0.0005)
        slow = Slow()
        call = lambda: _testing.call_hook(slow, "nap")
    """,
    "native_error_path": """
        from nuvra_core import _testing
        def call():
            try:
                _testing.fail("expected")
            except ValueError:
                pass
    """,
}

CHILD = """
import threading, time
{body}
def loop():
    while True:
        call()
call()  # once in the main thread: the call itself works
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("main done", flush=True)
raise SystemExit({code})
"""


@pytest.mark.parametrize("name", sorted(CALLS))
def test_daemon_threads_in_native_calls_do_not_abort_the_exit(name, redis_server, mqtt_broker):
    body = textwrap.dedent(CALLS[name]).replace("REDIS_URL", redis_server.url)
    body = body.replace("MQTT_URL", f"mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
    source = CHILD.format(body=body, code=EXIT_CODE)
    outcomes = []
    for _ in range(RUNS // AT_ONCE):
        children = [
            subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(AT_ONCE)
        ]
        for child in children:
            out, err = child.communicate(timeout=120)
            outcomes.append((child.returncode, out, err))
    bad = [o for o in outcomes if o != (EXIT_CODE, "main done\n", "")]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise, e.g. {bad[0]}"
