"""Remote proxies against a real loopback HTTP server that answers the hook protocol with a real user class."""

import asyncio
import base64
import copy
import inspect
import json
import pickle
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from loop_ticks import LoopTicks
import numpy as np
import pytest

from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.serializer import Serializer
from nuvra_core.orchestration.agent.farbrainstub import (
    RemoteProxyAgentCoach,
    RemoteProxyAgentController,
    RemoteProxyAgentOrchestrator,
    RemoteProxyAgentTeacher,
    RemoteRPCMixin,
)
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.proto.brevantic.v1 import main_pb2


class UserTeacher(AgentTeacher):
    """The implementation behind the server: real hooks of a user class."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return float(transformed_sensors["x"]) * 2 + sim_reward

    async def compute_success_criteria(self, transformed_sensors, action):
        return transformed_sensors["x"] > 1

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return ["x", "y"]

    async def transform_sensors(self, sensors, action):
        return {"sensors": sensors, "action": action}

    async def get_custom_action_space(self):
        raise ValueError("no space here")

    def compute_action(self, transformed_sensors):
        return [1, 2]

    def compute_selection(self, transformed_sensors):
        return 0


def encode(value):
    return base64.b64encode(Serializer.serialize(value).SerializeToString()).decode("ascii")


def decode(text):
    message = main_pb2.DataType()
    message.ParseFromString(base64.b64decode(text))
    return Deserializer.deserialize(message)


# Replies by path, for the failure cases; "/" answers through the user class.
CANNED = {
    "/not-json": (200, b"<html>oops</html>"),
    "/null-result": (200, b'{"result": null}'),
    "/empty": (200, b"{}"),
    "/list": (200, b"[1, 2]"),
    "/error-text": (200, b'{"error": "boom"}'),
    "/error-object": (200, b'{"error": {"code": 7}}'),
    "/both": (200, json.dumps({"result": encode(5), "error": "ignored"}).encode()),
    "/failed-status": (500, json.dumps({"result": encode("fine")}).encode()),
    "/none-result": (200, json.dumps({"result": encode(None)}).encode()),
}


class Server:
    def __init__(self):
        self.requests, self.implementation = [], UserTeacher()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                server.requests.append((self.path, self.headers["Content-Type"], body))
                status, reply = CANNED.get(self.path.split("?")[0], (200, None))
                if reply is None:
                    reply = json.dumps(server.answer(body)).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answer(self, body):
        try:
            result = getattr(self.implementation, body["method"])(*[decode(p) for p in body["params"]])
            if asyncio.iscoroutine(result):
                result = asyncio.run(result)
            return {"result": encode(result)}
        except Exception as error:  # the peer reports any failure of the hook as an error reply
            return {"error": f"{type(error).__name__}: {error}"}

    def params(self, index=-1):
        return [decode(p) for p in self.requests[index][2]["params"]]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def closed_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


@pytest.fixture
def silent_url():
    """A listener that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/"
    listener.close()


def run(coroutine):
    return asyncio.run(coroutine)


def test_teacher_hooks_through_the_user_class(server):
    proxy = RemoteProxyAgentTeacher(server.url + "/")
    assert run(proxy.compute_reward({"x": np.float32(2.0)}, 1, 0.5)) == pytest.approx(4.5)
    path, content_type, body = server.requests[-1]
    assert content_type == "application/json" and list(body) == ["method", "params"]
    assert body["method"] == "compute_reward" and server.params() == [{"x": pytest.approx(2.0)}, 1, 0.5]
    assert run(proxy.compute_success_criteria({"x": 3}, None)) is True and server.params() == [{"x": 3}, None]
    assert list(run(proxy.filtered_sensor_space())) == ["x", "y"] and server.requests[-1][2]["params"] == []
    assert run(proxy.transform_sensors({"s": 1}, "a")) == {"sensors": {"s": 1}, "action": "a"}
    assert run(proxy.is_compute_done({"x": 3}, 0)) is False  # the peer's own combination, success and not ended


def test_error_reply_names_address_and_hook(server):
    proxy = RemoteProxyAgentTeacher(server.url + "/")
    with pytest.raises(RuntimeError) as caught:
        run(proxy.compute_reward({}, 1, 0.5))
    assert str(caught.value) == f"[RPC Error] {server.url}/ compute_reward: KeyError: 'x'"
    # Raised from the failure's text (redacted), not chained to the raw error.
    assert isinstance(caught.value.__cause__, RuntimeError) and caught.value.__context__ is None
    assert str(caught.value.__cause__) == "KeyError: 'x'"


@pytest.mark.parametrize("path, ending", [
    ("/not-json", "Expecting value"),
    ("/null-result", "'NoneType' object has no attribute 'encode'"),
    ("/empty", ": Unknown RPC error"),
    ("/list", "Unknown RPC error"),
    ("/error-text", ": boom"),
    ("/error-object", ": {'code': 7}"),
])
def test_failed_replies(server, path, ending):
    with pytest.raises(RuntimeError, match="^" + f"[RPC Error] {server.url}{path} compute_termination: ".replace(
            "[", r"\[").replace("]", r"\]")) as caught:
        run(RemoteProxyAgentTeacher(server.url + path).compute_termination({}, 0))
    assert ending in str(caught.value)


@pytest.mark.parametrize("path, value", [("/both", 5), ("/failed-status", "fine"), ("/none-result", None)])
def test_result_wins(server, path, value):
    assert run(RemoteProxyAgentTeacher(server.url + path).compute_action_mask({}, 0)) == value


def test_parameters_of_each_proxy(server):
    url = server.url + "/"
    assert list(run(RemoteProxyAgentController(url).compute_action({"x": 1}))) == [1, 2]
    assert server.params() == [{"x": 1}]
    assert run(RemoteProxyAgentOrchestrator(url).compute_selection({"x": 1})) == 0 and server.params() == [{"x": 1}]
    run(RemoteProxyAgentController(url).transform_sensors("s", "a"))
    run(RemoteProxyAgentCoach(url).transform_sensors("s", "a"))
    assert server.params() == ["s", "a"] and server.params(-2) == ["s", "a"]
    with pytest.raises(TypeError):
        RemoteProxyAgentController(url).compute_action({"x": 1}, "action")
    assert not hasattr(RemoteProxyAgentCoach, "compute_action_mask") and not hasattr(RemoteProxyAgentTeacher, "reset")
    count = len(server.requests)
    RemoteProxyAgentTeacher(url).compute_reward({}, 0, 0).close()  # never awaited: nothing sent
    assert len(server.requests) == count


def test_custom_action_space_is_none_on_failure(server, closed_url, caplog):
    assert run(RemoteProxyAgentTeacher(server.url + "/").get_custom_action_space()) is None  # an error reply
    assert run(RemoteProxyAgentTeacher(closed_url).get_custom_action_space()) is None
    assert "No custom action space" in caplog.text
    assert run(RemoteProxyAgentTeacher(server.url + "/both").get_custom_action_space()) == 5
    assert server.requests[-1][2]["params"] == []


def test_unreachable_peer(closed_url):
    proxy = RemoteProxyAgentTeacher(closed_url)
    with pytest.raises(RuntimeError, match=r"^\[RPC Error\] .* compute_reward: .*Connection refused"):
        run(proxy.compute_reward({}, 0, 0))


def test_bad_addresses_are_rpc_errors():
    for url in ("no-scheme", "gopher://127.0.0.1/"):
        with pytest.raises(RuntimeError, match=r"^\[RPC Error\] "):
            RemoteRPCMixin(url)._rpc("reset", [])


def test_a_silent_peer_is_bounded_and_the_loop_keeps_running(silent_url):
    proxy = RemoteProxyAgentTeacher(silent_url, timeout=0.5)

    async def main():
        started = time.monotonic()
        async with LoopTicks(0.01) as ticks:  # fine enough that a loaded machine still shows many
            with pytest.raises(RuntimeError, match=r"^\[RPC Error\] .* compute_reward: "):
                await proxy.compute_reward({}, 0, 0)
        return time.monotonic() - started, ticks.count

    elapsed, ticks = run(main())
    assert elapsed < 3 and ticks >= 5  # the loop ran other work while the call waited


def test_credentials_and_query_are_redacted(closed_url):
    url = closed_url.replace("http://", "http://user:s3cret@") + "?token=abc123"
    with pytest.raises(RuntimeError) as caught:
        RemoteRPCMixin(url)._rpc("reset", [])
    text = str(caught.value)
    assert "s3cret" not in text and "abc123" not in text and "<redacted>" in text


# The message was redacted, but the chained requests error showed "/rpc?token=..." in any printed traceback.
@pytest.mark.parametrize("secret_part", ["?token=Tok-S3cret", "user:Tok-S3cret@"])
def test_no_secret_in_the_printed_traceback_or_its_chain(closed_url, secret_part):
    import traceback

    url = closed_url + secret_part if secret_part.startswith("?") else closed_url.replace("://", "://" + secret_part)
    with pytest.raises(RuntimeError) as caught:
        RemoteRPCMixin(url)._rpc("reset", [])
    printed = "".join(traceback.format_exception(caught.value))
    assert "Tok-S3cret" not in printed and ("<redacted>" in printed or "user:**********@" in printed)
    cause = caught.value.__cause__
    assert cause is not None and "Max retries exceeded" in str(cause)  # the library's reason is kept
    chain, seen = [caught.value], 0
    while chain and seen < 10:
        error = chain.pop()
        seen += 1
        assert "Tok-S3cret" not in str(error) and "Tok-S3cret" not in repr(error.args)
        chain += [e for e in (error.__cause__, error.__context__) if e is not None]


def test_serializer_errors_are_unwrapped_and_nothing_is_sent(server):
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: "):
        run(RemoteProxyAgentTeacher(server.url + "/").compute_reward(object(), 0, 0))
    assert server.requests == []


@pytest.mark.parametrize("call, text", [
    (lambda: RemoteRPCMixin(None), "'url' must be str"),
    (lambda: RemoteProxyAgentCoach(b"x"), "'url' must be str"),
    (lambda: RemoteRPCMixin("http://h")._rpc(1, []), "'method' must be str"),
    (lambda: RemoteRPCMixin("http://h")._rpc("m", ()), "'params' must be list"),
    (lambda: RemoteRPCMixin("http://h", timeout=0), "'timeout' must be a positive number"),
    (lambda: RemoteRPCMixin("http://h", 5), "positional"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_pickle_and_deepcopy_carry_the_address():
    proxy = RemoteProxyAgentTeacher("http://127.0.0.1:1/", timeout=3)
    proxy.extra = 1
    for twin in (pickle.loads(pickle.dumps(proxy)), copy.deepcopy(proxy)):
        assert twin is not proxy and (twin.url, twin.timeout, twin.extra) == (proxy.url, 3, 1)
    for cls in (RemoteProxyAgentTeacher, RemoteProxyAgentController, RemoteProxyAgentCoach):
        assert inspect.iscoroutinefunction(cls.transform_sensors) and cls.__mro__[1] is RemoteRPCMixin
