"""Fixtures of the network tests: a real HTTP file server with the blob proxy (tests/helpers/blob_proxy.py)."""

import logging

import pytest
from blob_proxy import file_server, file_server_session  # noqa: F401  (fixtures)


@pytest.fixture
def wirekit_log(caplog):
    caplog.set_level(logging.DEBUG, logger="nuvra_core.networking.wirekit")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "nuvra_core.networking.wirekit"]


@pytest.fixture
def managers():
    """Builds resource managers, ``managers(cls, config)``, and stops their watchdogs after the test."""
    made = []

    def make(cls, config):
        made.append(cls(config))
        return made[-1]

    yield make
    for m in made:
        m.watchdog_thread.stop()
