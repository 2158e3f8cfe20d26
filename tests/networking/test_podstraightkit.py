"""The Kubernetes direct mode against a fake kubectl relaying to a stand-in training controller,
the stand-in nuvra_api, and a stand-in Kubernetes API (tests/helpers)."""

import asyncio
import json
import logging
import os
import subprocess
import sys
import threading

import pytest
from eventually import eventually
from loopback import Listener

import nuvra_core.networking.podstraightkit as podstraightkit
from kube_api import add_deployment
from nuvra_core.config.drillsetup import TrainerConfig
from training_controller import JOBS, STANDIN_PACKAGES, SUBMIT_PATH

LOGGER = "nuvra_core.networking.podstraightkit"


class Orchestration:
    """The least stand-in for the orchestration: its document."""

    def __init__(self, document=None, error=None):
        self.document, self.error = document or {"name": "orch", "agents": []}, error

    def to_json(self):
        if self.error:
            raise self.error
        return self.document


KUBE = {"image": "I", "namespace": "N1", "namespace_sims": "N2", "sim_cpu": "2", "sim_gpu": "1", "sim_memory": "1Gi",
        "is_dev": True, "protocol": "http"}


def config(target, dry_run=False):
    return TrainerConfig(target=target, flags={"dry_run_enabled": dry_run})


def payload(job):
    return json.loads(job.model_dump_json())


def test_a_kubernetes_target_becomes_a_job_target():
    given = config({"kubernetes": KUBE})
    job = podstraightkit._generate_job_config(given, Orchestration())
    target = payload(job)["target"]
    assert target["kubernetes_job"] == {"image": "I", "job_id": None, "k8s_id": None, "regcred": None,
                                        "namespace": "N1", "namespace_sims": "N2", "port_forward": False,
                                        "protocol": "grpc", "node_selector_agentpool": "simscpu"}
    assert target["kubernetes"] is None and target["local"] is None
    assert list(payload(job)) == ["env", "target", "active_working_directory", "flags", "trainer", "post_processing",
                                  "meta", "orchestration"]
    assert payload(job)["orchestration"] == {"name": "orch", "agents": []}


@pytest.mark.parametrize("target, dry_run", [({"kubernetes": KUBE}, True), ({"docker": {"image": "d"}}, False),
                                             ({"local": {"address": "h:1"}}, False)])
def test_other_targets_pass_unchanged_and_the_callers_dry_run_stays(target, dry_run):
    given = config(target, dry_run)
    job = podstraightkit._generate_job_config(given, Orchestration())
    assert payload(job)["target"] == json.loads(given.target.model_dump_json())
    assert job.flags.dry_run_enabled is False
    assert given.flags.dry_run_enabled is dry_run


@pytest.fixture
def controller(direct_mode_controller):
    return direct_mode_controller


async def test_submit_job_reaches_the_controller(controller, fake_kubectl, caplog):
    caplog.set_level(logging.INFO)
    given = config({"kubernetes": KUBE})
    assert await podstraightkit.submit_job(given, Orchestration(), 5) is True
    assert given.trainer.training_cycles == 5
    [(method, path, _, body)] = [r for r in controller.requests if r[0] == "POST"]
    sent = json.loads(body)
    assert path == SUBMIT_PATH and len(sent["job_id"]) == 6
    trainer = json.loads(sent["serialized_trainer"])
    assert trainer["trainer"]["training_cycles"] == 5 and trainer["target"]["kubernetes_job"]["image"] == "I"
    port = podstraightkit._CONTROLLER_PORT
    # One loopback address for the forward and the client: "localhost" could leave ::1 to another process.
    assert fake_kubectl.calls() == [["port-forward", "--address=127.0.0.1", "deployment/nuvra-k8s-controller",
                                     f"{port}:8080", "-n", "nuvra-train"]]
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ["Opening port-forward to controller", f"Submitting job with ID {sent['job_id']}",
                        "Job submitted successfully", "Stopping the port forwarding"]


async def test_the_loop_keeps_running_while_the_job_is_submitted(controller):
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    ticker = asyncio.create_task(tick())
    assert await podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration(), 1) is True
    ticker.cancel()
    assert ticks >= 3


async def test_a_refused_job_is_reported_false(controller, caplog):
    controller.add("POST", SUBMIT_PATH, 500, {"detail": "quota"})
    assert await podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration()) is False
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert any(m.startswith("Unable to submit job: controller answered 500") for m in messages)
    assert messages[-1] == "Stopping the port forwarding"


async def test_nothing_is_sent_when_the_forward_does_not_come_up(controller, fake_kubectl, caplog):
    fake_kubectl.relay_to = None
    fake_kubectl.stderr = b"error: deployments.apps \"nuvra-k8s-controller\" not found\n"
    fake_kubectl.exit_code = 1
    assert await podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration()) is False
    assert [r for r in controller.requests if r[0] == "POST"] == []
    assert any(r.getMessage() == "Unable to submit job: The port forward to the controller has ended"
               for r in caplog.records)


async def test_a_local_port_held_by_another_process_gets_no_job(controller, fake_kubectl, caplog):
    with Listener(port=podstraightkit._CONTROLLER_PORT) as holder:
        assert await podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration()) is False
        assert holder.connections() == 0  # the job, secrets revealed, went nowhere
    assert [r for r in controller.requests if r[0] == "POST"] == [] and fake_kubectl.calls() == []
    port = podstraightkit._CONTROLLER_PORT
    assert (logging.ERROR, f"Unable to submit job: The local port {port} is already in use, so it cannot forward "
                           "to the controller") in [(r.levelno, r.getMessage()) for r in caplog.records]


async def test_nothing_is_sent_before_kubectl_reports_the_forward(controller, fake_kubectl, caplog):
    # kubectl running but failing to listen, as when another process takes the port after the check
    fake_kubectl.relay_to = None
    fake_kubectl.stderr = b"Unable to listen on port: bind: address already in use\n"
    fake_kubectl.hold = True
    assert await podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration()) is False
    assert [r for r in controller.requests if r[0] == "POST"] == []
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "Unable to submit job: The port forward to the controller did not start within 2 seconds" in messages
    assert messages[-1] == "Stopping the port forwarding"
    forwarders = [t for t in threading.enumerate() if type(t).__name__ == "PortForwarder"]
    for t in forwarders:
        t.join(5)
        assert t.process.returncode == -9


async def test_an_orchestration_that_cannot_be_written_opens_no_forward(controller, fake_kubectl, caplog):
    given = config({"kubernetes": KUBE})
    assert await podstraightkit.submit_job(given, Orchestration(error=ValueError("bad graph"))) is False
    assert fake_kubectl.calls() == [] and given.trainer.training_cycles == 100
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Unable to submit job: bad graph"]


async def test_cancellation_still_stops_the_forward(controller, fake_kubectl):
    fake_kubectl.relay_to = None
    fake_kubectl.hold = True  # a forward that never answers
    task = asyncio.create_task(podstraightkit.submit_job(config({"kubernetes": KUBE}), Orchestration()))
    await eventually(fake_kubectl.calls)  # the forward's child is up
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(fake_kubectl.calls()) == 1
    forwarders = [t for t in threading.enumerate() if type(t).__name__ == "PortForwarder"]
    for t in forwarders:
        t.join(5)
        assert t.process.returncode == -9


async def test_get_direct_mode_jobs(controller, fake_kubectl, caplog):
    assert await podstraightkit.get_direct_mode_jobs() == JOBS
    fake_kubectl.relay_to = None
    fake_kubectl.exit_code = 1
    assert await podstraightkit.get_direct_mode_jobs() == []
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert any(m.startswith("Unable to retrieve direct mode jobs: ") for m in messages)
    assert messages.count("Stopping the port forwarding") == 2


@pytest.mark.parametrize("call, message", [
    (lambda: podstraightkit.submit_job(None, None, "5"), "argument 'training_cycles' must be a number, not str"),
    (lambda: podstraightkit.submit_job(None, None, 5, None), "argument 'namespace' must be str, not NoneType"),
])
def test_bad_arguments_are_refused_at_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_direct_mode_availability(kube_api, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert podstraightkit.is_direct_mode_available() is False
    assert caplog.records[-1].getMessage().startswith("Unable to load Kubernetes config: ")
    add_deployment(kube_api, "k8s-controller", "nuvra-train")
    assert podstraightkit.is_direct_mode_available() is True
    assert kube_api.requests[-1][1] == "/apis/apps/v1/namespaces/nuvra-train/deployments/k8s-controller"


def test_no_kubeconfig_means_unavailable(tmp_path, monkeypatch, caplog):
    import kubernetes.config.kube_config as kube_config

    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(tmp_path / "none"))
    caplog.set_level(logging.DEBUG, LOGGER)
    assert podstraightkit.is_direct_mode_available() is False
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER][0].startswith("Unable to load Kubernetes config: ")


@pytest.mark.parametrize("with_api", [False, True])
def test_the_module_imports_with_or_without_nuvra_api(with_api):
    code = ("import asyncio, nuvra_core.networking.podstraightkit as p\n"
            "try:\n    p.APIController('http://localhost:1'); print('made')\n"
            "except ImportError as e:\n    print('ImportError:', e)\n")
    env = {"PYTHONPATH": str(STANDIN_PACKAGES)} if with_api else {}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env={**os.environ, **env})
    assert result.returncode == 0, result.stderr
    if with_api:
        assert result.stdout.strip() == "made"
    else:
        assert result.stdout.startswith("ImportError: nuvra_api is not installed")
