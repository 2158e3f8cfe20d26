"""The hand-off of a run: Kubernetes and hosted targets go to the stand-in job API through the
stand-in nuvra_api, development mode goes straight to the stand-in training controller through the
fake kubectl; every other target answers False and touches nothing."""

import asyncio
import json
import os
import subprocess
import sys

import pytest

import nuvra_core.drillcore as drillcore
from job_api import KUBERNETES_PATH, NUVRA_PATH
from nuvra_core import NuvraRuntimeError
from trainers import Trainer, config, lines, orchestration, trainer_process  # noqa: F401  (fixtures)
from training_controller import STANDIN_PACKAGES, SUBMIT_PATH

KUBE = {"image": "I", "namespace": "N1", "namespace_sims": "N2", "sim_cpu": "2", "sim_gpu": "1", "sim_memory": "1Gi"}
DEV_LINE = "Development mode enabled. Submitting the job directly - logs will only be available inside the cluster."
KUBE_LINE = "Submitting the orchestration to remote Kubernetes cluster. Logs will be streamed to the no-code app."


@pytest.fixture
def client(job_api, monkeypatch):
    """The stand-in APINoCode bound in the trainer module; built clients are counted."""
    from nuvra_api.nocode.main import APINoCode

    built = []

    def make(base_url):
        built.append(base_url)
        return APINoCode(base_url)

    monkeypatch.setattr(drillcore, "APINoCode", make)
    job_api.built = built
    return job_api


def hand_off(trainer, o=None, cycles=4):
    return asyncio.run(trainer.handle_kubernetes(o or orchestration(), cycles))


@pytest.mark.parametrize("target", [
    {"local": {"address": "h:1"}}, {"docker": {"image": "img"}}, {"v2": {}},
    {"kubernetes_job": {"image": "I", "namespace": "N", "namespace_sims": "S"}},
], ids=["local", "docker", "v2", "kubernetes_job"])
def test_other_targets_are_not_handed_off(lines, monkeypatch, target):
    monkeypatch.setattr(drillcore, "APINoCode", lambda *a: pytest.fail("a client was built"))
    monkeypatch.setattr(drillcore.podstraightkit, "submit_job", lambda *a: pytest.fail("submitted directly"))
    assert hand_off(Trainer({"target": target})) is False
    assert lines.texts == []


@pytest.mark.parametrize("target, path, line", [
    ({"kubernetes": KUBE}, KUBERNETES_PATH, KUBE_LINE),
    ({"nuvra": {"image": "I", "plan": "P"}}, NUVRA_PATH, "Submitting job to Nuvra"),
], ids=["kubernetes", "nuvra"])
def test_jobs_go_to_the_job_api(client, lines, target, path, line):
    trainer = Trainer({"target": target})
    o = orchestration()
    assert hand_off(trainer, o, 3.0) is True
    assert client.built == [client.base + "/v1"]
    [(sent_path, body)] = client.submissions
    assert sent_path == path and body["training_cycles"] == 3
    assert body["orchestration"] == o.to_json() and body["config"]["target"] == json.loads(
        trainer.config.target.model_dump_json())
    assert lines.texts == [line] and trainer._is_initialized is False


def test_the_base_address_is_taken_as_it_stands(client, monkeypatch):
    monkeypatch.setenv("URL_API", client.base + "/")
    hand_off(Trainer({"target": {"kubernetes": KUBE}}))
    assert client.built == [client.base + "//v1"]
    assert client.submissions[0][0] == "//v1/jobs/kubernetes"


def test_a_refused_job_reaches_the_caller(client, lines):
    client.refuse = (503, {"detail": "maintenance"})
    with pytest.raises(Exception, match="job API answered 503"):
        hand_off(Trainer({"target": {"nuvra": {"image": "I", "plan": "P"}}}))
    assert lines.texts == ["Submitting job to Nuvra"]


def test_a_configuration_without_a_target_kind_fails_unchanged(lines):
    trainer = Trainer(config())
    trainer.config.target.local = None
    with pytest.raises(Exception, match="No compute type specified"):
        hand_off(trainer)
    assert lines.texts == []


def test_development_mode_submits_straight_to_the_controller(direct_mode_controller, lines, monkeypatch):
    monkeypatch.setattr(drillcore, "APINoCode", lambda *a: pytest.fail("a client was built"))
    trainer = Trainer({"target": {"kubernetes": dict(KUBE, is_dev=True)}})
    assert hand_off(trainer, cycles=7) is True
    [(_, path, _, body)] = [r for r in direct_mode_controller.requests if r[0] == "POST"]
    assert path == SUBMIT_PATH and json.loads(json.loads(body)["serialized_trainer"])["trainer"]["training_cycles"] == 7
    assert trainer.config.trainer.training_cycles == 7
    assert lines.texts == [DEV_LINE]


def test_a_refused_direct_submission_is_an_error(direct_mode_controller, lines):
    direct_mode_controller.add("POST", SUBMIT_PATH, 500, {"detail": "quota"})
    with pytest.raises(NuvraRuntimeError, match="could not be submitted to the training controller"):
        hand_off(Trainer({"target": {"kubernetes": dict(KUBE, is_dev=True)}}))
    assert lines.texts == [DEV_LINE]


def test_without_the_api_client_a_hand_off_raises_import_error():
    code = ("import asyncio, sys\n"
            f"sys.path.insert(0, {os.path.join(os.path.dirname(__file__), 'helpers')!r})\n"
            "from trainers import Trainer\n"
            "t = Trainer({'target': {'kubernetes': {'image': 'I', 'namespace': 'N', 'namespace_sims': 'S'}}})\n"
            "try:\n    asyncio.run(t.handle_kubernetes(None, 1))\n"
            "except ImportError as e:\n    print('ImportError:', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("ImportError: nuvra_api is not installed"), out.stderr
    assert str(STANDIN_PACKAGES) not in sys.path
