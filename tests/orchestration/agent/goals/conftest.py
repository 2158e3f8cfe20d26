from telemetry_scenarios import scenario, subscriber  # noqa: F401  (fixtures)
