"""Configuration models."""

from nuvra_core.config.brainkind import AgentDirector  # noqa: F401
from nuvra_core.config.drillsetup import ModelIOConfig  # noqa: F401
