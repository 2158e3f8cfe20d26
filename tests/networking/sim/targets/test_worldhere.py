"""SimLocal: a simulator the user runs himself, reached at the configured local address."""

from __future__ import annotations

import logging

import pytest

from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.sim.targets.worldhere import SimLocal
from nuvra_core.networking.strategy import SimStrategy

LOGGER = "nuvra_core.networking.sim.targets.worldhere"


def local(address="10.1.2.3:4000"):
    return TrainerConfig(target={"local": {"address": address}})


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_started_from_construction_at_the_configured_address():
    config = local()
    first, second = SimLocal("sim-a", config, 5001), SimLocal("sim-b", config, 5002.0)
    assert type(first).__mro__[1] is SimStrategy
    assert first.get_status() is SimStatus.SIM_STARTED and first.get_id() == "sim-a"
    assert first.config is config.target.local and second.port == 5002 and type(second.port) is int
    # the address is the configured one, whatever port the manager allocated
    assert first.get_address() == second.get_address() == "10.1.2.3:4000"
    assert SimLocal("sim-c", TrainerConfig(), 1).get_address() == "localhost:1337"


def test_start_stop_and_logs_only_warn(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    t = SimLocal("sim-a", local(), 1)
    t.set_status(SimStatus.SIM_CLIENT_CONNECTED)
    stamp = t.get_status_ts()
    assert t.start() is None and t.start(version="2.0") is None
    assert t.stop() is None and t.print_logs() is None
    warn = logging.WARNING
    assert messages(caplog) == [
        (warn, "Local environment - not starting the simulator, start it manually"),
        (warn, "Local environment - not starting the simulator, start it manually"),
        (warn, "Local environment - not stopping the simulator"),
        (warn, "Local environment - logs are not available"),
    ]
    assert t.get_status() is SimStatus.SIM_CLIENT_CONNECTED and t.get_status_ts() == stamp
    assert SimLocal.ensure_is_available() is True


class Text(str):
    pass


@pytest.mark.parametrize("id, port, message", [
    ("sim-a", "1337", "argument 'port' must be int, not str"),
    ("sim-a", None, "argument 'port' must be int, not NoneType"),
    (7, "1337", "argument 'port' must be int, not str"),  # the port is checked first
    (7, 1337, "argument 'id' must be str, not int"),
    (Text("sim-a"), 1337, "argument 'id' must be str, not Text"),
])
def test_argument_checks(id, port, message, caplog):
    with pytest.raises(TypeError) as raised:
        SimLocal(id, local(), port)
    assert str(raised.value) == message and not caplog.records
    with pytest.raises(TypeError, match="argument 'version' must be str, not NoneType"):
        SimLocal("sim-a", local(), 1).start(version=None)
