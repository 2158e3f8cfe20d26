import pytest
from pydantic import ValidationError

from nuvra_core.metrics.gaugesetup import MetricsConfig


@pytest.mark.parametrize("given, expected", [(None, 500), ({"log_every_x_steps": 100}, 100), ({}, 500),
                                             ({"other": 1}, 500), ("100", 500), ([100], 500),
                                             ({"log_every_x_steps": "100"}, 100)])
def test_create(given, expected):
    config = MetricsConfig.create(given)
    assert config.log_every_x_steps == expected and not hasattr(config, "other")


def test_create_returns_the_given_model():
    config = MetricsConfig(log_every_x_steps=3)
    assert MetricsConfig.create(config) is config


def test_create_refuses_a_bad_count():
    with pytest.raises(ValidationError):
        MetricsConfig.create({"log_every_x_steps": "many"})
