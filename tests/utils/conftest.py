import pytest

from standins import hushkit_module, make_sensors, sensors_api  # noqa: F401  (fixtures)


@pytest.fixture(scope="session")
def shapekit():
    hushkit_module()
    from nuvra_core.utils import shapekit

    return shapekit
