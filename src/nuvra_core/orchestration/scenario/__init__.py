"""Scenarios: fixed or sampled simulator variables."""

from nuvra_core.orchestration.scenario.scenario import Scenario

__all__ = ["Scenario"]
