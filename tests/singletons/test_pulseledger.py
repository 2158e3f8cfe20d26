import json
import re
import sys
import time

import pytest
from telemetry_scenarios import Subscriber


def messages(subscriber, topic, count):
    payloads = subscriber.on(topic, count)
    return [json.loads(p) for p in payloads], payloads


def events(subscriber, topic, count):
    """The events of the first `count` events' batches on `topic`, oldest first."""
    envelopes, _ = messages(subscriber, topic, 1)
    deadline = time.monotonic() + 10
    while sum(len(json.loads(e["data"])) for e in envelopes) < count and time.monotonic() < deadline:
        time.sleep(0.02)
        envelopes, _ = messages(subscriber, topic, len(envelopes) + 1)
    return [event for e in envelopes for event in json.loads(e["data"])]


def test_batches_reach_the_topic_in_order(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        pulseledger.sink("before", "enable", {{"dropped": True}})
        pulseledger.enable("run-a", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", source="unit")
        connected()
        first_id = pulseledger._client_id
        for i in range(25):
            pulseledger.sink("goal", "is_in_boundary", {{"i": i, "text": "caf\\u00e9"}})
        time.sleep(1.0)
        pulseledger.sink("trainer")
        time.sleep(0.5)
        report(client_id=first_id, same=TelemetryHistorian() is pulseledger,
               daemon=[pulseledger._thread.daemon, pulseledger._thread_stats.daemon])
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    envelopes, payloads = messages(subscriber, "/job/run-a", 4)
    assert [len(json.loads(e["data"])) for e in envelopes] == [10, 10, 5, 1]
    assert all(list(e) == ["data", "datacontenttype"] and e["datacontenttype"] == "application/json" for e in envelopes)
    events = [event for e in envelopes for event in json.loads(e["data"])]
    assert [e["data"].get("i") for e in events[:25]] == list(range(25))
    assert list(events[0]) == ["run_id", "source", "category", "category_sub", "data"]
    assert events[0] == {"run_id": "run-a", "source": "unit", "category": "goal", "category_sub": "is_in_boundary",
                         "data": {"i": 0, "text": "caf\u00e9"}}
    assert events[25] == {"run_id": "run-a", "source": "unit", "category": "trainer", "category_sub": "", "data": {}}
    # The batch text escapes non-ASCII; the envelope escapes that text's backslashes and quotes once more.
    assert payloads[0].isascii() and b'\\"text\\": \\"caf\\\\u00e9\\"' in payloads[0]
    assert b'{"data": "[{\\"run_id\\": \\"run-a\\", ' in payloads[0]
    assert re.fullmatch(r"unit-[0-9a-f]{32}", out["client_id"]) and out["same"] and out["daemon"] == [True, True]
    started = f"Historian Started (MQTT Endpoint: '127.0.0.1:{mqtt_broker.port}', Topic: '/job/run-a')"
    assert ["DEBUG", started] in out["lines"]
    assert ["DEBUG", "Items Sinked to topic '/job/run-a': 0 (last 60s - 0.0 items/s)"] in out["lines"]
    assert not any(level in ("WARNING", "ERROR") for level, _ in out["lines"])
    # The statistics thread sleeps for a minute, yet the interpreter exits at once.
    assert out["seconds"] < 8


def test_no_moniker_then_a_later_enable_connects(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        pulseledger.enable("run-b")
        pulseledger.sink("dropped")
        pulseledger.enable("run-b", "run `nuvra historian start`")
        failed_after_missing = pulseledger._is_failed
        pulseledger.enable("run-b", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", topic="custom/topic", source=None)
        ids = [pulseledger._client_id]
        pulseledger.sink("c", "s", [1, 2])  # queued while the connection is made
        connected()
        time.sleep(0.5)
        report(failed=failed_after_missing, client_id=ids[0], topic=pulseledger._topic)
        """)
    out = s.finish()
    assert out["lines"][:2] == [
        ["WARNING", "Could not enable the historian as the moniker_mqtt (None) was missing"],
        ["WARNING", "Could not enable the historian as the moniker_mqtt was not set, run `nuvra historian start` to "
                    "start the historian before training."],
    ]
    assert out["failed"] is False and out["topic"] == "custom/topic"
    assert out["client_id"].startswith("None-")
    envelopes, _ = messages(subscriber, "custom/topic", 1)
    assert [json.loads(e["data"]) for e in envelopes] == [
        [{"run_id": "run-b", "source": None, "category": "c", "category_sub": "s", "data": [1, 2]}]]
    assert not subscriber.on("/job/run-b", 1, timeout=0.2)


def test_every_enable_makes_a_new_client_id(scenario, mqtt_broker):
    s = scenario(f"""
        url = "mqtt://{mqtt_broker.host}:{mqtt_broker.port}"
        pulseledger.enable("r", url)
        first = pulseledger._client_id
        pulseledger.enable("r", url)
        connected()
        time.sleep(0.3)
        report(ids=[first, pulseledger._client_id], alive=pulseledger._thread.is_alive())
        """)
    out = s.finish()
    assert out["ids"][0] != out["ids"][1] and out["alive"]


NOT_A_URL = "the moniker is not a URL of the form mqtt://user:password@host:port"


@pytest.mark.parametrize(
    "moniker, shown",
    [
        ("mqtt://user:secret@127.0.0.1:{port}", "mqtt://127.0.0.1:{port}': [Errno 111] Connection refused"),
        ("mqtt://127.0.0.1", "mqtt://127.0.0.1': the moniker names no port (mqtt://host:port)"),
        ("mqtt://:{port}", "mqtt://:{port}': the moniker names no host (mqtt://host:port)"),
        ("127.0.0.1:{port}", "127.0.0.1:{port}': the moniker names no host (mqtt://host:port)"),
        ("mqtt://127.0.0.1:99999", f"mqtt://127.0.0.1:99999': {NOT_A_URL}"),
        # A URL parser refuses these; the password was once shown as it was given.
        ("mqtt://user:secret@[::1:{port}", f"mqtt://[::1:{{port}}': {NOT_A_URL}"),
        # the parser takes "sec" for the port here, and its error quoted it
        ("mqtt://user:sec/ret@127.0.0.1:{port}", f"mqtt://127.0.0.1:{{port}}': {NOT_A_URL}"),
        ("user:secret@127.0.0.1:{port}", "127.0.0.1:{port}': the moniker names no host (mqtt://host:port)"),
        ("mqtt://127.0.0.1:{port}?token=secret", "mqtt://127.0.0.1:{port}?<redacted>': [Errno 111] Connection refused"),
    ],
    ids=["refused-with-credentials", "no-port", "no-host", "no-scheme", "port-out-of-range", "unparsable-ipv6",
         "slash-in-password", "credentials-without-scheme", "query"],
)
def test_failed_connection_switches_the_channel_off(scenario, closed_port, mqtt_broker, moniker, shown):
    # The warning once never said why.
    s = scenario(f"""
        pulseledger.enable("run-c", {moniker.format(port=closed_port)!r})
        connected()
        failed, thread = pulseledger._is_failed, pulseledger._thread
        pulseledger.enable("run-c", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        pulseledger.sink("dropped")
        report(failed=failed, thread=thread is None, items=len(pulseledger._items), topic=pulseledger._topic)
        """)
    out = s.finish()
    assert out["lines"] == [["WARNING", f"Could not connect to the MQTT Broker at '{shown.format(port=closed_port)}"]]
    assert out["failed"] and out["thread"] and out["items"] == 0 and out["topic"] == "/job/run-c"
    assert not any(piece in text for piece in ("secret", "sec", "ret") for _, text in out["lines"])
    assert "secret" not in out["stderr"]


def test_silent_broker_is_given_up_in_the_background(scenario, silent_listener):
    # `enable` once held its caller for the whole wait; now the run goes on while it connects.
    # Told by what enable returned to, not by its speed: a busy machine is slow either way.
    s = scenario(f"""
        pulseledger._connect_timeout_s = 1.0
        pulseledger.enable("run-d", "mqtt://127.0.0.1:{silent_listener}")
        given_up_at_return = pulseledger._is_failed
        pulseledger.sink("queued")
        queued = len(pulseledger._items)
        connected()
        report(given_up_at_return=given_up_at_return, queued=queued, failed=pulseledger._is_failed,
               thread=pulseledger._thread is None, left=len(pulseledger._items), dropped=pulseledger._items_dropped)
        """)
    out = s.finish()
    assert out["given_up_at_return"] is False and out["queued"] == 1
    assert out["failed"] and out["thread"] and (out["left"], out["dropped"]) == (0, 1)
    assert out["lines"].count(["DEBUG", "Waiting for MQTT Broker connection..."]) == 2
    warning = (f"Could not connect to the MQTT Broker at 'mqtt://127.0.0.1:{silent_listener}': "
               "no acknowledgement within 1.0 s")
    assert out["lines"][-1] == ["WARNING", warning]
    assert out["returncode"] == 0 and out["seconds"] < 8


# CPython 3.12 starts no thread once the main thread has ended (while the interpreter waits for the
# program's last threads); 3.13 does until finalization begins.
STARTS_THREADS_AT_EXIT = sys.version_info >= (3, 13)


def test_a_connection_made_while_the_interpreter_ends_publishes_or_switches_the_channel_off_in_one_line(
        scenario, held_broker):
    # Where its publisher cannot start then, the connecting thread's failure is one line, not a
    # traceback; where it can, the channel publishes as ever.
    s = scenario(f"""
        import threading

        def last_worker():
            deadline = time.monotonic() + 15
            while threading.main_thread().is_alive() and time.monotonic() < deadline:
                time.sleep(0.02)
            print("ENDING", flush=True)  # the broker accepts the connection now
            while not pulseledger._is_failed and pulseledger._thread is None and time.monotonic() < deadline:
                time.sleep(0.02)
            pulseledger.sink("late")
            while not pulseledger._is_failed and pulseledger._items and time.monotonic() < deadline:
                time.sleep(0.02)  # taken by the publisher
            report(failed=pulseledger._is_failed, items=len(pulseledger._items),
                   publishing=pulseledger._thread is not None and pulseledger._thread.is_alive())

        pulseledger.enable("run-x", "mqtt://127.0.0.1:{held_broker.port}")
        # The connection is under way (paho's network thread runs) when the main thread ends.
        while not any(t.name.startswith("paho-mqtt-client-") for t in threading.enumerate()):
            time.sleep(0.01)
        threading.Thread(target=last_worker).start()
        """)
    s.wait_line("ENDING")
    held_broker.answer()
    out = s.finish()
    assert out["returncode"] == 0 and "Traceback" not in out["stderr"], out["stderr"]
    assert out["items"] == 0
    warnings = [line for line in out["lines"] if line[0] != "DEBUG"]
    if STARTS_THREADS_AT_EXIT:
        assert not out["failed"] and out["publishing"] and warnings == []
    else:
        assert out["failed"] and not out["publishing"]
        assert warnings == [
            ["WARNING", f"Could not start the telemetry publisher for the MQTT Broker at "
                        f"'mqtt://127.0.0.1:{held_broker.port}': can't create new thread at interpreter shutdown"]]


def test_repeated_enable_returns_at_once(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        url = "mqtt://{mqtt_broker.host}:{mqtt_broker.port}"
        pulseledger.enable("run-r", url)
        connected()
        took = []
        for _ in range(3):
            started = time.monotonic()
            pulseledger.enable("run-r", url)
            took.append(time.monotonic() - started)
        pulseledger.sink("after", "", 1)
        connected()
        time.sleep(0.5)
        report(took=took)
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    assert max(out["took"]) < 0.2
    envelopes, _ = messages(subscriber, "/job/run-r", 1)
    assert [e["category"] for env in envelopes for e in json.loads(env["data"])] == ["after"]


def test_none_is_data_of_its_own_and_left_out_data_is_an_empty_object(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        pulseledger.enable("run-n", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        pulseledger.sink("none", "", None)
        pulseledger.sink("left-out")
        time.sleep(0.5)
        report()
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    envelopes, _ = messages(subscriber, "/job/run-n", 1)
    assert [e["data"] for env in envelopes for e in json.loads(env["data"])] == [None, {}]


@pytest.mark.parametrize("password, reached", [("s3cret%40word", True), ("wrong", False)], ids=["right", "wrong"])
def test_broker_with_a_login(scenario, login_mqtt_broker, login_subscriber, password, reached):
    # The moniker's user and password were once dropped, so such a broker could never be reached;
    # a refused login then waited out the whole bound (20 waiting lines) and never said why.
    user = login_mqtt_broker.login[0]
    s = scenario(f"""
        pulseledger.enable("run-l", "mqtt://{user}:{password}@127.0.0.1:{login_mqtt_broker.port}")
        pulseledger.sink("c", "", 1)
        connected()
        time.sleep(0.5)
        report(failed=pulseledger._is_failed)
        """)
    out = s.finish()
    assert out["failed"] is not reached
    assert len(login_subscriber.on("/job/run-l", 1, timeout=1.0 if reached else 0.3)) == (1 if reached else 0)
    assert not any(password in text or "s3cret" in text for _, text in out["lines"])
    if not reached:
        assert out["lines"][-1] == ["WARNING", f"Could not connect to the MQTT Broker at "
                                               f"'mqtt://127.0.0.1:{login_mqtt_broker.port}': the broker refused "
                                               "the connection: Not authorized"]
        assert out["lines"].count(["DEBUG", "Waiting for MQTT Broker connection..."]) <= 2


@pytest.mark.parametrize("password, reached", [("right", True), ("wrong", False)])
def test_broker_on_ipv6_loopback(scenario, ipv6_mqtt_broker, password, reached):
    broker = ipv6_mqtt_broker(login=("telemetry", "right"))
    subscriber = Subscriber(broker.host, broker.port, login=broker.login)
    try:
        s = scenario(f"""
            pulseledger.enable("run-6", "mqtt://telemetry:{password}@[::1]:{broker.port}")
            connected()
            pulseledger.sink("c", "", 6)
            time.sleep(0.5)
            report(failed=pulseledger._is_failed)
            """)
        out = s.finish()
        delivered = events(subscriber, "/job/run-6", 1) if reached else subscriber.on("/job/run-6", 1, timeout=0.3)
    finally:
        subscriber.close()
    assert out["failed"] is not reached
    warnings = [text for level, text in out["lines"] if level == "WARNING"]
    if reached:
        assert [e["data"] for e in delivered] == [6] and warnings == []
        # the address as it is written with a port
        started = f"Historian Started (MQTT Endpoint: '[::1]:{broker.port}', Topic: '/job/run-6')"
        assert ["DEBUG", started] in out["lines"]
    else:
        assert delivered == [] and warnings == [
            f"Could not connect to the MQTT Broker at 'mqtt://[::1]:{broker.port}': the broker refused the "
            "connection: Not authorized"]


@pytest.mark.parametrize("scheme, reached", [("mqtts", True), ("mqtt", False)])
def test_tls_scheme_connects_with_tls(scenario, tls_mqtt_broker, scheme, reached):
    # The scheme was once ignored, so a TLS broker could never be reached.
    s = scenario(f"""
        import os
        os.environ["SSL_CERT_FILE"] = {tls_mqtt_broker.ca_file!r}  # the system's authorities, as the test makes them
        pulseledger._connect_timeout_s = 1.0
        pulseledger.enable("run-t", "{scheme}://127.0.0.1:{tls_mqtt_broker.port}")
        connected()
        report(failed=pulseledger._is_failed, connected=pulseledger._client.is_connected())
        """)
    out = s.finish()
    assert (out["connected"], out["failed"]) == (reached, not reached), out["stderr"]


def test_refused_publish_is_dropped_and_switches_the_channel_off(scenario, mqtt_broker):
    # paho reports a refused publish in its result rather than by raising; it once counted as sent.
    # (A refusal for want of a connection is not a failure: see the broker restart and the keep-alive loss below.)
    s = scenario(f"""
        import types
        import paho.mqtt.client as mqtt
        pulseledger._stats_delay_s = 1
        pulseledger.enable("run-p", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        # paho's answer when its queue is full
        pulseledger._client.publish = lambda topic, payload: types.SimpleNamespace(rc=mqtt.MQTT_ERR_QUEUE_SIZE)
        pulseledger.sink("refused", "", 1)
        time.sleep(1.5)
        report(failed=pulseledger._is_failed, alive=pulseledger._thread.is_alive(), dropped=pulseledger._items_dropped)
        """)
    out = s.finish()
    assert out["failed"] and not out["alive"] and out["dropped"] == 1
    errors = [text for level, text in out["lines"] if level == "ERROR"]
    assert errors == ["Could not send telemetry event to MQTT Broker (topic: /job/run-p): "
                      "Message queue full. (rc 15)"]
    assert "Items Sinked to topic '/job/run-p': 1" not in " ".join(text for _, text in out["lines"])


def test_publishing_resumes_after_a_broker_restart(scenario, own_mqtt_broker, restart_broker):
    # The publisher once ended at the loss: nothing was sent again until a new enable(), and the
    # events refused meanwhile were neither counted nor reported.
    url = f"mqtt://127.0.0.1:{own_mqtt_broker.port}"
    s = scenario(f"""
        def drained(seconds=10):
            deadline = time.monotonic() + seconds
            while pulseledger._items and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.3)

        pulseledger.enable("run-e", "{url}")
        connected()
        for i in range(20):
            pulseledger.sink("before", "", i)
        drained()
        print("READY", flush=True)
        sys.stdin.readline()  # the broker is stopped
        until(lambda: not pulseledger._client.is_connected())
        started = time.monotonic()
        for i in range(1000):
            pulseledger.sink("away", "", i)
        sink_seconds = time.monotonic() - started
        dropped = pulseledger._items_dropped
        print("AWAY", flush=True)
        sys.stdin.readline()  # the broker is back on its port
        until(lambda: any("' is back;" in text for _, text in lines.lines))
        for i in range(40):
            pulseledger.sink("after", "", i)
        drained()
        print("SENT", flush=True)
        sys.stdin.readline()
        report(dropped=dropped, dropped_after=pulseledger._items_dropped, sink_seconds=sink_seconds,
               alive=pulseledger._thread.is_alive(), failed=pulseledger._is_failed)
        """)
    before = Subscriber(own_mqtt_broker.host, own_mqtt_broker.port)
    s.wait_line("READY")
    assert len(events(before, "/job/run-e", 20)) == 20
    before.close()
    own_mqtt_broker.stop()
    s.send("go")
    s.wait_line("AWAY")
    restart_broker()
    after = Subscriber(own_mqtt_broker.host, own_mqtt_broker.port)
    s.send("go")
    s.wait_line("SENT")
    delivered = events(after, "/job/run-e", 40)
    s.send("go")
    out = s.finish()
    after.close()
    assert out["returncode"] == 0, out["stderr"]
    assert [e["data"] for e in delivered] == list(range(40)) and {e["category"] for e in delivered} == {"after"}
    assert out["dropped"] == out["dropped_after"] == 1000 and out["sink_seconds"] < 0.05
    assert out["alive"] and not out["failed"]
    shown = f"'mqtt://127.0.0.1:{own_mqtt_broker.port}'"
    assert [line for line in out["lines"] if line[0] in ("WARNING", "ERROR")] == [
        ["WARNING", f"Lost the connection to the MQTT Broker at {shown}: telemetry events are dropped until it is back"],
        ["WARNING", f"The connection to the MQTT Broker at {shown} is back; 1000 telemetry events were dropped "
                    "meanwhile"]]


def test_a_forked_child_publishes_on_a_connection_of_its_own(scenario, subscriber, mqtt_broker):
    # Events sunk in a child forked after enable() were once never delivered, without a word.
    s = scenario(f"""
        import os
        pulseledger.enable("run-k", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", source="forking")
        connected()
        parent_id = pulseledger._client_id
        pid = os.fork()
        if pid == 0:
            connected()
            for i in range(24):
                pulseledger.sink("child", "", i)
            deadline = time.monotonic() + 10
            while pulseledger._items and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.5)
            os._exit(0 if pulseledger._client_id != parent_id else 3)
        status = os.waitpid(pid, 0)[1]
        for i in range(10):
            pulseledger.sink("parent", "", i)  # the parent's own session is untouched by the child's
        time.sleep(0.5)
        report(status=status)
        """)
    out = s.finish()
    assert out["returncode"] == 0 and out["status"] == 0, out["stderr"]
    delivered = events(subscriber, "/job/run-k", 34)
    assert [(e["category"], e["data"]) for e in delivered] == [("child", i) for i in range(24)] + [
        ("parent", i) for i in range(10)]
    assert {e["source"] for e in delivered} == {"forking"}


def test_repeated_enable_leaves_no_threads_behind(scenario, subscriber, mqtt_broker):
    # 150 quick calls once left up to 138 threads alive.
    s = scenario(f"""
        import threading
        url = "mqtt://{mqtt_broker.host}:{mqtt_broker.port}"
        peak = 0
        for _ in range(150):
            pulseledger.enable("run-m", url)
            peak = max(peak, threading.active_count())
        connected()
        # The threads of the earlier calls end on their own, sooner on an idle machine than a busy one.
        alive = lambda: sorted(t.name.split("-sdk-")[0] for t in threading.enumerate())
        until(lambda: alive() == ["MainThread", "nuvra-telemetry-publisher", "nuvra-telemetry-stats",
                                  "paho-mqtt-client"])
        pulseledger.sink("last", "", 1)
        print("SUNK", flush=True)
        sys.stdin.readline()  # the event has arrived (or the test gave up on it)
        report(peak=peak, alive=alive())
        """)
    # The script stays until its event arrived: one sunk just before the interpreter exits may be lost.
    s.wait_line("SUNK")
    delivered = events(subscriber, "/job/run-m", 1)
    s.send("go")
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    assert out["peak"] <= 5, out["peak"]
    assert out["alive"] == ["MainThread", "nuvra-telemetry-publisher", "nuvra-telemetry-stats", "paho-mqtt-client"]
    assert [e["category"] for e in delivered] == ["last"]


def test_publish_error_loses_the_batch_and_ends_the_publisher(scenario, subscriber, mqtt_broker):
    # The events queued behind the failed batch, and those sunk afterwards, were once counted nowhere.
    s = scenario(f"""
        pulseledger._stats_delay_s = 1
        pulseledger.enable("run-f", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        circular = []
        circular.append(circular)
        pulseledger.sink("bad", "", circular)
        for i in range(13):
            pulseledger.sink("behind", "", i)
        time.sleep(0.5)
        pulseledger.sink("never")
        time.sleep(1.2)
        report(failed=pulseledger._is_failed, alive=pulseledger._thread.is_alive(),
               stats=pulseledger._thread_stats.is_alive(), dropped=pulseledger._items_dropped,
               queued=len(pulseledger._items))
        """)
    out = s.finish()
    assert out["failed"] and not out["alive"] and out["stats"] and (out["dropped"], out["queued"]) == (15, 0)
    errors = [text for level, text in out["lines"] if level == "ERROR"]
    assert errors == ["Could not send telemetry event to MQTT Broker (topic: /job/run-f): Circular reference detected"]
    stats = [text for level, text in out["lines"] if text.startswith("Items Sinked")]
    # the lost batch counts as dropped, not as sent
    assert stats[:2] == ["Items Sinked to topic '/job/run-f': 0 (last 1s - 0.0 items/s)"] * 2
    assert not subscriber.on("/job/run-f", 1, timeout=0.2)


def test_statistics_count_each_period_afresh(scenario, mqtt_broker):
    s = scenario(f"""
        pulseledger._stats_delay_s = 2
        pulseledger.enable("run-g", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        time.sleep(0.3)
        for i in range(30):
            pulseledger.sink("c", "", i)
        time.sleep(4.0)
        report()
        """)
    out = s.finish()
    stats = [text for level, text in out["lines"] if text.startswith("Items Sinked")]
    assert stats[:3] == ["Items Sinked to topic '/job/run-g': 0 (last 2s - 0.0 items/s)",
                         "Items Sinked to topic '/job/run-g': 30 (last 2s - 15.0 items/s)",
                         "Items Sinked to topic '/job/run-g': 0 (last 2s - 0.0 items/s)"]


def test_queue_is_bounded_and_drops_are_counted(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        pulseledger._items_limit = 50
        pulseledger.enable("run-h", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        sys.setswitchinterval(5.0)  # the publisher cannot take events while these are sunk
        for i in range(200):
            pulseledger.sink("c", "", i)
        dropped, queued = pulseledger._items_dropped, len(pulseledger._items)
        sys.setswitchinterval(0.005)
        print("SUNK", flush=True)
        sys.stdin.readline()  # the queued events have arrived (or the test gave up on them)
        report(dropped=dropped, queued=queued)
        """)
    # The connection is made in the background: the script stays until the events it queued arrived.
    s.wait_line("SUNK")
    envelopes, _ = messages(subscriber, "/job/run-h", 5)
    s.send("go")
    out = s.finish()
    assert (out["queued"], out["dropped"]) == (50, 150)
    warnings = [text for level, text in out["lines"] if level == "WARNING"]
    assert warnings == ["Telemetry queue is full (50 events): dropping events until the publisher catches up"]
    assert [e["data"] for env in envelopes for e in json.loads(env["data"])] == list(range(50))


def strict_json(text):
    """json.loads that refuses what standard JSON lacks (NaN, Infinity, -Infinity), as JSON.parse does."""
    def refuse(token):
        raise ValueError(f"not standard JSON: {token}")
    return json.loads(text, parse_constant=refuse)


def test_payloads_are_standard_json_with_null_for_non_finite_numbers(scenario, subscriber, mqtt_broker):
    # The bare words NaN and Infinity made a strict reader refuse the whole message, and with it
    # every other event of the batch.
    s = scenario(f"""
        import numpy as np
        pulseledger.enable("run-j", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        nan, inf = float("nan"), float("inf")
        sys.setswitchinterval(5.0)  # one batch: the publisher cannot take events while these are sunk
        pulseledger.sink("plain", "", {{"x": 1.5, "text": "NaN"}})
        pulseledger.sink("goal", "is_in_boundary", {{"value": nan, "boundary_left": -inf, "boundary_right": inf}})
        pulseledger.sink("nested", "", [1, [nan, {{"deep": [inf]}}], 2.5e-300])
        pulseledger.sink("numpy", "", {{"array": np.array([1.0, np.nan, -np.inf]), "scalar": np.float64("nan")}})
        sys.setswitchinterval(0.005)
        time.sleep(0.5)
        report()
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    payloads = subscriber.on("/job/run-j", 1)
    assert len(payloads) == 1
    batch = strict_json(strict_json(payloads[0])["data"])
    assert [(e["category"], e["data"]) for e in batch] == [
        ("plain", {"x": 1.5, "text": "NaN"}),
        ("goal", {"value": None, "boundary_left": None, "boundary_right": None}),
        ("nested", [1, [None, {"deep": [None]}], 2.5e-300]),
        ("numpy", {"array": [1.0, None, None], "scalar": None}),
    ]
    assert list(batch[1]) == ["run_id", "source", "category", "category_sub", "data"]


@pytest.mark.parametrize(
    "run_id, topic, shown",
    [
        ("a+b", None, "'/job/a+b' (made from the run id) holds '+'"),
        ("x/#", None, "'/job/x/#' (made from the run id) holds '#'"),
        ("run", "sensors/+/level", "'sensors/+/level' holds '+'"),
        ("a\0b", None, "'/job/a\\x00b' (made from the run id) holds NUL"),
    ],
    ids=["plus-in-run-id", "hash-in-run-id", "plus-in-topic", "nul-in-run-id"],
)
def test_a_topic_the_broker_refuses_is_refused_by_enable(scenario, subscriber, mqtt_broker, run_id, topic, shown):
    # Such a topic was once taken; the first publish then failed ("Publish topic cannot contain
    # wildcards"), the channel switched itself off, and the events still queued were counted nowhere.
    url = f"mqtt://{mqtt_broker.host}:{mqtt_broker.port}"
    s = scenario(f"""
        import threading
        pulseledger.enable({run_id!r}, "{url}", topic={topic!r})
        started = [pulseledger._thread_connect, pulseledger._client, pulseledger._thread]
        paho = [t.name for t in threading.enumerate() if t.name.startswith("paho")]
        for i in range(14):
            pulseledger.sink("c", "", i)
        refused = dict(failed=pulseledger._is_failed, dropped=pulseledger._items_dropped,
                       queued=len(pulseledger._items))
        pulseledger.enable("run-good", "{url}")  # a later enable with a sound topic connects
        connected()
        pulseledger.sink("good", "", 1)
        time.sleep(0.5)
        report(started=started == [None] * 3, paho=paho, **refused)
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    warnings = [text for level, text in out["lines"] if level == "WARNING"]
    assert warnings == [f"Could not enable the historian as its topic {shown}: MQTT allows no '+', '#' or NUL in a "
                        "topic to publish on"]
    assert out["started"] and out["paho"] == []
    assert (out["failed"], out["dropped"], out["queued"]) == (False, 14, 0)
    assert [e["category"] for e in events(subscriber, "/job/run-good", 1)] == ["good"]


def test_an_empty_topic_is_refused_by_enable(scenario, mqtt_broker):
    s = scenario(f"""
        pulseledger.enable("run", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", topic="")
        report(connect=pulseledger._thread_connect is None)
        """)
    out = s.finish()
    assert out["lines"] == [["WARNING", "Could not enable the historian as its topic '' is empty"]] and out["connect"]


def test_publishes_refused_while_the_client_reports_a_connection_are_counted_and_said_once(
        scenario, subscriber, mqtt_broker):
    # paho closes its socket on a missed keep-alive yet reports itself connected until it reconnects,
    # a reconnect delay later, and refuses every publish meanwhile (MQTT_ERR_NO_CONN). The publisher
    # once logged "Lost the connection" and "is back; 0 telemetry events were dropped" every 100 ms
    # (30 pairs in 3 s), and counted the refused events nowhere.
    s = scenario(f"""
        pulseledger.enable("run-q", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        connected()
        client = pulseledger._client
        client.reconnect_delay_set(3, 3)
        pulseledger.sink("before", "", 0)
        until(lambda: not pulseledger._items)
        time.sleep(0.3)
        client._sock_close()  # what paho does on a missed keep-alive
        sunk = 0
        seen_connected = 0
        started = time.monotonic()
        while time.monotonic() - started < 2.5:  # within the reconnect delay
            seen_connected += client.is_connected()
            pulseledger.sink("during", "", sunk)
            sunk += 1
            time.sleep(0.01)
        # the reconnection is the connection back, with no event needed to find it out
        until(lambda: any(" is back; " in text for _, text in lines.lines))
        back = any(" is back; " in text for _, text in lines.lines)
        for i in range(10):
            pulseledger.sink("after", "", i)
        until(lambda: not pulseledger._items)
        time.sleep(0.3)
        report(sunk=sunk, dropped=pulseledger._items_dropped, seen_connected=seen_connected, back=back)
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    assert out["seen_connected"] > out["sunk"] // 2  # the client did report a connection meanwhile
    assert out["back"]
    delivered = events(subscriber, "/job/run-q", 1 + out["sunk"] - out["dropped"] + 10)
    during = [e["data"] for e in delivered if e["category"] == "during"]
    # every event sunk is either published or counted as dropped
    assert len(during) + out["dropped"] == out["sunk"] and out["dropped"] > 0
    assert [e["data"] for e in delivered if e["category"] == "after"] == list(range(10))
    shown = f"'mqtt://{mqtt_broker.host}:{mqtt_broker.port}'"
    assert [text for level, text in out["lines"] if level in ("WARNING", "ERROR")] == [
        f"Lost the connection to the MQTT Broker at {shown}: telemetry events are dropped until it is back",
        f"The connection to the MQTT Broker at {shown} is back; {out['dropped']} telemetry events were dropped "
        "meanwhile"]


# An interrupt raised while the moniker is read (here by its __bool__, which the URL parser asks)
# once came out of the connecting thread, and `enable` returned None as if it had started.
@pytest.mark.parametrize("interrupt", ["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_while_the_moniker_is_read_reaches_the_caller(scenario, interrupt):
    s = scenario(f"""
        class Moniker:
            def __str__(self):
                return "mqtt://127.0.0.1:1"
            def __bool__(self):
                raise {interrupt}
        try:
            pulseledger.enable("run-i", Moniker())
            raised = None
        except BaseException as e:
            raised = type(e).__name__
        time.sleep(0.5)
        report(raised=raised)
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    assert out["raised"] == interrupt
    assert "Traceback" not in out["stderr"] and not any(level == "WARNING" for level, _ in out["lines"]), out
