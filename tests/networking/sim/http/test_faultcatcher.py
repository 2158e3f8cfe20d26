import asyncio
import json

import pytest
from aiohttp import web
from aiohttp.test_utils import TestClient, TestServer

from nuvra_core.networking.exception import NuvraException
from nuvra_core.networking.sim.http.faultcatcher import http_faultcatcher, http_faultcatcher_async


def handler_raising(error):
    async def handler(request):
        """Handles one request."""
        if error is not None:
            raise error
        return web.json_response({"ok": True})

    return handler


def test_sync_wrapper_returns_results_and_raises_records():
    def double(x, *, factor=2):
        """Doubles."""
        if x is None:
            raise ValueError("no value")
        return x * factor

    wrapped = http_faultcatcher(double)
    assert (wrapped.__name__, wrapped.__doc__, wrapped(3, factor=3)) == ("double", "Doubles.", 9)
    with pytest.raises(NuvraException) as info:
        wrapped(None)
    record = info.value
    assert (record.error_type, record.error_message) == ("Exception", "no value")
    assert record.stack_trace.rstrip().endswith("ValueError: no value")
    assert isinstance(record.__context__, ValueError)
    own = NuvraException(error_type="Custom", error_message="m", stack_trace="t")
    with pytest.raises(NuvraException) as info:
        http_faultcatcher(lambda: (_ for _ in ()).throw(own))()
    assert info.value is own


async def test_async_wrapper_answers_500_with_the_record():
    app = web.Application()
    app.router.add_get("/ok", http_faultcatcher_async(handler_raising(None)))
    app.router.add_get("/fail", http_faultcatcher_async(handler_raising(ValueError("bad input"))))
    async with TestClient(TestServer(app, host="127.0.0.1")) as client:
        ok = await client.get("/ok")
        assert ok.status == 200 and await ok.json() == {"ok": True}
        failed = await client.get("/fail")
        assert failed.status == 500 and failed.content_type == "application/json"
        body = json.loads(await failed.text())
        assert list(body) == ["nuvra_version", "image_version", "error_type", "error_message", "stack_trace"]
        assert body["error_type"] == "Exception" and body["error_message"] == "bad input"
        assert body["stack_trace"].rstrip().endswith("ValueError: bad input")


async def test_async_wrapper_lets_records_and_cancellation_through():
    own = NuvraException(error_type="Custom", error_message="m", stack_trace="t")
    with pytest.raises(NuvraException) as info:
        await http_faultcatcher_async(handler_raising(own))(None)
    assert info.value is own and info.value.error_type == "Custom"
    with pytest.raises(asyncio.CancelledError):
        await http_faultcatcher_async(handler_raising(asyncio.CancelledError()))(None)
    wrapped = http_faultcatcher_async(handler_raising(None))
    assert wrapped.__name__ == "handler" and wrapped.__doc__ == "Handles one request."
    assert asyncio.iscoroutinefunction(wrapped)


async def test_a_result_that_cannot_be_awaited_is_a_500_reply():
    reply = await http_faultcatcher_async(lambda request: 42)(None)
    assert reply.status == 500 and "can't be used in 'await' expression" in json.loads(reply.text)["error_message"]
