"""Spaces name their sensors through the sensor module; until it is installed, a stand-in
with its contract (``Sensor(sensor_name)``, ``.name``, ``generate_random_sensor_name()``) takes its place."""

import importlib
import sys
import types
import uuid

import pytest

SENSOR_MODULE = "nuvra_core.orchestration.sensors.sensor"


def _stand_in() -> types.ModuleType:
    module = types.ModuleType(SENSOR_MODULE)

    class Sensor:
        """What spaces use of a sensor: construction by name and the ``name`` attribute."""

        def __init__(self, sensor_name, description=None, sensor_mapping=None, normalize=False, normalizer=None, schema=None):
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


def sensor_module() -> types.ModuleType:
    try:
        return importlib.import_module(SENSOR_MODULE)
    except ImportError:
        sys.modules[SENSOR_MODULE] = module = _stand_in()
        return module


@pytest.fixture(scope="session")
def sensors_api():
    return sensor_module()


@pytest.fixture
def make_sensors(sensors_api):
    def make(*names):
        return [sensors_api.Sensor(sensor_name=n) for n in names]

    return make
