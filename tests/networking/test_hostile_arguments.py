"""The networking helpers against hostile arguments: an interrupt raised by a caller's value leaves
the call unchanged, a failing dunder is never read as a result (SystemError), and text or integers
the C++ side cannot carry are refused naming the argument, never with the binding layer's text."""

from __future__ import annotations

import asyncio
import importlib
import inspect
import sys
import types

import gymnasium
import numpy
import pytest
from hostile import (
    HOSTILE_INTS,
    HOSTILE_TEXTS,
    SHAPES,
    assert_names,
    assert_no_binding_text,
    assert_no_signal,
    in_child,
    index_raising_int,
    no_half_raised,
    passes_through,
    raising,
)

from nuvra_core.networking import (
    boutcaller,
    childrunkit,
    cratemarket,
    drillscout,
    exception,
    farcrate,
    grpc,
    hypertool,
    notewriter,
    podkit,
    podstraightkit,
    tideclip,
    tidecore,
    watchdog,
    wirekit,
    wirewarden,
)
from nuvra_core.networking.deserializer import Deserializer
from nuvra_core.networking.serializer import Serializer

HOST_KITS = {
    "worldhostkit": "sim",
    "worldkit": "sim",
    "farbrainhostkit": "remote_agent",
    "farsighthostkit": "remote_perceptor",
    "farhelmhostkit": "remote_controller",
}
SIM_KITS = ("worldhostkit", "worldkit")
REMOTE_KITS = ("farbrainhostkit", "farsighthostkit", "farhelmhostkit")
CLOSED = "127.0.0.1:9"  # the discard port: nothing listens on it here


def kit(name):
    return importlib.import_module(f"nuvra_core.networking.{HOST_KITS[name]}.{name}")


class Echo(tidecore.EventBase):
    async def process_message(self, message):
        return None


def run(value):
    """The call's result, awaited when it is awaitable."""
    if not inspect.isawaitable(value):
        return value

    async def main():
        return await value

    return asyncio.run(main())


# (id, dunders of the hostile argument, the call made with it)
DUNDER_CASES = [
    ("extract_connection_urls-status", ("__bool__",), lambda h: drillscout.extract_connection_urls({"status": h}, "ns")),
    (
        "extract_connection_urls-endpoint",
        ("__bool__",),
        lambda h: drillscout.extract_connection_urls({"status": {"simulator": {"dns": h}}}, "ns"),
    ),
    ("Serializer.serialize", ("__getattr__",), lambda h: Serializer.serialize(h)),
    ("Deserializer.deserialize_gym_unwrap_space", ("__getattr__",), lambda h: Deserializer.deserialize_gym_unwrap_space(h)),
    ("get_filename_from_url-require_extension", ("__bool__",), lambda h: wirekit.get_filename_from_url("http://h/a.b", h)),
    ("get_filename_from_url-dot_count", ("__index__",), lambda h: wirekit.get_filename_from_url("http://h/a.b", True, h)),
    ("get_extension_from_filename", ("__index__",), lambda h: wirekit.get_extension_from_filename("a.b", h)),
    ("get_free_port", ("__index__",), lambda h: wirekit.get_free_port(h)),
    ("is_port_opened", ("__index__",), lambda h: wirekit.is_port_opened(CLOSED, h)),
    ("download_file-timeout", ("__float__",), lambda h: wirekit.download_file(f"http://{CLOSED}/a", "/nonexistent/a", {}, h)),
    (
        "download_and_extract_archive-strip",
        ("__bool__",),
        lambda h: wirekit.download_and_extract_archive(f"http://{CLOSED}/a.tar.gz", "/nonexistent/d", {}, h),
    ),
    ("random_id", ("__index__",), lambda h: podkit.random_id(h)),
    ("PortForwarder-remote_port", ("__str__",), lambda h: podkit.PortForwarder("svc", h)),
    ("submit_job-training_cycles", ("__index__",), lambda h: podstraightkit.submit_job(None, None, h)),
    ("open_channel_async-timeout", ("__index__",), lambda h: grpc.open_channel_async(CLOSED, h)),
    ("is_channel_available-timeout", ("__index__",), lambda h: grpc.is_channel_available(CLOSED, h)),
    ("hypertool.is_available-timeout", ("__index__",), lambda h: hypertool.is_available(CLOSED, h)),
    ("NuvraException-error_message", ("__getattr__",), lambda h: exception.NuvraException("T", h, "trace")),
    ("EventBase-processor_idle_timeout", ("__index__",), lambda h: Echo(processor_idle_timeout=h)),
    ("Watchdog-timeout", ("__index__",), lambda h: watchdog.Watchdog(object(), h)),
    ("stop_process-check_port", ("__index__",), lambda h: childrunkit.stop_process(object(), h)),
    ("spawn-internal_port", ("__index__",), lambda h: cratemarket.ContainerBrokerClient("job").spawn("sim", "img", h)),
    (
        "NetworkMgr.call_worldwarden",
        ("__getattr__",),
        lambda h: wirewarden.NetworkMgr.call_worldwarden(types.SimpleNamespace(worldwarden=h), "stop_all"),
    ),
    ("JsonEncoder.default", ("__str__",), lambda h: notewriter.JsonEncoder().default(h)),
    ("trim_topics", ("__hash__",), lambda h: tideclip.trim_topics(None, [h])),
]
for name in HOST_KITS:
    DUNDER_CASES.append((f"{name}.stop_sim-cleanup", ("__bool__",), lambda h, n=name: kit(n).stop_sim(object(), cleanup=h)))
    DUNDER_CASES.append((f"{name}.benchmark-samples", ("__index__",), lambda h, n=name: kit(n).benchmark("x", samples=h)))
for name in SIM_KITS:
    DUNDER_CASES.append((f"{name}.create_servers-count", ("__index__",), lambda h, n=name: kit(n).create_servers(h)))


@pytest.mark.parametrize(("dunders", "call"), [c[1:] for c in DUNDER_CASES], ids=[c[0] for c in DUNDER_CASES])
def test_an_interrupt_from_an_argument_leaves_the_call(dunders, call):
    hostile = raising(*dunders)
    left = passes_through(lambda: run(call(hostile)), hostile)
    assert hostile.called, "the hostile dunder was never called: the row tests nothing"
    assert isinstance(left, KeyboardInterrupt)


@pytest.mark.parametrize(("dunders", "call"), [c[1:] for c in DUNDER_CASES], ids=[c[0] for c in DUNDER_CASES])
def test_a_failing_dunder_is_never_half_raised(dunders, call):
    hostile = raising(*dunders, error=ValueError)
    left = no_half_raised(lambda: run(call(hostile)))
    if left is not None:
        assert_no_binding_text(left)


@pytest.mark.parametrize("name", HOST_KITS)
def test_stop_sim_raises_the_truth_error_of_cleanup(name):
    with pytest.raises(ValueError, match="truth value of an array"):
        kit(name).stop_sim(object(), cleanup=numpy.zeros(3))


def test_extract_connection_urls_raises_the_truth_error_of_a_status():
    with pytest.raises(ValueError, match="truth value of an array"):
        drillscout.extract_connection_urls({"status": numpy.zeros(2)}, "ns")


def test_an_interrupt_from_the_method_leaves_grpc_run_as_it_is():
    interrupt = KeyboardInterrupt("stop")

    def method():
        raise interrupt

    with pytest.raises(KeyboardInterrupt) as caught:
        grpc.run(method)
    assert caught.value is interrupt


# (id, the argument the refusal names, the call made with the hostile text)
TEXT_CASES = [
    ("open_channel", "address", lambda t: grpc.open_channel(t)),
    ("open_channel_async", "address", lambda t: grpc.open_channel_async(t)),
    ("is_channel_available", "address", lambda t: grpc.is_channel_available(t)),
    ("hypertool.is_available", "address", lambda t: hypertool.is_available(t)),
    ("is_valid_url", "url", lambda t: wirekit.is_valid_url(t)),
    ("get_filename_from_url", "url", lambda t: wirekit.get_filename_from_url(t)),
    ("get_extension_from_filename", "filename", lambda t: wirekit.get_extension_from_filename(t)),
    ("url_is_nuvra_blob_proxy_download", "url", lambda t: wirekit.url_is_nuvra_blob_proxy_download(t)),
    ("unwrap_blob_url_from_proxy", "url", lambda t: wirekit.unwrap_blob_url_from_proxy(t)),
    ("get_nuvra_url", "url", lambda t: wirekit.get_nuvra_url(t)),
    ("is_port_opened", "address", lambda t: wirekit.is_port_opened(t)),
    ("download_file-url", "url", lambda t: wirekit.download_file(t, "/nonexistent/a")),
    ("download_file-dest_path", "dest_path", lambda t: wirekit.download_file(f"http://{CLOSED}/a", t)),
    ("download_and_extract_archive-url", "url", lambda t: wirekit.download_and_extract_archive(t, "/nonexistent/d")),
    (
        "download_and_extract_archive-dest_dir",
        "dest_dir",
        lambda t: wirekit.download_and_extract_archive(f"http://{CLOSED}/a.tar.gz", t),
    ),
    ("python_install_package", "package_name", lambda t: wirekit.python_install_package(t)),
    ("PortForwarder-service_name", "service_name", lambda t: podkit.PortForwarder(t, 80)),
    ("PortForwarder-namespace", "namespace", lambda t: podkit.PortForwarder("svc", 80, namespace=t)),
    ("PortForwarder-address", "address", lambda t: podkit.PortForwarder("svc", 80, address=t)),
    ("PortForwarder-remote_port", "remote_port", lambda t: podkit.PortForwarder("svc", t)),
    ("submit_job-namespace", "namespace", lambda t: podstraightkit.submit_job(None, None, 1, t)),
    ("extract_connection_urls-namespace", "namespace", lambda t: drillscout.extract_connection_urls({}, t)),
    (
        "extract_connection_urls-name",
        "resource",
        lambda t: drillscout.extract_connection_urls({"metadata": {"name": t}}, "ns"),
    ),
    ("TrainingEnvironmentEndpointDiscovery", "environment_name", lambda t: drillscout.TrainingEnvironmentEndpointDiscovery(t)),
    ("broker_container_id-prefix", "prefix", lambda t: farcrate.broker_container_id(t, "n")),
    ("broker_container_id-full_name", "full_name", lambda t: farcrate.broker_container_id("p", t)),
    ("broker_container_id-job_id", "job_id", lambda t: farcrate.broker_container_id("p", "n", t)),
    ("farcrate._get_image", "container_type", lambda t: farcrate._get_image(t)),
    ("ContainerBrokerClient-job_id", "job_id", lambda t: cratemarket.ContainerBrokerClient(t)),
    ("ContainerBrokerClient-compute_url", "compute_url", lambda t: cratemarket.ContainerBrokerClient("j", t)),
    ("EpisodeManagerClient-client_id", "client_id", lambda t: boutcaller.EpisodeManagerClient(t)),
    ("EpisodeManagerClient-pause_topic", "pause_topic", lambda t: boutcaller.EpisodeManagerClient("c", pause_topic=t)),
    ("InferenceNodeClient", "inference_node_id", lambda t: boutcaller.InferenceNodeClient(t)),
    ("EventBase-input_topic", "input_topic", lambda t: Echo(input_topic=t)),
    ("EventBase-consumer_name", "consumer_name", lambda t: Echo(consumer_name=t)),
    ("min_last_delivered_id", "topic", lambda t: tideclip.min_last_delivered_id(None, t)),
    (
        "Serializer.serialize_scenario_dict",
        "dict",
        lambda t: Serializer.serialize_scenario_dict(
            types.SimpleNamespace(state={t: types.SimpleNamespace(space=gymnasium.spaces.Discrete(2))})
        ),
    ),
]
for name in HOST_KITS:
    TEXT_CASES.append((f"{name}.create_client", "host", lambda t, n=name: kit(n).create_client(host=t)))
    TEXT_CASES.append((f"{name}._get_client_by_path", "path", lambda t, n=name: kit(n)._get_client_by_path(t)))
for name in REMOTE_KITS:
    TEXT_CASES.append((f"{name}.create_server", "host", lambda t, n=name: kit(n).create_server(host=t)))


@pytest.mark.parametrize("text", HOSTILE_TEXTS, ids=["lone", "embedded"])
@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in TEXT_CASES], ids=[c[0] for c in TEXT_CASES])
def test_text_utf8_cannot_carry_is_refused_naming_the_argument(argument, call, text):
    with pytest.raises(UnicodeEncodeError) as caught:
        run(call(text))
    assert_names(caught.value, argument)


# (id, the argument the refusal names, the call made with the hostile integer)
INT_CASES = [
    ("random_id", "length", lambda i: podkit.random_id(i)),
    ("submit_job", "training_cycles", lambda i: podstraightkit.submit_job(None, None, i)),
    ("get_free_port", "retry", lambda i: wirekit.get_free_port(i)),
    ("get_extension_from_filename", "dot_count", lambda i: wirekit.get_extension_from_filename("a.b", i)),
    ("get_filename_from_url", "extension_dot_count", lambda i: wirekit.get_filename_from_url("http://h/a.b", True, i)),
    ("is_port_opened", "timeout", lambda i: wirekit.is_port_opened(CLOSED, i)),
    ("open_channel_async", "timeout", lambda i: grpc.open_channel_async(CLOSED, i)),
    ("is_channel_available", "timeout", lambda i: grpc.is_channel_available(CLOSED, i)),
    ("hypertool.is_available", "timeout", lambda i: hypertool.is_available(CLOSED, i)),
    ("spawn", "internal_port", lambda i: cratemarket.ContainerBrokerClient("j").spawn("sim", "img", i)),
    ("EventBase-processor_idle_timeout", "processor_idle_timeout", lambda i: Echo(processor_idle_timeout=i)),
    ("EventBase-max_in_flight_messages", "max_in_flight_messages", lambda i: Echo(max_in_flight_messages=i)),
    ("Watchdog", "timeout", lambda i: watchdog.Watchdog(object(), i)),
    ("stop_process", "check_port", lambda i: childrunkit.stop_process(object(), i)),
]
for name in HOST_KITS:
    INT_CASES.append((f"{name}.benchmark", "samples", lambda i, n=name: kit(n).benchmark("x", samples=i)))
for name in SIM_KITS:
    INT_CASES.append((f"{name}.create_servers", "count", lambda i, n=name: kit(n).create_servers(i)))
for name in REMOTE_KITS:
    INT_CASES.append((f"{name}.create_server", "port", lambda i, n=name: kit(n).create_server(port=i)))


@pytest.mark.parametrize("integer", HOSTILE_INTS, ids=["2**63", "-2**63-1", "2**64"])
@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in INT_CASES], ids=[c[0] for c in INT_CASES])
def test_an_integer_out_of_range_is_refused_naming_the_argument(argument, call, integer):
    with pytest.raises(OverflowError) as caught:
        run(call(integer))
    assert_names(caught.value, argument)


# Calls that do nothing beyond the conversion when it succeeds.
QUICK_INT_CASES = [c for c in INT_CASES if c[0] in {"random_id", "get_free_port", "get_extension_from_filename",
                                                    "get_filename_from_url", "Watchdog",
                                                    "EventBase-processor_idle_timeout"}]


@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in QUICK_INT_CASES], ids=[c[0] for c in QUICK_INT_CASES])
def test_an_int_whose_index_raises_gets_no_binding_text(argument, call):
    try:
        run(call(index_raising_int(2)))
    except Exception as exc:  # its own ValueError, or a refusal naming the argument
        assert_no_binding_text(exc)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    "walk",
    [
        "from nuvra_core.networking.drillscout import extract_connection_urls as f\n"
        "call = lambda: f({'status': {'simulator': value}}, 'ns')",
        "from nuvra_core.networking.serializer import Serializer\ncall = lambda: Serializer.serialize(value)",
    ],
    ids=["extract_connection_urls", "Serializer.serialize"],
)
def test_a_value_holding_itself_or_nested_deep_is_refused_not_a_crash(walk, shape):
    result = in_child(
        SHAPES[shape]
        + "\n"
        + walk
        + "\ntry:\n    call()\nexcept (ValueError, RecursionError) as e:\n    print('refused', type(e).__name__)\n"
    )
    assert_no_signal(result)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("refused"), result.stdout


OPTIONAL_IMPORT = """
import sys

class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "redis.asyncio":
            raise {error}("blocked")
        return None

for loaded in [m for m in sys.modules if m == "redis" or m.startswith("redis.")]:
    del sys.modules[loaded]
sys.meta_path.insert(0, Block())
try:
    import nuvra_core.networking.{module} as m
except BaseException as e:
    print("raised", type(e).__name__)
else:
    print("loaded", {probe})
"""


@pytest.mark.parametrize(
    ("module", "probe", "missing"),
    # tidecore's fallback, plain redis, imports redis.asyncio itself: without it the import fails as one.
    [("boutcaller", "m.REDIS_AVAILABLE", "loaded False"), ("tidecore", "m.redis.__name__", "raised ImportError")],
)
def test_the_optional_redis_import_falls_back_only_on_import_error(module, probe, missing):
    absent = in_child(OPTIONAL_IMPORT.format(error="ImportError", module=module, probe=probe))
    assert absent.stdout.strip() == missing, absent.stderr[-2000:]
    interrupted = in_child(OPTIONAL_IMPORT.format(error="KeyboardInterrupt", module=module, probe=probe))
    assert interrupted.stdout.strip() == "raised KeyboardInterrupt", interrupted.stderr[-2000:]


def test_search_path_entries_reach_the_child_unchanged(monkeypatch):
    seen = {}

    class Popen:
        def __init__(self, words, env, start_new_session):
            seen["env"] = env

    monkeypatch.setattr(sys, "path", ["", "/opt/a\udcffb", "/opt/c"])
    monkeypatch.setattr("subprocess.Popen", Popen)
    childrunkit.run_command_in_subprocess("true")
    assert seen["env"]["PYTHONPATH"] == "/opt/a\udcffb:/opt/c"


class _Watchdog:
    def __init__(self, stop_error):
        self.stop_error = stop_error

    def stop(self):
        if self.stop_error:
            raise self.stop_error("stop failed")


@pytest.mark.parametrize(("stop_error", "leaves"), [(RuntimeError, ValueError), (KeyboardInterrupt, KeyboardInterrupt)])
def test_network_mgr_keeps_the_first_error_unless_a_cleanup_is_interrupted(monkeypatch, stop_error, leaves):
    class Built:
        def __init__(self, config):
            self.watchdog_thread = _Watchdog(stop_error)

    class Failing:
        def __init__(self, config):
            raise ValueError("second manager failed")

    monkeypatch.setattr("nuvra_core.networking.sim.worldwarden.SimMgr", Built)
    monkeypatch.setattr("nuvra_core.networking.remote_agent.farbrainwarden.RemoteAgentMgr", Failing)
    with pytest.raises(leaves):
        wirewarden.NetworkMgr(None)


@pytest.mark.parametrize("name", SIM_KITS)
def test_create_servers_raises_a_cancellation_over_an_ordinary_failure(monkeypatch, name):
    module = kit(name)
    outcomes = iter(["process", ValueError("start failed"), asyncio.CancelledError()])
    stopped = []

    async def create_server(protocol, port, env_init):
        outcome = next(outcomes)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    async def stop_sim(process, cleanup=True):
        stopped.append(process)

    monkeypatch.setattr(module, "create_server", create_server)
    monkeypatch.setattr(module, "stop_sim", stop_sim)
    with pytest.raises(asyncio.CancelledError):
        run(module.create_servers(3))
    assert stopped == ["process"]
