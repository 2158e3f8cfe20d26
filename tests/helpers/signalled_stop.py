"""A server run as a child with a call in flight, stopped by signals sent from the test.

``signalled_stop`` starts ``command`` (a server that serves on 127.0.0.1:``port``), runs ``call``
(a function that makes one call and waits for it) on a thread once the port is open, waits until the
hook it reaches has touched the file ``started``, sends ``signals`` 0.3 s apart and waits for the
child to end. It returns a ``Stopped`` record; the child is killed by its pid if it never ends.
"""

import asyncio
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from eventually import wait_until
from loopback import port_open


def one_call(make_client, hook_call):
    """A ``call`` for ``signalled_stop``: connects a client, makes one hook call that the stop may
    cut short, and disconnects."""

    async def call():
        client = make_client()
        await client.init()
        try:
            await hook_call(client)
        except Exception:
            pass  # the server went away under the call, as it should
        finally:
            await client.disconnect()

    return lambda: asyncio.run(call())


# The kit's bound on a stop, and the spans of `Stopped.seconds` the tests tell apart. The kit counts
# its bound from the signal's arrival, later than the test's clock starts, so a stop the bound ended
# is never under it here, and one that ended before it (a second signal, a hook cancelled) is. Load
# only delays either: an early end keeps the whole bound as its margin, the bound's own end gets 10 s.
STOP_BOUND = 5.0
BEFORE_BOUND = (0, STOP_BOUND)
AT_BOUND = (STOP_BOUND - 0.2, STOP_BOUND + 10)


@dataclass
class Stopped:
    returncode: int
    seconds: float  # from the first signal to the end of the child
    stderr: str
    port_open: bool  # the port still took connections after the end


def signalled_stop(command, env, port, started, call, signals, late=None) -> Stopped:
    """``late``, when given, is one more call, made on its own thread 0.3 s after the first signal:
    a request that reaches the server while it stops."""
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    caller = threading.Thread(target=call, daemon=True)
    latecomer = threading.Thread(target=late, daemon=True) if late else None
    try:
        assert wait_until(lambda: child.poll() is not None or port_open(port), timeout=30) and child.poll() is None, \
            child.stderr.read() if child.poll() is not None else "the server never opened its port"
        caller.start()
        assert wait_until(started.exists, timeout=10), "the hook never ran"
        asked = time.monotonic()
        for at, name in enumerate(signals):
            child.send_signal(getattr(signal, name))
            time.sleep(0.3)
            if at == 0 and latecomer:
                latecomer.start()
        child.wait(timeout=20)
        took = time.monotonic() - asked
        return Stopped(child.returncode, took, child.stderr.read(), port_open(port))
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
        for thread in (caller, latecomer):
            if thread and thread.is_alive():
                thread.join(10)
