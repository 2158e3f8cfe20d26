import logging

import pytest

from nuvra_core.singletons.telemetry import Telemetry, telemetry


@pytest.mark.parametrize("opt_out, logged", [("false", True), ("true", False)])
def test_usage_events_are_logged_unless_opted_out(monkeypatch, caplog, opt_out, logged):
    monkeypatch.setenv("NUVRA_TELEMETRY_OPT_OUT", opt_out)
    with caplog.at_level(logging.DEBUG, logger="nuvra_core.singletons.telemetry"):
        assert telemetry.track("perceptor_created", {"id": "1", "name": "p"}) is None
    assert caplog.messages == (["Usage event 'perceptor_created': {'id': '1', 'name': 'p'}"] if logged else [])
    assert isinstance(telemetry, Telemetry)
