import importlib
import sys
import threading
import types

import pytest

HUSHKIT = "nuvra_core.utils.hushkit"


def _hushkit_or_stand_in():
    """shapekit imports hushkit and calls its `apply()`, relying only on the call returning. Until the
    module is installed, a stand-in with that one function takes its place, before anything in the
    session imports shapekit."""
    try:
        importlib.import_module(HUSHKIT)
    except ImportError:
        stand_in = types.ModuleType(HUSHKIT)
        stand_in.apply = lambda: None
        sys.modules[HUSHKIT] = stand_in


_hushkit_or_stand_in()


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


@pytest.fixture
def make_sensors():
    from nuvra_core.orchestration.sensors.sensor import Sensor

    def make(*names, mapping=None):
        return [Sensor(sensor_name=n, sensor_mapping=mapping) for n in names]

    return make


@pytest.fixture(scope="session")
def shapekit():
    from nuvra_core.utils import shapekit

    return shapekit
