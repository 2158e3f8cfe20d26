import threading

import pytest

from standins import hushkit_module, make_sensors  # noqa: F401  (fixtures)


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


@pytest.fixture(scope="session")
def shapekit():
    hushkit_module()
    from nuvra_core.utils import shapekit

    return shapekit
