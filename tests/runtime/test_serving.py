"""What every component server does with the port it is given: one outside 0-65535 is refused on
either protocol with the OverflowError a socket's bind raises (gRPC once took it modulo 65536, so
70000 served on 4464 and -1 on 65535), and 0 listens on a free port it reports."""

import importlib
from pathlib import Path

import pytest
from loopback import port_open
from remote_components import CONTROLLER, PERCEPTOR

import nuvra_core

EXAMPLES = Path(nuvra_core.__file__).parent / "examples"
SCRIPTS = {"sim": EXAMPLES / "demo" / "sim" / "server.py", "remote_agent": EXAMPLES / "remote_agent" / "agent.py",
           "remote_perceptor": PERCEPTOR, "remote_controller": CONTROLLER}


def make_in_process(kind):
    return importlib.import_module(f"nuvra_core.networking.{kind}.server").make_in_process


@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("kind", list(SCRIPTS))
@pytest.mark.parametrize("port", [70000, 65536, -1])
async def test_a_port_outside_the_range_is_refused(kind, protocol, port):
    with pytest.raises(OverflowError, match="port must be 0-65535"):
        await make_in_process(kind)(str(SCRIPTS[kind]), "127.0.0.1", port, {}, protocol=protocol)


@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("kind", list(SCRIPTS))
async def test_port_0_listens_on_a_free_port(kind, protocol):
    server = await make_in_process(kind)(str(SCRIPTS[kind]), "127.0.0.1", 0, {}, protocol=protocol)
    try:
        assert 0 < server.port <= 65535 and port_open(server.port)
    finally:
        await server.stop()
