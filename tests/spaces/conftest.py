from standins import make_sensors, sensors_api  # noqa: F401  (fixtures)
