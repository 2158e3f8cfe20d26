"""Least stand-ins for neighbouring modules that are not installed yet.

Each is used only when the real module cannot be imported, and offers exactly the contract
the spaces and space utilities rely on.
"""

import importlib
import sys
import types
import uuid

import pytest

SENSOR_MODULE = "nuvra_core.orchestration.sensors.sensor"
HUSHKIT_MODULE = "nuvra_core.utils.hushkit"


def _sensor_stand_in() -> types.ModuleType:
    module = types.ModuleType(SENSOR_MODULE)

    class Sensor:
        """A named sensor with an optional mapping lambda, as the sensor module's ``Sensor``."""

        def __init__(self, sensor_name, description=None, sensor_mapping=None, normalize=False, normalizer=None,
                     schema=None):
            self.name = sensor_name
            self.id = str(uuid.uuid4())
            self._mapping = sensor_mapping

        def has_lambda(self):
            return self._mapping is not None

        def sense(self, observation):
            if self._mapping is None:
                raise RuntimeError(f"Sensor '{self.name}' has no mapping function.")
            value = self._mapping(observation)
            if value is None:
                raise RuntimeError(f"Sensor '{self.name}' returned None for inputs.")
            return value

    module.Sensor = Sensor
    module.generate_random_sensor_name = lambda: str(uuid.uuid4())
    return module


def _hushkit_stand_in() -> types.ModuleType:
    module = types.ModuleType(HUSHKIT_MODULE)
    module.calls = 0

    def apply():
        module.calls += 1

    module.apply = apply
    return module


def _load(name, make):
    try:
        return importlib.import_module(name)
    except ImportError:
        sys.modules[name] = module = make()
        return module


def sensor_module() -> types.ModuleType:
    return _load(SENSOR_MODULE, _sensor_stand_in)


def hushkit_module() -> types.ModuleType:
    return _load(HUSHKIT_MODULE, _hushkit_stand_in)


@pytest.fixture(scope="session")
def sensors_api():
    return sensor_module()


@pytest.fixture
def make_sensors(sensors_api):
    def make(*names, mapping=None):
        return [sensors_api.Sensor(sensor_name=n, sensor_mapping=mapping) for n in names]

    return make
