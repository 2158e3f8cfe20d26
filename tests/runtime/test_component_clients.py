"""What every component client does with a peer that is not a working server: init() bounds its
wait for the channel (a closed port or a listener that speaks no gRPC fails at once with the kit's
ConnectionError, a peer that never answers with the kit's TimeoutError after the caller's
time-out; both name the address), and an HTTP reply that is not JSON names its status and body."""

import asyncio

import pytest
from loopback import Listener, free_port

from nuvra_core import NuvraConnectionError, NuvraTimeoutError
from nuvra_core.networking.remote_agent import client as agent_client
from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_perceptor import client as perceptor_client
from nuvra_core.networking.sim import client as sim_client

CLIENTS = {"sim": sim_client, "remote_agent": agent_client, "remote_perceptor": perceptor_client,
           "remote_controller": controller_client}


@pytest.fixture(params=list(CLIENTS))
def make_client(request):
    module = CLIENTS[request.param]
    return lambda address, protocol="grpc": module.make(run_id="r", sim_id="s", env_id="e", address=address,
                                                        protocol=protocol, init_client=False)


@pytest.fixture(params=["closed", "garbage"])
def unreachable(request):
    if request.param == "closed":
        yield f"127.0.0.1:{free_port()}"
        return
    with Listener(reply=b"SSH-2.0-not-grpc\r\n" * 4) as listener:
        yield listener.address


async def test_an_address_that_speaks_no_grpc_fails_fast(make_client, unreachable):
    client = make_client(unreachable)
    # The time-out is the guard of a hang only: the channel's failure ends the wait first.
    with pytest.raises(NuvraConnectionError, match=f"^could not connect to {unreachable}: the connection failed$"):
        await asyncio.wait_for(client.init(timeout=60), 120)
    assert client._transport is None


async def test_a_silent_peer_times_out_after_the_callers_bound(make_client):
    with Listener(stall=True) as listener:
        client = make_client(listener.address)
        with pytest.raises(NuvraTimeoutError, match=f"^could not connect to {listener.address}: not ready after 0.5 s$"):
            await asyncio.wait_for(client.init(timeout=0.5), 60)
    assert client._transport is None


PAGE = b"<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"


async def test_an_http_error_page_names_the_status_and_the_body(make_client, route_server):
    route_server.add("POST", "/", 502, PAGE, content_type="text/html")
    client = make_client(f"127.0.0.1:{route_server.port}", "http")
    await client.init()
    try:
        with pytest.raises(NuvraConnectionError) as failed:
            await client.make()
    finally:
        await client.disconnect()
    assert str(failed.value) == f"HTTP 502 from http://127.0.0.1:{route_server.port}/ is not a JSON reply: {PAGE.decode()}"
