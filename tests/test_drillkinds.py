import json

import pytest

from nuvra_core.drillkinds import TrainerTargetEnum


def test_members_in_order_and_equal_to_their_text():
    assert [(m.name, m.value) for m in TrainerTargetEnum] == [
        ("LOCAL", "local"), ("DOCKER", "docker"), ("KUBERNETES", "kubernetes"),
        ("KUBERNETES_JOB", "kubernetes_job"), ("NUVRA", "nuvra"), ("V2", "v2"),
    ]
    assert TrainerTargetEnum.NUVRA == "nuvra"
    assert json.dumps(TrainerTargetEnum.KUBERNETES_JOB) == '"kubernetes_job"'
    assert f"{TrainerTargetEnum.DOCKER}" == "TrainerTargetEnum.DOCKER"


def test_lookup_by_value():
    assert TrainerTargetEnum("kubernetes_job") is TrainerTargetEnum.KUBERNETES_JOB
    with pytest.raises(ValueError):
        TrainerTargetEnum("LOCAL")
