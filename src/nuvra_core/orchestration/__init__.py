"""Orchestrations: their entities, graph, training order, documents and exports."""

from nuvra_core.orchestration.orchestration import (
    Agent,
    AgentSchema,
    Orchestration,
    OrchestrationSchema,
    _SingularAgent,
)

__all__ = ["Agent", "AgentSchema", "Orchestration", "OrchestrationSchema", "_SingularAgent"]
