"""Least stand-ins for neighbouring modules that are not installed yet, and shared fixtures.

A stand-in is used only when the real module cannot be imported, and offers exactly the
contract the space utilities rely on.
"""

import importlib
import sys
import types

import pytest

HUSHKIT_MODULE = "nuvra_core.utils.hushkit"


def _hushkit_stand_in() -> types.ModuleType:
    """`apply()` installs the kit's warning and log filters; shapekit only needs the call to return."""
    module = types.ModuleType(HUSHKIT_MODULE)
    module.apply = lambda: None
    return module


def hushkit_module() -> types.ModuleType:
    try:
        return importlib.import_module(HUSHKIT_MODULE)
    except ImportError:
        sys.modules[HUSHKIT_MODULE] = module = _hushkit_stand_in()
        return module


@pytest.fixture
def make_sensors():
    from nuvra_core.orchestration.sensors.sensor import Sensor

    def make(*names, mapping=None):
        return [Sensor(sensor_name=n, sensor_mapping=mapping) for n in names]

    return make
