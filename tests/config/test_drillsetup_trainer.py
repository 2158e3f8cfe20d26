import json
import logging

import pytest
from pydantic import ValidationError

from nuvra_core.config.drillsetup import (
    FlagsConfig,
    ResourcesConfig,
    TrainerConfig,
    TrainerConfigDependencyType,
    TrainerJobConfig,
    TrainerTargetEnum,
)

FIELDS = ["env", "target", "active_working_directory", "flags", "trainer", "post_processing", "meta"]


def test_defaults():
    config = TrainerConfig()
    assert list(config.model_dump()) == FIELDS
    assert (config.target.type, config.target.sim_info, config.target.protocol) == (
        TrainerTargetEnum.LOCAL, "localhost:1337", "grpc")
    assert config.active_working_directory == "/tmp/nuvra"
    assert config.flags.model_dump() == {
        "print_debug_info": False, "seed": 1706, "deterministic_training": True, "dry_run_enabled": False,
        "dry_run_output_dir": "/tmp/nuvra-dry-run", "dry_run_output_file": "output.json"}
    assert config.trainer.model_dump() == {"ray": {"address": "auto"}, "dependencies": [], "training_cycles": None}
    assert config.post_processing.model_dump() == {"record": None, "benchmark": None}
    assert config.meta.model_dump() == {"project_id": "", "org_id": ""}
    assert config.env.model_dump() == {"name": "nuvra", "init": {}}


def test_defaults_are_per_instance():
    a, b = TrainerConfig(), TrainerConfig()
    a.flags.seed = 1
    a.trainer.dependencies.append({"url": "x", "version": "1"})
    a.target.local.address = "elsewhere:1"
    a.env.init["k"] = 1
    seen = (b.flags.seed, b.trainer.dependencies, b.target.local.address, b.env.init)
    assert seen == (1706, [], "localhost:1337", {})


def test_extra_keys_kept_at_top_only():
    config = TrainerConfig(custom={"a": 1}, trainer={"bogus": 1}, meta={"bogus": 1}, post_processing={"bogus": 1},
                           target={"local": {"address": "h:1"}, "bogus": 1})
    dumped = config.model_dump()
    assert list(dumped) == FIELDS + ["custom"] and dumped["custom"] == {"a": 1}
    assert "bogus" not in json.dumps(dumped, default=str)
    with pytest.raises(ValidationError) as caught:
        TrainerConfig(flags={"bogus": 1})
    assert caught.value.errors()[0]["loc"] == ("flags", "bogus")


def test_nulls_are_held():
    config = TrainerConfig(flags={"seed": None}, trainer={"dependencies": None})
    assert config.flags.seed is None and config.trainer.dependencies is None


def test_nested_values_convert():
    dependency = {"url": "u", "version": "1", "type": "url"}
    config = TrainerConfig(trainer={"dependencies": [dependency], "training_cycles": "3"},
                           post_processing={"record": {}, "benchmark": {"num_episodes_per_scenario": 2.0}})
    assert config.trainer.dependencies[0].type is TrainerConfigDependencyType.URL
    assert config.trainer.training_cycles == 3
    assert config.post_processing.record.model_dump() == {"avi_file_name": "record.avi", "max_frames": 120}
    assert config.post_processing.benchmark.num_episodes_per_scenario == 2
    assert config.model_dump()["trainer"]["dependencies"][0]["type"] is TrainerConfigDependencyType.URL
    assert '"type":"url"' in config.model_dump_json()


def test_one_error_lists_every_failure():
    with pytest.raises(ValidationError) as caught:
        TrainerConfig(flags={"seed": "x"}, trainer={"dependencies": [{"type": "conda"}]})
    locations = {e["loc"] for e in caught.value.errors()}
    assert locations == {("flags", "seed"), ("trainer", "dependencies", 0, "url"),
                         ("trainer", "dependencies", 0, "version"), ("trainer", "dependencies", 0, "type")}


def test_flags_from_environment(monkeypatch):
    monkeypatch.setenv("NUVRA_flags_SEED", "7")
    assert TrainerConfig().flags.seed == 7
    assert FlagsConfig().seed == 7
    assert FlagsConfig(seed=3).seed == 3


@pytest.mark.parametrize("text, expected", [("yes", True), ("on", True), ("0", False), ("OFF", False)])
def test_flag_words(monkeypatch, text, expected):
    monkeypatch.setenv("NUVRA_FLAGS_DRY_RUN_ENABLED", text)
    assert FlagsConfig().dry_run_enabled is expected


@pytest.mark.parametrize("text", ["maybe", ""])
def test_flag_words_that_fail(monkeypatch, text):
    monkeypatch.setenv("NUVRA_FLAGS_DRY_RUN_ENABLED", text)
    with pytest.raises(ValidationError):
        FlagsConfig()


def test_environment_is_read_at_construction(monkeypatch):
    flags = FlagsConfig()
    monkeypatch.setenv("NUVRA_FLAGS_SEED", "9")
    assert flags.seed == 1706 and FlagsConfig().seed == 9


def test_target_from_environment(monkeypatch):
    monkeypatch.setenv("Target", json.dumps({"docker": {"image": "sim"}}))
    assert TrainerConfig().target.type == TrainerTargetEnum.DOCKER
    assert TrainerConfig(target={"local": {"address": "h:1"}}).target.type == TrainerTargetEnum.LOCAL


def test_environment_mapping_merges_with_explicit_one(monkeypatch):
    monkeypatch.setenv("META", json.dumps({"project_id": "p", "org_id": "o"}))
    monkeypatch.setenv("ACTIVE_WORKING_DIRECTORY", "/work/here")
    config = TrainerConfig(meta={"org_id": "explicit"})
    assert config.meta.model_dump() == {"project_id": "p", "org_id": "explicit"}
    assert config.active_working_directory == "/work/here"


@pytest.mark.parametrize("name, text", [("TARGET", "x86_64-linux-gnu"), ("ENV", "/etc/profile.env"), ("env", "{")])
def test_environment_value_that_is_not_json_is_ignored_with_a_warning(monkeypatch, caplog, name, text):
    monkeypatch.setenv(name, text)
    with caplog.at_level(logging.WARNING, logger="nuvra_core.config.drillsetup"):
        config = TrainerConfig()
    assert config.target.type == TrainerTargetEnum.LOCAL and config.env.name == "nuvra"
    assert f"'{name.lower()}'" in caplog.text and text not in caplog.text


def test_environment_json_of_the_wrong_shape_still_fails(monkeypatch):
    monkeypatch.setenv("FLAGS", json.dumps({"seed": "many"}))
    with pytest.raises(ValidationError):
        TrainerConfig()


def test_job_config():
    with pytest.raises(ValidationError) as caught:
        TrainerJobConfig()
    assert caught.value.errors()[0]["loc"] == ("orchestration",)
    base = TrainerConfig(flags={"dry_run_enabled": True})
    job = TrainerJobConfig(env=base.env, flags=base.flags, trainer=base.trainer, meta=base.meta,
                           target={"kubernetes_job": {"image": "i"}}, orchestration={"agents": []})
    assert job.flags is base.flags
    assert list(json.loads(job.model_dump_json())) == FIELDS + ["orchestration"]


def test_job_orchestration_from_environment(monkeypatch):
    monkeypatch.setenv("ORCHESTRATION", '{"agents": [1]}')
    assert TrainerJobConfig().orchestration == {"agents": [1]}


def test_job_payload_reveals_secrets_only_when_asked():
    registry = {"username": "u", "password": "pw", "url": "r"}
    target = {"docker": {"image": "i", "registry": registry}, "v2": {"redis_url": "redis://:pw@r"}}
    job = TrainerJobConfig(target=target, orchestration={})
    assert "pw" not in job.model_dump_json() and "pw" not in repr(job)
    payload = job.model_dump(mode="json", context={"reveal_secrets": True})
    assert payload["target"]["docker"]["registry"]["password"] == "pw"
    assert payload["target"]["v2"]["redis_url"] == "redis://:pw@r"


def test_resources():
    assert ResourcesConfig().model_dump() == {
        "workers": 1, "learner_workers": 0, "envs_per_worker": 1, "num_cpus_per_worker": 1.0,
        "num_gpus_per_worker": 0.0, "num_cpus_per_learner_worker": 1.0, "num_gpus_per_learner_worker": 0.0,
        "remote_worker_envs": False, "rollout_fragment_length": "auto", "sample_timeout_s": 500.0,
        "sample_timeout_s_max": 1000.0}
    assert ResourcesConfig(rollout_fragment_length=200).rollout_fragment_length == 200
    assert ResourcesConfig(num_gpus_per_worker=0.5).num_gpus_per_worker == 0.5
    with pytest.raises(ValidationError):
        ResourcesConfig(workers="many")


def test_assignment_is_not_validated():
    config = TrainerConfig()
    config.active_working_directory = 5
    assert config.active_working_directory == 5
