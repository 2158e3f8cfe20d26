"""A native frame waiting inside Python on a daemon thread while the interpreter shuts down."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    from nuvra_core import _testing

    # Cycles only the collector frees: the shutdown's own collection takes a while.
    keep = [[i] for i in range(1_000_000)]
    for k in keep:
        k.append(k)
    # The nap ends while the interpreter is being torn down; the native frame holding the only
    # reference to a list is still waiting inside it.
    threading.Thread(target=_testing.hold_while_calling, args=(lambda: time.sleep(0.05),), daemon=True).start()
    print("started", flush=True)
    """
)


def test_a_daemon_thread_waking_during_shutdown_does_not_crash_the_process():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "started\n", "")
