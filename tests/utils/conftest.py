import threading

import pytest


def run_in_fresh_thread(fn):
    """Runs fn on a new thread, where no event loop exists yet; returns its value or raises its error."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(10)
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def in_thread():
    return run_in_fresh_thread
