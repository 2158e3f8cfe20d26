import pytest


@pytest.fixture
def make_sensors():
    from nuvra_core.orchestration.sensors.sensor import Sensor

    def make(*names, mapping=None):
        return [Sensor(sensor_name=n, sensor_mapping=mapping) for n in names]

    return make
