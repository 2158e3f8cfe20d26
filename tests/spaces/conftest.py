from standins import make_sensors  # noqa: F401  (fixture)
