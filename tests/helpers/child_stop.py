"""Stopping a child the test started, by its own process: SIGTERM, then SIGKILL if it has not ended."""

import signal
import subprocess


def stop_child(process: subprocess.Popen, timeout: float = 10) -> None:
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
