"""Fixtures of the orchestration tests: the blob-proxy file server and the telemetry scenarios."""

from blob_proxy import file_server, file_server_session  # noqa: F401  (fixtures)
from telemetry_scenarios import scenario, subscriber  # noqa: F401  (fixtures)
