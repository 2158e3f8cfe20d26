"""PortForwarder with a fake kubectl (tests/helpers/fake_kubectl.py) as its real child process."""

import logging
import re

import pytest
from loopback import Listener, free_port

from nuvra_core.networking.podkit import PortForwarder, random_id

LOGGER = "nuvra_core.networking.podkit"


def finished(forwarder):
    forwarder.join(10)
    assert not forwarder.is_alive() and forwarder.stop_event.is_set()


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= logging.INFO]


@pytest.mark.parametrize("args, kwargs, argv", [
    (("deployment/nuvra-k8s-controller", 8080), {"namespace": "nuvra-train"},
     ["port-forward", "--address=localhost", "deployment/nuvra-k8s-controller", "8080:8080", "-n", "nuvra-train"]),
    (("pod-1", 1337, 4242), {}, ["port-forward", "--address=localhost", "pod-1", "4242:1337"]),
    (("pod-1", 1337, 0), {"namespace": ""}, ["port-forward", "--address=localhost", "pod-1", "1337:1337"]),
    (("pod-1", "1337", "5000"), {"address": "0.0.0.0"}, ["port-forward", "--address=0.0.0.0", "pod-1", "5000:1337"]),
])
def test_kubectl_arguments(fake_kubectl, args, kwargs, argv):
    forwarder = PortForwarder(*args, **kwargs)
    assert forwarder.daemon is True and forwarder.process is None
    forwarder.start()
    finished(forwarder)
    assert fake_kubectl.calls() == [argv]


def test_errors_are_relayed_with_replacement_and_the_exit_code_reported(fake_kubectl, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    fake_kubectl.stderr = b"error: no such deployment\n\xff broken\n\nlast line\n"
    fake_kubectl.exit_code = 3
    forwarder = PortForwarder("deployment/missing", 8080)
    forwarder.start()
    finished(forwarder)
    assert records(caplog) == [
        (logging.ERROR, "error: no such deployment"), (logging.ERROR, "\ufffd broken"), (logging.ERROR, ""),
        (logging.ERROR, "last line"), (logging.INFO, "Error while port forwarding: Port forwarding exited with code 3"),
    ]


def test_forwarding_is_set_once_kubectl_reports_its_listener(fake_kubectl, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    with Listener() as upstream:
        fake_kubectl.relay_to = upstream.port
        local = free_port()
        forwarder = PortForwarder("pod-1", 1337, local, address="127.0.0.1")
        assert not forwarder.forwarding.is_set()
        forwarder.start()
        assert forwarder.forwarding.wait(10)
        forwarder.stop()
        finished(forwarder)
    # kubectl's reports are not errors
    assert (logging.DEBUG, f"Forwarding from 127.0.0.1:{local} -> 1337") in \
        [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert [m for level, m in records(caplog) if level == logging.ERROR] == []


def test_a_taken_local_port_is_reported_not_forwarding(fake_kubectl, caplog):
    with Listener() as holder, Listener() as upstream:
        fake_kubectl.relay_to = upstream.port
        forwarder = PortForwarder("pod-1", 1337, holder.port, address="127.0.0.1")
        forwarder.start()
        finished(forwarder)
    assert not forwarder.forwarding.is_set()
    errors = [m for level, m in records(caplog) if level == logging.ERROR]
    assert any("address already in use" in m for m in errors)


def test_stop_kills_and_reaps_the_child(fake_kubectl, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    fake_kubectl.hold = True
    forwarder = PortForwarder("pod-1", 1337)
    forwarder.stop()  # before the child exists: nothing to do
    forwarder.start()
    for _ in range(200):
        if forwarder.process is not None:
            break
        forwarder.stop_event.wait(0.02)
    forwarder.stop()
    assert forwarder.process.returncode == -9
    forwarder.stop()
    finished(forwarder)
    assert records(caplog)[-1] == (logging.INFO, "Error while port forwarding: Port forwarding exited with code -9")


def test_a_missing_kubectl_is_logged_not_raised(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("PATH", str(tmp_path))
    forwarder = PortForwarder("pod-1", 1337)
    forwarder.start()
    finished(forwarder)
    assert forwarder.process is None
    [(level, message)] = records(caplog)
    assert level == logging.INFO and message.startswith("Error while port forwarding: ")
    forwarder.stop()


@pytest.mark.parametrize("kwargs, name", [
    ({"service_name": "--kubeconfig=/x"}, "service_name"),
    ({"service_name": "pod", "namespace": "-n"}, "namespace"),
])
def test_option_like_names_are_refused(kwargs, name):
    with pytest.raises(ValueError, match=f"argument '{name}' must not begin with '-'"):
        PortForwarder(remote_port=1, **kwargs)


@pytest.mark.parametrize("length, digits", [(6, 6), (8, 8), (7, 6), (1, 0), (0, 0)])
def test_random_id(length, digits):
    assert re.fullmatch(f"[0-9a-f]{{{digits}}}", random_id(length))


def test_random_id_refuses_a_negative_length():
    with pytest.raises(ValueError):
        random_id(-1)
    assert len(random_id()) == 6
