import json
import os
import subprocess
import sys

import pytest
from pydantic import ValidationError

from nuvra_core.config.drillsecond import SecretUrl, TrainerTargetV2Config

DEFAULTS_HEAD = {
    "sim_observation_topic": "nuvra.sim.observations",
    "agent_action_topic": "nuvra.agent.actions",
    "sim_input_topic": "nuvra.sim.input",
    "perceptor_input_topic": "nuvra.perceptor.input",
    "perceptor_output_topic": "nuvra.perceptor.output",
    "inference_topic": "nuvra.inference.requests",
    "episode_topic": "nuvra.episodes",
    "pause_topic": "nuvra.pause",
    "resume_topic": "nuvra.resume",
    "consumer_group": "nuvra-training-group",
    "batch_size": 4000,
    "max_episodes_in_memory": 50,
    "episode_timeout": 300.0,
}


def test_defaults_in_order():
    dumped = json.loads(TrainerTargetV2Config.model_validate({}).model_dump_json())
    assert len(dumped) == 49
    assert list(dumped)[0] == "redis_url" and list(dumped)[-1] == "sim_type"
    assert dumped["redis_url"] == "redis://localhost:6379"
    assert {k: dumped[k] for k in DEFAULTS_HEAD} == DEFAULTS_HEAD
    assert dumped["protocol"] == "redis-stream"
    assert [dumped[k] for k in ("sim_addresses", "sim_address", "connection_urls", "sim_type")] == [None] * 4
    text = TrainerTargetV2Config().model_dump_json()
    assert '"episode_timeout":300.0' in text and '"auto_scale_min_improvement_ratio":0.1' in text


def test_counters_are_independent():
    v2 = TrainerTargetV2Config()
    v2.batch_size = 1
    assert v2.ppo_training_samples == 4000


def test_output_paths_fixed_at_load(tmp_path):
    script = (
        "import os; from nuvra_core.config.drillsecond import TrainerTargetV2Config as C; "
        f"os.chdir({str(tmp_path)!r}); print(C().historian_output_path)"
    )
    out = subprocess.run([sys.executable, "-c", script], cwd="/", capture_output=True, text=True, check=True)
    assert out.stdout.strip() == os.path.join("/", "historian_output")
    path = TrainerTargetV2Config().evaluation_output_path
    assert os.path.isabs(path) and path.endswith("benchmark_output")


@pytest.mark.parametrize("field, value", [("enable_historian", {}), ("episode_timeout", {}), ("sim_addresses", [])])
def test_wrong_kinds_fail(field, value):
    with pytest.raises(ValidationError) as caught:
        TrainerTargetV2Config(**{field: value})
    assert caught.value.errors()[0]["loc"] == (field,)


CREDENTIALS = [
    ("redis://user:s3cret@cache:6379/0", "redis://user:**********@cache:6379/0"),
    ("redis://:s3cret@cache", "redis://:**********@cache"),
    ("rediss://s3cret@cache", "rediss://**********@cache"),
    ("redis://cache:6379", "redis://cache:6379"),
]


@pytest.mark.parametrize("url, masked", CREDENTIALS)
def test_redis_url_credentials_masked(url, masked):
    v2 = TrainerTargetV2Config(redis_url=url)
    assert v2.redis_url.get_secret_value() == url
    assert masked in repr(v2) and json.loads(v2.model_dump_json())["redis_url"] == masked
    assert v2.model_dump(mode="json", context={"reveal_secrets": True})["redis_url"] == url


def test_connection_url_credentials_masked_and_revealed():
    urls = {"redis": "redis://u:pw@r:1", "nested": {"mqtt": "mqtt://u:pw@b"}, "plain": "http://h", "port": 1}
    v2 = TrainerTargetV2Config(connection_urls=urls)
    assert "pw" not in repr(v2) and "pw" not in v2.model_dump_json()
    assert isinstance(v2.connection_urls["redis"], SecretUrl) and v2.connection_urls["plain"] == "http://h"
    assert v2.model_dump(mode="json", context={"reveal_secrets": True})["connection_urls"] == urls
    assert TrainerTargetV2Config.model_validate(v2.model_dump()) == v2
