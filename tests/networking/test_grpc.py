import asyncio
import inspect
import json
import logging
import socket
import subprocess
from concurrent import futures

import grpc
import pytest

from nuvra_core.networking import grpc as channels
from nuvra_core.networking.exception import NuvraException

SERVICE = "test.Echo"


def echo(request, context):
    return request


def fail(request, context):
    raise KeyError("missing")


async def abort_failing(request, context):
    try:
        raise ValueError("bad input: " + request.decode())
    except ValueError as e:
        await channels.abort_with_exception_async(context, e)
    return b"never"


def handlers(**methods):
    return grpc.method_handlers_generic_handler(
        SERVICE, {name: grpc.unary_unary_rpc_method_handler(fn) for name, fn in methods.items()}
    )


@pytest.fixture
def server():
    """A real grpcio server on a free loopback port with an Echo and a Fail method."""
    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    srv.add_generic_rpc_handlers((handlers(Echo=echo, Fail=fail),))
    port = srv.add_insecure_port("127.0.0.1:0")
    srv.start()
    yield f"127.0.0.1:{port}"
    srv.stop(None)


@pytest.fixture
def free_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def grpc_log(caplog):
    caplog.set_level(logging.DEBUG, logger="nuvra_core.networking.grpc")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "nuvra_core.networking.grpc"]


def test_open_channel_is_ready_and_usable(server):
    channel = channels.open_channel(server)
    try:
        assert channel.unary_unary(f"/{SERVICE}/Echo")(b"ping", timeout=5) == b"ping"
    finally:
        channel.close()


def test_open_channel_closed_when_not_kept_open(server):
    channel = channels.open_channel(server, keep_open=False)
    with pytest.raises(ValueError, match="closed channel"):
        channel.unary_unary(f"/{SERVICE}/Echo")(b"ping")


def test_open_channel_times_out_with_the_library_error(free_address):
    with pytest.raises(grpc.FutureTimeoutError):
        channels.open_channel(free_address, 1.9)


@pytest.fixture(scope="module")
def tls_pair(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1, made with openssl."""
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True,
    )
    return key.read_bytes(), cert.read_bytes()


def test_open_channel_accepts_credentials(tls_pair):
    key, cert = tls_pair
    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    srv.add_generic_rpc_handlers((handlers(Echo=echo),))
    port = srv.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    srv.start()
    try:
        tls = grpc.ssl_channel_credentials(root_certificates=cert)
        channel = channels.open_channel(f"127.0.0.1:{port}", 5, credentials=tls)
        assert channel.unary_unary(f"/{SERVICE}/Echo")(b"sealed", timeout=5) == b"sealed"
        channel.close()
        with pytest.raises(grpc.FutureTimeoutError):
            channels.open_channel(f"127.0.0.1:{port}", 1)  # the insecure default never gets ready there

        async def main():
            async_channel = await channels.open_channel_async(f"127.0.0.1:{port}", 5, credentials=tls)
            try:
                return await async_channel.unary_unary(f"/{SERVICE}/Echo")(b"async", timeout=5)
            finally:
                await async_channel.close()

        assert asyncio.run(main()) == b"async"
    finally:
        srv.stop(None)


def test_open_channel_async_logs_and_closes_when_asked(server, grpc_log):
    async def main():
        channel = await channels.open_channel_async(server, keep_open=False)
        with pytest.raises(Exception):
            await channel.unary_unary(f"/{SERVICE}/Echo")(b"x")

    asyncio.run(main())
    assert grpc_log() == [
        ("DEBUG", f"[grpc] open_channel_async(address={server}, timeout=10, keep_open=False)"),
        ("DEBUG", f"[grpc] waiting for channel readiness: {server}"),
        ("DEBUG", f"[grpc] channel ready: {server}"),
    ]


def test_open_channel_async_times_out(free_address):
    async def main():
        return await channels.open_channel_async(free_address, 1.7)

    with pytest.raises(TimeoutError) as caught:
        asyncio.run(main())
    assert str(caught.value) == f"Timed out after 1s waiting for gRPC channel to {free_address} to become ready"


def test_open_channel_async_checks_arguments_when_called():
    assert inspect.iscoroutinefunction(channels.open_channel_async)
    with pytest.raises(TypeError, match="'address' must be str"):
        channels.open_channel_async(b"127.0.0.1:1")
    with pytest.raises(TypeError, match="'timeout' must be a number"):
        channels.open_channel_async("127.0.0.1:1", "10")


def test_channel_available_is_a_tcp_check(server, free_address, grpc_log):
    assert channels.is_channel_available(server) is True
    assert channels.is_channel_available(free_address) is False
    for address in ["127.0.0.1", "a:b:1", "127.0.0.1:x", "127.0.0.1:65536"]:
        assert channels.is_channel_available(address) is False
    assert grpc_log() == []


def test_aborted_call_carries_the_record():
    async def main():
        srv = grpc.aio.server()
        srv.add_generic_rpc_handlers((handlers(Fail=abort_failing),))
        port = srv.add_insecure_port("127.0.0.1:0")
        await srv.start()
        try:
            async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as channel:
                with pytest.raises(grpc.aio.AioRpcError) as caught:
                    await channel.unary_unary(f"/{SERVICE}/Fail")("\u00e9t\u00e9".encode(), timeout=5)
                return caught.value
        finally:
            await srv.stop(None)

    error = asyncio.run(main())
    assert error.code() == grpc.StatusCode.ABORTED
    data = json.loads(error.details())
    assert list(data) == ["nuvra_version", "image_version", "error_type", "error_message", "stack_trace"]
    assert data["error_type"] == "ValueError" and data["error_message"] == "bad input: \u00e9t\u00e9"
    assert data["stack_trace"].startswith("Traceback") and "abort_failing" in data["stack_trace"]
    record = NuvraException.from_json(error.details())
    local = NuvraException("", "", "")
    assert (record.nuvra_version, record.image_version) == (list(local.nuvra_version), local.image_version)


def test_abort_refuses_a_non_exception():
    with pytest.raises(TypeError, match="'e' must be Exception, not str"):
        channels.abort_with_exception_async(None, "boom")


def test_run_wraps_a_failing_stub_call(server):
    with grpc.insecure_channel(server) as channel:
        assert channels.run(channel.unary_unary(f"/{SERVICE}/Echo"), b"hi", timeout=5) == b"hi"
        with pytest.raises(NuvraException) as caught:
            channels.run(method=channel.unary_unary(f"/{SERVICE}/Fail"), request=b"x", timeout=5)
    record = caught.value
    assert isinstance(caught.value.__context__, grpc.RpcError)
    assert record.error_type == "_InactiveRpcError" and "StatusCode.UNKNOWN" in record.error_message


def test_run_calls_and_wraps():
    def f(a, x):
        if a == 0:
            raise KeyError("gone")
        return a + x

    assert channels.run(f, 1, x=2) == 3
    with pytest.raises(NuvraException) as caught:
        channels.run(f, 0, x=2)
    assert caught.value.error_type == "KeyError" and caught.value.error_message == "'gone'"
    assert "raise KeyError" in caught.value.stack_trace


def test_run_wraps_a_record_again():
    inner = NuvraException("IOError", "disk", "trace")

    def f():
        raise inner

    with pytest.raises(NuvraException) as caught:
        channels.run(f)
    assert caught.value.error_type == "NuvraException" and caught.value.error_message == str(inner)


def test_run_lets_interrupts_through():
    def f():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        channels.run(f)


@pytest.mark.parametrize(("method", "warning"), [(None, "method is None, skipping"), (42, "method is not callable: 42, skipping")])
def test_run_skips_what_cannot_be_called(method, warning, grpc_log):
    assert channels.run(method) is None
    assert grpc_log() == [("WARNING", warning)]
