import threading

import paho.mqtt.client as mqtt
import redis


def test_redis_stream_round_trip(redis_server):
    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    entry = client.xadd("fixture.stream", {"data": "hello"})
    client.xgroup_create("fixture.stream", "fixture-group", id="0")
    [(stream, [(read_id, fields)])] = client.xreadgroup("fixture-group", "c1", {"fixture.stream": ">"}, count=1)
    assert (stream, read_id, fields) == (b"fixture.stream", entry, {b"data": b"hello"})
    assert client.xack("fixture.stream", "fixture-group", entry) == 1


def test_mqtt_publish_reaches_subscriber(mqtt_broker):
    received = threading.Event()
    messages = []

    def on_message(client, userdata, msg):
        messages.append((msg.topic, msg.payload))
        received.set()

    subscribed = threading.Event()
    sub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    sub.on_message = on_message
    sub.on_subscribe = lambda *args: subscribed.set()
    sub.connect(mqtt_broker.host, mqtt_broker.port)
    sub.subscribe("/job/fixture")
    sub.loop_start()
    try:
        assert subscribed.wait(5)
        pub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
        pub.connect(mqtt_broker.host, mqtt_broker.port)
        pub.loop_start()
        pub.publish("/job/fixture", b"payload", qos=1).wait_for_publish(5)
        pub.loop_stop()
        pub.disconnect()
        assert received.wait(5)
        assert messages == [("/job/fixture", b"payload")]
    finally:
        sub.loop_stop()
        sub.disconnect()


def test_own_broker_stops_by_pid(own_mqtt_broker):
    own_mqtt_broker.stop()
    assert own_mqtt_broker.proc.poll() is not None
