"""ClientConfig: its bounds on the wait for a reply and the connection attempts."""

import math
import re

import pytest
from pydantic import ValidationError

from nuvra_core.networking.remote_policy.callersetup import ClientConfig


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"timeout": -1}, "timeout must be at least 0, not -1.0"),
        ({"timeout": -0.5}, "timeout must be at least 0, not -0.5"),
        ({"timeout": math.nan}, "timeout must be at least 0, not nan"),
        ({"max_retries": -1}, "max_retries must be at least 0, not -1"),
    ],
)
def test_a_negative_setting_is_refused(settings, message):
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        ClientConfig(**settings)
    assert isinstance(info.value, ValidationError)
    assert [e["loc"] for e in info.value.errors()] == [tuple(settings)]


@pytest.mark.parametrize(
    "settings",
    [{"timeout": 0, "max_retries": 0}, {"timeout": math.inf}],
    ids=["zero", "no-limit"],
)
def test_the_bounds_themselves_are_kept(settings):
    config = ClientConfig(**settings)
    assert {k: getattr(config, k) for k in settings} == settings
